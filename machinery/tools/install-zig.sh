#!/usr/bin/env bash
# Installs the pinned Zig (PyPI's `ziglang` package, the version set in
# cmake/zig.cmake) into .toolchain/zig-VERSION, where the cross presets'
# toolchain files find it. Does nothing when it is there already. pip's
# output goes to LOG (default: the terminal).
# usage: machinery/tools/install-zig.sh [--log LOG]
set -euo pipefail
machinery="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$machinery/.." && pwd)"
log=/dev/stderr
[ "${1:-}" != --log ] || log=$2
version=$(sed -nE 's/^set\(EXTLIB_ZIG_VERSION ([0-9.]+)\)$/\1/p' "$machinery/cmake/zig.cmake")
[ -n "$version" ] || { echo "install-zig: no EXTLIB_ZIG_VERSION in machinery/cmake/zig.cmake" >&2; exit 1; }
home="$root/.toolchain/zig-$version"
[ -x "$home/ziglang/zig" ] && exit 0

echo "== installing Zig $version into .toolchain/"
rm -rf "$home.partial"
if ! python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
     --target "$home.partial" "ziglang==$version" >>"$log" 2>&1; then
  [ "$log" = /dev/stderr ] || tail -n 25 "$log"
  echo "install-zig: pip could not install ziglang==$version: see $log" >&2
  exit 1
fi
mv "$home.partial" "$home"
