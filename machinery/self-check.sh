#!/usr/bin/env bash
# The machinery's full self-check: every preset (the three deliverables and
# the test-only ones: Linux arm64 under qemu, the system compiler, the
# sanitizers, the fuzzers) built with the machinery's own tests, on its
# sample library and test-only libraries, and all of them run; in the
# template itself also on the deliverables, and a mod made from the template
# and updated from a later one. The template's CI runs it after ./test.sh.
# usage: machinery/self-check.sh
set -euo pipefail
source "$(dirname "$0")/tools/steps.sh"

presets=(linux-x86_64 windows-x86_64 macos-arm64 linux-aarch64 native asan tsan fuzz)
setup
build_presets -DEXTLIB_SELF_CHECK=ON linux-x86_64 windows-x86_64 macos-arm64
# The debug preset: what the VS Code launch configurations run (the test
# launch_config), and its mod tests.
build_presets debug linux-aarch64 native asan tsan fuzz
presets+=(debug)
test_presets -- "${presets[@]}"
