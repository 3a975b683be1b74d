#!/usr/bin/env bash
# Configures and builds each CMake preset named on the command line, with
# the cache settings given before them. One line per step; the configure
# log is build/<preset>.configure.log, and the build's, when standard output
# is not a terminal, build/<preset>.build.log (in a terminal the build shows
# its own progress). A cache that the preset can no longer configure (one
# made before the machinery moved a file it names) is made afresh.
# usage: machinery/tools/build-presets.sh [-DNAME=VALUE...] PRESET...
set -euo pipefail
cd "$(dirname "$0")/../.."
settings=()
while [ $# -gt 0 ] && [[ $1 == -D* ]]; do
  settings+=("$1")
  shift
done
[ $# -gt 0 ] || { echo "usage: machinery/tools/build-presets.sh [-DNAME=VALUE...] PRESET..." >&2; exit 2; }
mkdir -p build
for preset in "$@"; do
  log="build/$preset.configure.log"
  echo "== configuring $preset"
  if ! cmake --preset "$preset" "${settings[@]}" >"$log" 2>&1; then
    if [ -f "build/$preset/CMakeCache.txt" ] && cmake --preset "$preset" --fresh "${settings[@]}" >"$log" 2>&1; then
      echo "   (its old build settings could not be used: configured afresh)"
    else
      echo "-- the last lines of $log:"
      tail -n 25 "$log"
      echo "build-presets: configuring $preset failed: see $log" >&2
      exit 1
    fi
  fi
  # What the configure removed from dist/ (a library of an earlier name).
  sed -nE 's/^-- (Removing .*)$/   \1/p' "$log"
  echo "== building $preset"
  if [ -t 1 ]; then
    cmake --build --preset "$preset"
  else
    build_log="build/$preset.build.log"
    if ! cmake --build --preset "$preset" >"$build_log" 2>&1; then
      echo "-- the last lines of $build_log:"
      tail -n 40 "$build_log"
      echo "build-presets: building $preset failed: see $build_log" >&2
      exit 1
    fi
  fi
done
