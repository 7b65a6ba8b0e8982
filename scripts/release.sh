#!/usr/bin/env bash
# Builds a brand's Windows release: the exe in Release with the brand's settings embedded and the CC
# Switch installer digests pinned, stripped, optionally signed, zipped with the third-party notices,
# and SHA256SUMS beside the zip. The same commit and inputs give the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/release.sh --settings FILE --ccswitch-sha256-x64 HEX --ccswitch-sha256-arm64 HEX
                          [--out DIR] [--icon FILE.ico]
                          [--sign-pkcs12 FILE --sign-password-file FILE]

  --settings FILE               brand settings JSON, embedded in the exe (checked as start-up does)
  --ccswitch-sha256-x64 HEX     SHA-256 of CC-Switch-v<version>-Windows.msi (64 lowercase hex)
  --ccswitch-sha256-arm64 HEX   SHA-256 of CC-Switch-v<version>-Windows-arm64.msi
  --out DIR                     output folder (default dist/)
  --icon FILE.ico               the exe's icon in place of the product's own
  --sign-pkcs12 FILE            sign the exe with Authenticode using this PKCS#12 key and certificate
  --sign-password-file FILE     the PKCS#12 password, on the file's first line

scripts/pin-ccswitch.sh prints the two digest options.
EOF
}
refuse() {
  echo "release.sh: $*" >&2
  echo "run scripts/release.sh --help for the options; nothing was written" >&2
  exit 2
}

settings="" x64="" arm64="" out="$root/dist" icon="" pkcs12="" passwordFile=""
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --settings | --ccswitch-sha256-x64 | --ccswitch-sha256-arm64 | --out | --icon | --sign-pkcs12 | \
    --sign-password-file)
      (($# >= 2)) && [ -n "$2" ] && [[ $2 != --* ]] || refuse "$1 needs a value"
      case $1 in
        --settings) settings=$2 ;;
        --ccswitch-sha256-x64) x64=$2 ;;
        --ccswitch-sha256-arm64) arm64=$2 ;;
        --out) out=$2 ;;
        --icon) icon=$2 ;;
        --sign-pkcs12) pkcs12=$2 ;;
        --sign-password-file) passwordFile=$2 ;;
      esac
      shift 2 ;;
    *) refuse "unknown option $1" ;;
  esac
done

