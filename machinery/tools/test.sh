#!/usr/bin/env bash
# The mod's tests (./test.sh): builds the three deliverables, verifies each
# (machinery/tools/verify_binaries.py) and runs the mod's tests
# (tests/mod/) on each (the DLL under Wine, the dylib's own code under an
# arm64 emulator), then names each failed test with its preset. The
# machinery's own tests are machinery/self-check.sh's.
# usage: ./test.sh [--preset PRESET]... [-R REGEX]
#   --preset PRESET  only this deliverable's preset (linux-x86_64,
#                    windows-x86_64, macos-arm64); default all three
#   -R REGEX         only the tests whose names match (ctest -R)
set -euo pipefail
source "$(dirname "$0")/steps.sh"

presets=()
ctest_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --preset) presets+=("${2:?--preset needs a preset}"); shift 2 ;;
    -R) ctest_options+=(-R "${2:?-R needs a regular expression}"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $1: see ./test.sh --help" >&2; exit 2 ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(linux-x86_64 windows-x86_64 macos-arm64)
for preset in "${presets[@]}"; do
  case $preset in
    linux-x86_64|windows-x86_64|macos-arm64) ;;
    *) echo "test.sh: $preset is not a deliverable's preset (linux-x86_64, windows-x86_64, macos-arm64)" >&2; exit 2 ;;
  esac
done

setup
build_presets -DEXTLIB_SELF_CHECK=OFF -DEXTLIB_BUILD_TESTS=ON "${presets[@]}"
test_presets "${ctest_options[@]}" -- "${presets[@]}"
