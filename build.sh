#!/usr/bin/env bash
# Builds the three deliverables into dist/, then plays the host: loads the
# Linux library and calls native_lib_test with TEXT (or lists its exports).
# usage: ./build.sh [TEXT]
exec "$(dirname "$0")/machinery/tools/build.sh" "$@"
