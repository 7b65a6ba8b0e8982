#!/usr/bin/env bash
# Downloads the two official CC Switch installers that the program installs, from the build's
# download folder (or BASE_URL), over HTTPS only (redirects included), checks that each is a
# Windows Installer file, reports its Authenticode signature (the signer, or plainly that it is
# unsigned or does not verify), and prints the digest options of scripts/release.sh.
#
#   scripts/pin-ccswitch.sh [BASE_URL]
#
# curl trusts the system's certificate authorities, or those of CURL_CA_BUNDLE when set;
# osslsigncode verifies the signature against the system's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^set(ZARMO_CCSWITCH_VERSION \([0-9.]*\))$/\1/p' "$root/CMakeLists.txt")
base=${1:-$(sed -n '/^set(ZARMO_CCSWITCH_DOWNLOAD_BASE/{n;s/^ *"\(.*\)"$/\1/p}' "$root/CMakeLists.txt")}
base=${base//\$\{ZARMO_CCSWITCH_VERSION\}/$version}
[ -n "$version" ] && [ -n "$base" ] || { echo "pin-ccswitch.sh: no download folder in CMakeLists.txt" >&2; exit 1; }
[[ $base == */ ]] || base=$base/
[[ $base == https://* ]] || { echo "pin-ccswitch.sh: downloads only over HTTPS, not from $base" >&2; exit 1; }
command -v osslsigncode >/dev/null ||
  { echo "pin-ccswitch.sh: needs osslsigncode to check the signatures (scripts/install-deps.sh)" >&2; exit 1; }

# Says who signed the installer, or plainly that no valid signature is there. The pin is still
# printed: whether to ship an installer is the reader's decision, made with this in front of them.
report_signature() {
  local file=$1 name=$2 report signer
  if report=$(osslsigncode verify -in "$file" 2>&1); then
    signer=$(sed -n 's/^[[:space:]]*Subject: //p' <<<"$report" | head -n 1)
    echo "pin-ccswitch.sh: $name: Authenticode signature verified; signer: ${signer:-(not shown)}" >&2
  elif grep -qi 'no signature' <<<"$report"; then
    echo "pin-ccswitch.sh: WARNING: $name is NOT SIGNED: it carries no Authenticode signature" >&2
  else
    signer=$(sed -n 's/^[[:space:]]*Subject: //p' <<<"$report" | head -n 1)
    echo "pin-ccswitch.sh: WARNING: the Authenticode signature of $name DOES NOT VERIFY" \
      "(signer named in it: ${signer:-none}); osslsigncode says:" >&2
    { grep -i 'error' <<<"$report" || tail -n 3 <<<"$report"; } | sed 's/^[[:space:]]*/    /' | head -n 4 >&2
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=()
for pair in "x64:CC-Switch-v$version-Windows.msi" "arm64:CC-Switch-v$version-Windows-arm64.msi"; do
  arch=${pair%%:*} name=${pair#*:}
  echo "pin-ccswitch.sh: downloading $base$name" >&2
  curl --fail --location --silent --show-error --proto =https --proto-redir =https \
    --max-filesize 157286400 --output "$work/$name" "$base$name"
  # Windows Installer packages are OLE compound files.
  if [ "$(head -c 8 "$work/$name" | od -An -tx1 | tr -d ' \n')" != d0cf11e0a1b11ae1 ]; then
    echo "pin-ccswitch.sh: $name is not a Windows Installer (MSI) file" >&2
    exit 1
  fi
  report_signature "$work/$name" "$name"
  options+=("--ccswitch-sha256-$arch $(sha256sum "$work/$name" | cut -d' ' -f1)")
done
echo "${options[*]}"
