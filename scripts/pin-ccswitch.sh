#!/usr/bin/env bash
# Downloads the two official CC Switch installers that the program installs, from the build's
# download folder (or BASE_URL), checks that each is a Windows Installer file, and prints the
# digest options of scripts/release.sh.
#
#   scripts/pin-ccswitch.sh [BASE_URL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^set(ZARMO_CCSWITCH_VERSION \([0-9.]*\))$/\1/p' "$root/CMakeLists.txt")
base=${1:-$(sed -n '/^set(ZARMO_CCSWITCH_DOWNLOAD_BASE/{n;s/^ *"\(.*\)"$/\1/p}' "$root/CMakeLists.txt")}
base=${base//\$\{ZARMO_CCSWITCH_VERSION\}/$version}
[ -n "$version" ] && [ -n "$base" ] || { echo "pin-ccswitch.sh: no download folder in CMakeLists.txt" >&2; exit 1; }
[[ $base == */ ]] || base=$base/

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=()
for pair in "x64:CC-Switch-v$version-Windows.msi" "arm64:CC-Switch-v$version-Windows-arm64.msi"; do
  arch=${pair%%:*} name=${pair#*:}
  echo "pin-ccswitch.sh: downloading $base$name" >&2
  curl --fail --location --silent --show-error --proto '=https,http' --max-filesize 157286400 \
    --output "$work/$name" "$base$name"
  # Windows Installer packages are OLE compound files.
  if [ "$(head -c 8 "$work/$name" | od -An -tx1 | tr -d ' \n')" != d0cf11e0a1b11ae1 ]; then
    echo "pin-ccswitch.sh: $name is not a Windows Installer (MSI) file" >&2
    exit 1
  fi
  options+=("--ccswitch-sha256-$arch $(sha256sum "$work/$name" | cut -d' ' -f1)")
done
echo "${options[*]}"
