#!/usr/bin/env bash
# Installs the pinned Zig (PyPI's `ziglang` package, the version set in
# cmake/zig.cmake) into .toolchain/zig-VERSION, where the cross presets'
# toolchain files find it. Does nothing when it is there already.
# usage: tools/install-zig.sh
set -euo pipefail
machinery="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$machinery/.." && pwd)"
version=$(sed -nE 's/^set\(EXTLIB_ZIG_VERSION ([0-9.]+)\)$/\1/p' "$machinery/cmake/zig.cmake")
[ -n "$version" ] || { echo "install-zig: no EXTLIB_ZIG_VERSION in machinery/cmake/zig.cmake" >&2; exit 1; }
home="$root/.toolchain/zig-$version"
[ -x "$home/ziglang/zig" ] && exit 0

echo "Installing Zig $version into $home"
rm -rf "$home.partial"
python3 -m pip install --quiet --disable-pip-version-check --target "$home.partial" "ziglang==$version"
mv "$home.partial" "$home"
