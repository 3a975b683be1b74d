#!/usr/bin/env bash
# Builds the three deliverables into dist/, then plays the host: loads the
# Linux library and calls native_lib_test on a guest text.
# usage: ./build.sh [TEXT]
set -euo pipefail
cd "$(dirname "$0")"
machinery/tools/setup-debian.sh
machinery/tools/build-presets.sh linux-x86_64 windows-x86_64 macos-arm64

echo "== dist/"
ls -l dist/*/*
echo "== the host stand-in calls native_lib_test"
build/linux-x86_64/host/velkor-host dist/linux-x86_64/lib*.so native_lib_test "${1:-Hello from the guest}"
