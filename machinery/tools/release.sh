#!/usr/bin/env bash
# Publishes the archives in dist/packages/ (made by tools/package.sh) as the
# GitHub release of a version tag, with the GitHub CLI (gh; GH_TOKEN or
# `gh auth login`). Checks first that the tag is v<the project version the
# archives carry>, that each platform has both of its archives and that
# SHA256SUMS matches them.
# usage: tools/release.sh TAG      (e.g. v1.0.0, pushed already)
set -euo pipefail
tag=${1:?usage: tools/release.sh TAG}
version=${tag#v}
cd "$(dirname "$0")/../../dist/packages"
for platform in linux-x86_64 windows-x86_64 macos-arm64; do
  for suffix in "" -symbols; do
    archive=$(ls -- *-"$version-$platform$suffix".zip 2>/dev/null || true)
    if [ -z "$archive" ]; then
      echo "release: no $platform$suffix archive of version $version (tag $tag) in dist/packages" >&2
      exit 1
    fi
  done
done
sha256sum --check --strict SHA256SUMS
gh release create "$tag" --verify-tag --title "$tag" -- *.zip SHA256SUMS
