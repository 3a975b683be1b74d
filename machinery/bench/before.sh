#!/usr/bin/env bash
# Builds the code of COMMIT (default: where this branch left main) beside
# this tree, so that
# text_bench times the code before a change and after it in one run: the
# commit's Linux sample library (its deliverable, before there was one) and
# typed-exports test library, built with the same pinned Zig into
# build/before/, and the native build's benchmark pointed at its headers
# (EXTLIB_BENCH_BEFORE). Build the linux-x86_64 preset of this tree first
# (with the self-check), for its sample library and Zig.
# usage: machinery/bench/before.sh [COMMIT]
set -euo pipefail
cd "$(dirname "$0")/../.."
commit="${1:-$(git merge-base HEAD main)}"
revision="$(git rev-parse --verify --quiet "$commit^{commit}")" ||
  { echo "before.sh: $commit is not a commit: name one, e.g. main" >&2; exit 1; }
[ -d .toolchain ] || { echo "before.sh: no .toolchain/: run machinery/tools/setup-debian.sh first" >&2; exit 1; }

before="$PWD/build/before"
rm -rf "$before"
mkdir -p "$before"
git archive "$revision" | tar -x -C "$before"
ln -s "$PWD/.toolchain" "$before/.toolchain"  # the same pinned Zig
git rev-parse --short "$revision" >"$before/COMMIT"

echo "== building $commit's linux-x86_64 sample library (or deliverable) into build/before"
(cd "$before" && cmake --preset linux-x86_64 -DEXTLIB_SELF_CHECK=ON >"$before/configure.log" 2>&1 ||
  { cat "$before/configure.log"; exit 1; })
cmake --build "$before/build/linux-x86_64" --target extlib_sample 2>/dev/null ||
  cmake --build "$before/build/linux-x86_64" --target extlib
cmake --build "$before/build/linux-x86_64" --target typed_exports ||
  echo "before.sh: $commit has no typed_exports library; its typed calls are not timed" >&2

echo "== pointing the native build's benchmark at it"
cmake --preset native -DEXTLIB_BENCH_BEFORE="$before" >build/native.configure.log 2>&1 ||
  { cat build/native.configure.log; exit 1; }
cmake --build --preset native --target text_bench
