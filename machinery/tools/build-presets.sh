#!/usr/bin/env bash
# Configures and builds each CMake preset named on the command line.
# usage: tools/build-presets.sh PRESET...
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in "$@"; do
  echo "== building $preset"
  log="build/$preset.configure.log"
  mkdir -p build
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log"
    echo "build-presets: configuring $preset failed" >&2
    exit 1
  fi
  cmake --build --preset "$preset"
done
