#!/usr/bin/env bash
# Makes a new mod from this template in DEST (a new or empty folder),
# asking for its name, version, description, homepage, author and
# copyright (copier.yml's questions; copier options answer them instead).
# DEST gets the template's files, its own CMakeLists.txt with those answers,
# and .copier-answers.yml, the record of the template and version it came
# from, which machinery/tools/update.sh reads. The template is this clone's
# upstream (origin) where that has this commit, else this folder.
# usage: machinery/tools/new-mod.sh DEST [COPIER OPTION...]
#   e.g. machinery/tools/new-mod.sh ../my_mod --defaults --data mod_name=my_mod
set -euo pipefail
template="$(cd "$(dirname "$0")/../.." && pwd)"
[ $# -ge 1 ] && [[ $1 != -* ]] || { echo "usage: machinery/tools/new-mod.sh DEST [COPIER OPTION...]" >&2; exit 2; }
destination=$1
shift
[ -f "$template/copier.yml" ] ||
  { echo "new-mod: $template is a mod, not the template: run this in a clone of the template" >&2; exit 1; }
git -C "$template" rev-parse --verify --quiet HEAD >/dev/null ||
  { echo "new-mod: $template is not a git clone with a commit: clone the template with git" >&2; exit 1; }
if [ -e "$destination" ] && [ -n "$(ls -A "$destination")" ]; then
  echo "new-mod: $destination is not empty: name a new folder" >&2
  exit 1
fi
"$template/machinery/tools/setup-debian.sh"

commit=$(git -C "$template" rev-parse HEAD)
source=$template
origin=$(git -C "$template" remote get-url origin 2>/dev/null || true)
if [ -n "$origin" ] && [ -n "$(git -C "$template" branch -r --contains "$commit" 2>/dev/null)" ]; then
  source=$origin
fi
echo "== making $destination from $source"
PYTHONPATH="$template/.toolchain/python" "$template/.toolchain/python/bin/copier" copy --quiet \
  --vcs-ref "$commit" "$@" "$source" "$destination"
echo "== $destination is made; in it: git init && git add -A && git commit -m 'A new mod', then ./build.sh"
