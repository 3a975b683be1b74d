#!/usr/bin/env bash
# Makes the release archives of all three deliverables in dist/packages/:
# per platform the library with a README for players and its debug symbols
# (CPack, one package preset per platform), and SHA256SUMS of them all.
# usage: machinery/tools/package.sh
set -euo pipefail
source "$(dirname "$0")/steps.sh"
platforms=(linux-x86_64 windows-x86_64 macos-arm64)
setup
build_presets "${platforms[@]}"
rm -rf dist/packages
for platform in "${platforms[@]}"; do
  step "build/$platform.cpack.log" "packaging $platform" cpack --preset "$platform"
done
cd dist/packages
rm -rf _CPack_Packages  # CPack's working folder
sha256sum -- *.zip >SHA256SUMS
echo "== dist/packages/"
ls -l
