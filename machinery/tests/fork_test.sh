#!/usr/bin/env bash
# A mod's life, as its author lives it: the template (this tree, committed
# into a git repository of its own and tagged with its version) makes a mod
# the documented way (machinery/tools/new-mod.sh); the author builds it,
# renames it, writes their own README and LICENSE, deletes native_lib_test
# and its test, adds an export in a second source file with a test of its
# own, and edits one machinery file; then the template gets a later version,
# which machinery/tools/update.sh brings in. The mod's ./build.sh and
# ./test.sh must work all along, the author's changes survive the update,
# the template's machinery change arrives, and its changes to the files a
# mod owns do not.
# usage: machinery/tests/fork_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "fork_test: $*" >&2; exit 1; }
git_as_author() { git -c user.name="A mod author" -c user.email=author@example.org "$@"; }

# The template, as a repository of its own at a version tag.
template="$work/template"
mkdir "$template"
git -C "$source_dir" ls-files --cached --others --exclude-standard -z |
  (cd "$source_dir" && xargs -0 cp --parents -t "$template")
version=$(sed -nE 's/^project\([A-Za-z0-9_]+ VERSION ([0-9.]+).*/\1/p' "$template/CMakeLists.txt")
(cd "$template" && git init -q && git add -A && git_as_author commit -qm "The template" &&
  git tag "v$version")
# The installed toolchain is reused rather than installed again.
link_toolchain() { [ -d "$source_dir/.toolchain" ] && ln -s "$source_dir/.toolchain" "$1/.toolchain"; }
link_toolchain "$template"

# The mod, made the documented way.
mod="$work/my_mod"
"$template/machinery/tools/new-mod.sh" "$mod" --defaults --data mod_name=first_mod >"$work/new-mod.log" 2>&1 ||
  fail "new-mod.sh failed: $(tail -n 5 "$work/new-mod.log")"
[ ! -e "$mod/copier.yml" ] || fail "the mod got the template's copier.yml"
grep -q "^_commit: v$version$" "$mod/.copier-answers.yml" || fail "the mod does not record the template's v$version"
grep -q "^project(first_mod VERSION 0.1.0$" "$mod/CMakeLists.txt" || fail "the mod's CMakeLists.txt: $(grep project "$mod/CMakeLists.txt")"
link_toolchain "$mod"
(cd "$mod" && git init -q && git add -A && git_as_author commit -qm "A new mod")

in_mod() { (cd "$mod" && "$@") >"$work/last.log" 2>&1 || fail "$* failed in the mod: $(tail -n 15 "$work/last.log")"; }
in_mod ./build.sh "fork"
grep -qx "fork" "$work/last.log" || fail "build.sh did not call native_lib_test: $(tail -n 5 "$work/last.log")"

# The author's changes.
sed -i -E 's/^project\(first_mod /project(renamed_mod_extlib /' "$mod/CMakeLists.txt"
echo "# My mod" >"$mod/README.md"
echo "All rights reserved." >"$mod/LICENSE"
python3 - "$mod/src/extlib/lib_main.cpp" <<'PY'
import re, sys
path = sys.argv[1]
with open(path) as file:
    text = file.read()
# native_lib_test, its comment and its description go; the interface version stays.
text = re.sub(r"\n(//[^\n]*\n)*EXTLIB_EXPORT void native_lib_test.*?EXTLIB_DESCRIBE_EXPORT\([^\n]*\n", "\n", text, flags=re.S)
with open(path, "w") as file:
    file.write(text)
PY
! grep -q native_lib_test "$mod/src/extlib/lib_main.cpp" || fail "native_lib_test was not deleted"
git -C "$mod" rm -q tests/mod/native_lib_test.c
mkdir -p "$mod/tests/mod"
cat >"$mod/src/extlib/second_file.cpp" <<'CPP'
#include <cstdint>

#include "extlib/lib_velkor.h"

namespace mod {
int32_t twice(int32_t value) { return 2 * value; }
}  // namespace mod

EXTLIB_TYPED_EXPORT(twice, mod::twice);
CPP
cat >"$mod/tests/mod/twice.c" <<'C'
#include "extlib_check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(twice(21) == 42);
    EXTLIB_CHECK(twice(-4) == -8);
    return 0;
}
C
machinery_edit="# (The author's note: builds every preset named.)"
sed -i "2i $machinery_edit" "$mod/machinery/tools/build-presets.sh"
(cd "$mod" && git add -A && git_as_author commit -qm "The author's own mod")

