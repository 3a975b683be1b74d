#!/usr/bin/env bash
# Builds the three deliverables, verifies them and runs your tests
# (tests/mod/) on each; ends by naming every failed test with its preset.
# The machinery's own full self-check is machinery/self-check.sh.
# usage: ./test.sh [--preset PRESET]... [-R REGEX]   (./test.sh --help)
exec "$(dirname "$0")/machinery/tools/test.sh" "$@"
