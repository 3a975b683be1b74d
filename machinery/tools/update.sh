#!/usr/bin/env bash
# Brings a newer template into this mod (copier update): a three-way merge
# of what the template changed since the mod's version with what the mod
# changed. The mod's own files (CMakeLists.txt, README.md, LICENSE,
# src/extlib/, tests/mod/) are never touched; a file that both changed is
# merged, and where both changed the same lines it is named here and both
# versions are marked in it ("<<<<<<< before updating"). Then ./test.sh
# runs. Needs a clean git work tree (commit first), so that the update is
# one diff to read or undo.
# usage: machinery/tools/update.sh [--vcs-ref REF]   (default: the newest version tag)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
[ ! -f copier.yml ] || { echo "update: this is the template itself: update a mod made from it" >&2; exit 1; }
[ -f .copier-answers.yml ] ||
  { echo "update: no .copier-answers.yml: this mod was not made by machinery/tools/new-mod.sh" >&2; exit 1; }
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "update: the work tree has uncommitted changes: commit or stash them first" >&2
  exit 1
fi
machinery/tools/setup-debian.sh

version() { sed -nE 's/^_commit: *(.*)$/\1/p' .copier-answers.yml; }
old=$(version)
PYTHONPATH=.toolchain/python .toolchain/python/bin/copier update --quiet --defaults --conflict inline "$@"
new=$(version)
if [ "$old" = "$new" ]; then
  echo "== the mod is at the template's $new already"
  exit 0
fi
echo "== updated from the template's $old to $new (git diff shows what changed)"
conflicts=$(git diff --name-only --diff-filter=U)
if [ -n "$conflicts" ]; then
  echo "update: the mod and the template changed the same lines of: $(echo $conflicts): keep what" \
       "each needs between the <<<<<<< and >>>>>>> marks, then run ./test.sh" >&2
  exit 1
fi
./test.sh
