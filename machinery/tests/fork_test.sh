#!/usr/bin/env bash
# A mod author's fork, on a tree that has been built before: the library
# renamed in the one place its name lives (the project name in
# CMakeLists.txt), a second source file with an export of its own added to
# src/extlib/ and a test of it to tests/mod/, with no other edit. All three
# deliverables must then carry the new name, inside and out, export the new
# source's export too and pass the verifier; dist/ must hold no file of the
# old name, so that build.sh's call of the library finds the one library;
# the new test must pass, and fail, naming its check, once the export is
# broken.
# usage: tests/fork_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git -C "$source_dir" ls-files --cached --others --exclude-standard -z |
  (cd "$source_dir" && xargs -0 cp --parents -t "$work")
# Reuse the installed toolchain rather than installing it again.
[ -d "$source_dir/.toolchain" ] && ln -s "$source_dir/.toolchain" "$work/.toolchain"

presets=(linux-x86_64:so windows-x86_64:dll macos-arm64:dylib)
build() {
  for platform in "${presets[@]}"; do
    preset=${platform%%:*}
    targets=(extlib extlib_description)
    [ "$preset" != linux-x86_64 ] || targets+=(velkor-host)
    cmake --preset "$preset" -S "$work" -DEXTLIB_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build/$preset" --target "${targets[@]}" >/dev/null
  done
}
fail() { echo "fork_test: $*" >&2; exit 1; }

# The tree as the template leaves it, built.
build
old=$(sed -nE 's/^project\(([A-Za-z0-9_]+) .*/\1/p' "$work/CMakeLists.txt")
[ -f "$work/dist/linux-x86_64/lib$old.so" ] || fail "the first build made no lib$old.so"

# The fork: a new name, and a second source file.
new=renamed_mod_extlib
sed -i -E "s/^project\\($old /project($new /" "$work/CMakeLists.txt"
cat >"$work/src/extlib/second_file.cpp" <<'CPP'
#include <cstdint>

#include "extlib/lib_velkor.h"

namespace mod {
int32_t twice(int32_t value) { return 2 * value; }
}  // namespace mod

EXTLIB_TYPED_EXPORT(twice, mod::twice);
CPP
build

for platform in "${presets[@]}"; do
  preset=${platform%%:*}
  dir="$work/dist/$preset"
  file="$dir/lib$new.${platform##*:}"
  [ -f "$file" ] || { ls -R "$work/dist"; fail "$file was not built"; }
  left=$(ls "$dir" | grep -F "$old" || true)
  [ -z "$left" ] || fail "dist/$preset still holds $left"
  grep -q '"name": "twice"' "$dir/extlib_exports.json" || fail "dist/$preset: twice is not described"
  python3 "$work/machinery/tools/verify_binaries.py" --expect "$work/build/$preset/verifier_expectations.json" "$file"
done

# build.sh's own call of the library, by its pattern, and the new export.
(cd "$work" && build/linux-x86_64/host/velkor-host dist/linux-x86_64/lib*.so native_lib_test "fork")
result=$(cd "$work" && build/linux-x86_64/host/velkor-host dist/linux-x86_64/lib*.so twice 21 2>&1)
grep -q '(42)' <<<"$result" || fail "twice 21 gave: $result"
# The author's test of the new export, run as ./test.sh runs tests/mod/.
cat >"$work/tests/mod/twice.c" <<'C'
#include "extlib_check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(twice(21) == 42);
    EXTLIB_CHECK(twice(-4) == -8);
    return 0;
}
C
mod_test() {
  cmake --preset linux-x86_64 -S "$work" -DEXTLIB_BUILD_TESTS=ON >/dev/null
  cmake --build "$work/build/linux-x86_64" --target mod_twice velkor-host extlib extlib_description >/dev/null
  ctest --test-dir "$work/build/linux-x86_64" -R '^mod_twice$' --output-on-failure
}
output=$(mod_test 2>&1) || fail "tests/mod/twice.c failed against the working export: $output"
sed -i 's/return 2 \* value;/return 2 * value + 1;/' "$work/src/extlib/second_file.cpp"
if output=$(mod_test 2>&1); then
  fail "tests/mod/twice.c passed against a broken export"
fi
grep -q 'twice.c:5: check failed: twice(21) == 42' <<<"$output" ||
  fail "the failed check was not named: $output"
echo "fork_test: all three deliverables carry the name $new and export twice, which tests/mod tests"