in_mod ./build.sh
grep -q "Removing .*libfirst_mod" "$work/last.log" || fail "build.sh did not show the old name's files removed"
grep -q "exports: twice$" "$work/last.log" || fail "build.sh did not list the exports: $(tail -n 3 "$work/last.log")"
for file in renamed_mod_extlib.so renamed_mod_extlib.dll renamed_mod_extlib.dylib; do
  platform=$(case $file in *.so) echo linux-x86_64 ;; *.dll) echo windows-x86_64 ;; *) echo macos-arm64 ;; esac)
  [ -f "$mod/dist/$platform/lib$file" ] || fail "dist/$platform/lib$file was not built"
  left=$(ls "$mod/dist/$platform" | grep -E "first_mod|pelm_velkor" || true)
  [ -z "$left" ] || fail "dist/$platform still holds $left"
done
for what in "$mod/dist" "$mod/build/windows-x86_64/package/README.txt"; do
  ! grep -rlaq "first_mod\|pelm_velkor_mod_template" "$what" 2>/dev/null ||
    fail "$(grep -rla "first_mod\|pelm_velkor_mod_template" "$what") still names an old name"
done
in_mod ./test.sh
grep -q "mod_twice" "$mod/build/linux-x86_64.ctest.log" || fail "./test.sh did not run tests/mod/twice.c"

# A broken export fails its test, which names the failed check.
sed -i 's/return 2 \* value;/return 2 * value + 1;/' "$mod/src/extlib/second_file.cpp"
if (cd "$mod" && ./test.sh --preset linux-x86_64 -R '^mod_twice$') >"$work/broken.log" 2>&1; then
  fail "tests/mod/twice.c passed against a broken export"
fi
grep -q "linux-x86_64: mod_twice" "$work/broken.log" || fail "the failure was not named: $(tail -n 5 "$work/broken.log")"
grep -q 'twice.c:5: check failed: twice(21) == 42' "$mod/build/linux-x86_64.ctest.log" ||
  fail "the failed check was not named"
git -C "$mod" checkout -q -- src/extlib/second_file.cpp

# A later template: a machinery change, and changes to files a mod owns.
sed -i 's/^set -euo pipefail$/set -euo pipefail  # the later template'"'"'s change/' "$template/machinery/tools/build-presets.sh"
echo "// The later template's own change." >>"$template/src/extlib/lib_main.cpp"
echo "The later template's change." >>"$template/README.md"
echo "/* The later template's change. */" >>"$template/tests/mod/native_lib_test.c"
later="$version.1"
(cd "$template" && git_as_author commit -qam "A later template" && git tag "v$later")

in_mod machinery/tools/update.sh
grep -q "updated from the template's v$version to v$later" "$work/last.log" ||
  fail "update.sh did not say which versions: $(grep -m 3 -i "updat" "$work/last.log")"
grep -q "total: .* 0 failed" "$work/last.log" || fail "./test.sh did not pass after the update"
grep -qF "$machinery_edit" "$mod/machinery/tools/build-presets.sh" || fail "the author's machinery edit was lost"
grep -q "the later template's change" "$mod/machinery/tools/build-presets.sh" || fail "the template's machinery change did not arrive"
changed=$(git -C "$mod" status --porcelain -- CMakeLists.txt README.md LICENSE src tests)
[ -z "$changed" ] || fail "the update touched the mod's own files: $changed"

# A later template still, which changes the lines the author changed: the
# update names the file and marks both versions in it.
(cd "$mod" && git add -A && git_as_author commit -qm "The template's v$later")
sed -i "2i # (The template's note: builds each preset.)" "$template/machinery/tools/build-presets.sh"
(cd "$template" && git_as_author commit -qam "A conflicting template" && git tag "v$later.1")
if (cd "$mod" && machinery/tools/update.sh) >"$work/conflict.log" 2>&1; then
  fail "update.sh passed over a conflict: $(tail -n 3 "$work/conflict.log")"
fi
grep -q "changed the same lines of: machinery/tools/build-presets.sh" "$work/conflict.log" ||
  fail "update.sh did not name the conflict: $(tail -n 3 "$work/conflict.log")"
grep -q "^<<<<<<< before updating" "$mod/machinery/tools/build-presets.sh" || fail "the conflict is not marked"
echo "fork_test: the mod was made, renamed, changed and updated to v$later, its tests green throughout;" \
     "a conflicting update was named"