[ -n "$settings" ] || refuse "--settings is missing"
[ -f "$settings" ] && [ -r "$settings" ] || refuse "--settings: cannot read $settings"
for pin in "--ccswitch-sha256-x64:$x64" "--ccswitch-sha256-arm64:$arm64"; do
  name=${pin%%:*} value=${pin#*:}
  [ -n "$value" ] || refuse "$name is missing"
  [[ $value =~ ^[0-9a-f]{64}$ ]] || refuse "$name must be 64 lowercase hexadecimal characters, not '$value'"
done
if [ -n "$icon" ]; then
  [ -f "$icon" ] && [ -r "$icon" ] || refuse "--icon: cannot read $icon"
  # An .ico file starts with a reserved zero word and the type word 1.
  [ "$(head -c 4 "$icon" | od -An -tx1 | tr -d ' \n')" = 00000100 ] || refuse "--icon: $icon is not an .ico file"
fi
if [ -n "$pkcs12$passwordFile" ]; then
  [ -n "$pkcs12" ] || refuse "--sign-password-file needs --sign-pkcs12"
  [ -n "$passwordFile" ] || refuse "--sign-pkcs12 needs --sign-password-file"
  [ -f "$pkcs12" ] && [ -r "$pkcs12" ] || refuse "--sign-pkcs12: cannot read $pkcs12"
  [ -f "$passwordFile" ] && [ -r "$passwordFile" ] || refuse "--sign-password-file: cannot read $passwordFile"
  command -v osslsigncode >/dev/null || refuse "--sign-pkcs12 needs osslsigncode (scripts/install-deps.sh)"
fi
[ ! -e "$out" ] || [ -d "$out" ] || refuse "--out: $out is not a folder"

# The build runs from the repository's folder: every path given is taken from here first.
settings=$(realpath "$settings")
icon=$(realpath "${icon:-$root/res/windows/icon.ico}")
out=$(realpath -m "$out")
[ -z "$pkcs12" ] || { pkcs12=$(realpath "$pkcs12"); passwordFile=$(realpath "$passwordFile"); }
build=$root/build/release
version=$(sed -n 's/^project(zarmo_codex_installer VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "release.sh: no project version in CMakeLists.txt" >&2; exit 1; }

# Every time in the release comes from the commit, so two runs give the same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    { echo "release.sh: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8

# The compiler cache, where there is one, serves the objects of the ordinary windows build: the
# release differs in its link, its resources, the embedded settings and the pinned file only.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi

# The settings, checked by the program's own settings code built for this machine.
mkdir -p "$build/host"
checker=$build/host/settings_check
if [ ! -x "$checker" ] || [ -n "$(find "$root/src/app/settings.cpp" "$root/src/app/settings.h" \
    "$root/src/base" "$root/src/main/settings_check.cpp" -newer "$checker" -print -quit)" ]; then
  ${CMAKE_CXX_COMPILER_LAUNCHER:-} "${CXX:-g++}" -std=c++23 -O1 -I"$root/src" -o "$checker" \
    "$root/src/main/settings_check.cpp" "$root/src/app/settings.cpp" "$root/src/base/json.cpp" \
    "$root/src/base/text.cpp"
fi
brand=$("$checker" "$settings") || refuse "--settings: not settings start-up accepts (above)"

echo "release.sh: building $brand · Codex 安装助手 $version"
cd "$root"
cmake --preset release >/dev/null \
  -DZARMO_SETTINGS_FILE="$settings" -DZARMO_BRAND="$brand" -DZARMO_ICON="$icon" \
  -DZARMO_CCSWITCH_SHA256_X64="$x64" -DZARMO_CCSWITCH_SHA256_ARM64="$arm64"
cmake --build "$build" --target zarmo-codex-installer -j "${ZARMO_JOBS:-$(nproc)}"

# Every output is made in a staging folder inside the output folder and moved into place only
# when all of them are complete, SHA256SUMS last; on any failure the staging folder goes, and an
# output folder this run made goes too when nothing was published into it.
[ -d "$out" ] && madeOut=false || madeOut=true
mkdir -p "$out"
stage=$(mktemp -d "$out/.release-staging.XXXXXX")
publishing=false
cleanup() {
  rm -rf "$stage"
  if [ "$madeOut" = true ] && [ "$publishing" = false ]; then rmdir "$out" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
exe=zarmo-codex-installer.exe
zipName=zarmo-codex-installer-$version-windows-x64.zip
if [ -n "$pkcs12" ]; then
  # The signing time is the commit's too; without a timestamp server the signature stays the same.
  osslsigncode sign -pkcs12 "$pkcs12" -readpass "$passwordFile" -h sha256 \
    -n "$brand · Codex 安装助手" -time "$SOURCE_DATE_EPOCH" \
    -in "$build/$exe" -out "$stage/$exe" >/dev/null
else
  cp "$build/$exe" "$stage/$exe"
fi
"$root/scripts/third-party-notices.sh" >"$stage/THIRD-PARTY-NOTICES.txt"
chmod 0644 "$stage/$exe" "$stage/THIRD-PARTY-NOTICES.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/$exe" "$stage/THIRD-PARTY-NOTICES.txt"
# Fixed entry order, no extra attributes (owner, Unix times), times from the commit.
(cd "$stage" && zip -X -q -9 "$zipName" "$exe" THIRD-PARTY-NOTICES.txt)
(cd "$stage" && sha256sum "$zipName" "$exe" >SHA256SUMS)
chmod 0644 "$stage/$zipName" "$stage/SHA256SUMS"

# The old sums go first: should a move fail, the folder holds new files without sums, never new
# files beside sums that do not match them.
publishing=true
rm -f "$out/SHA256SUMS"
mv -f "$stage/$zipName" "$out/$zipName"
mv -f "$stage/$exe" "$out/$exe"
mv -f "$stage/SHA256SUMS" "$out/SHA256SUMS"
size=$(stat -c %s "$out/$exe")
echo "release.sh: $out/$zipName ($exe: $size bytes)"
cat "$out/SHA256SUMS"
