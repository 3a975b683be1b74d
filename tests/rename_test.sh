#!/usr/bin/env bash
# A mod author renames the library in the one place its name lives (the
# project name in CMakeLists.txt): all three deliverables must then carry the
# new name, inside and out, and still pass the verifier.
# usage: tests/rename_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git -C "$source_dir" ls-files --cached --others --exclude-standard -z |
  (cd "$source_dir" && xargs -0 cp --parents -t "$work")
# Reuse the installed toolchain rather than installing it again.
[ -d "$source_dir/.toolchain" ] && ln -s "$source_dir/.toolchain" "$work/.toolchain"

old=$(sed -nE 's/^project\(([A-Za-z0-9_]+) .*/\1/p' "$work/CMakeLists.txt")
version=$(sed -nE 's/^project\([A-Za-z0-9_]+ VERSION ([0-9.]+).*/\1/p' "$work/CMakeLists.txt")
new=renamed_mod_extlib
sed -i -E "s/^project\\($old /project($new /" "$work/CMakeLists.txt"

for platform in linux-x86_64:so windows-x86_64:dll macos-arm64:dylib; do
  preset=${platform%%:*}
  file="$work/dist/$preset/lib$new.${platform##*:}"
  cmake --preset "$preset" -S "$work" -DEXTLIB_BUILD_TESTS=OFF >/dev/null
  cmake --build "$work/build/$preset" --target extlib extlib_description >/dev/null
  [ -f "$file" ] || { echo "rename_test: $file was not built"; ls -R "$work/dist"; exit 1; }
  [ -z "$(ls "$work/dist/$preset" | grep "$old" || true)" ] || { echo "rename_test: old name left"; exit 1; }
  python3 "$work/tools/verify_binaries.py" --platform "$preset" --name "$new" --version "$version" \
    --exports "$work/dist/$preset/extlib_exports.json" "$file"
done
echo "rename_test: all three deliverables carry the name $new"
