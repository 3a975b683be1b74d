#!/usr/bin/env bash
# The mod's build (./build.sh): the three deliverables into dist/, then the
# host stand-in loads the Linux one and calls native_lib_test with TEXT, or,
# where the library has no such export, lists the exports it has.
# usage: ./build.sh [TEXT]
set -euo pipefail
source "$(dirname "$0")/steps.sh"

setup
build_presets -DEXTLIB_SELF_CHECK=OFF linux-x86_64 windows-x86_64 macos-arm64

echo "== dist/"
ls -l dist/*/*
library=$(echo dist/linux-x86_64/lib*.so)
exports=$(python3 -c 'import json, sys
print(" ".join(e["name"] for e in json.load(open(sys.argv[1]))["exports"] if e["kind"] == "function"))' \
  dist/linux-x86_64/extlib_exports.json)
if [[ " $exports " == *" native_lib_test "* ]]; then
  echo "== the host stand-in calls native_lib_test"
  build/linux-x86_64/host/velkor-host "$library" native_lib_test "${1:-Hello from the guest}"
else
  echo "== $library exports: ${exports:-no function}"
  echo "   call one: build/linux-x86_64/host/velkor-host $library EXPORT [ARG...]"
fi
