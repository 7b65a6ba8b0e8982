#!/usr/bin/env bash
# Tests scripts/release.sh and scripts/pin-ccswitch.sh with one release build: refused options,
# the zip and SHA256SUMS, the exe's size and start under Wine, the same zip again after the link and
# the generated files are made anew, Authenticode signing with a certificate made here (twice, to
# the same bytes), failed releases that leave nothing behind, and the installer pins against a local
# HTTPS server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

version=$(sed -n 's/^project(zarmo_codex_installer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ccVersion=$(sed -n 's/^set(ZARMO_CCSWITCH_VERSION \([0-9.]*\))$/\1/p' CMakeLists.txt)
zipName=zarmo-codex-installer-$version-windows-x64.zip
exe=zarmo-codex-installer.exe
x64=$(printf '%064d' 0 | tr 0 a)
arm64=$(printf '%064d' 0 | tr 0 b)
brand="Acme 测试"
settings=$work/settings.json
printf '{\n  "Brand": "%s",\n  "providerName": "Acme",\n  "baseURL": "https://api.acme.example/v1"\n}\n' \
  "$brand" >"$settings"
printf '{"brand": 3}' >"$work/number-brand.json"
printf '{"brand": "A"} trailing' >"$work/trailing.json"
printf 'not an icon' >"$work/icon.png"

# ---- Refused options: the message names the option, and the output folder is not made.
refused() {
  local named=$1
  shift
  rm -rf "$work/refused"
  if scripts/release.sh "$@" --out "$work/refused" >/dev/null 2>"$work/refused.err"; then
    echo "accepted: $*" >&2
    return 1
  fi
  grep -qF -- "$named" "$work/refused.err" || { cat "$work/refused.err" >&2; return 1; }
  [ ! -e "$work/refused" ]
}
pins=(--ccswitch-sha256-x64 "$x64" --ccswitch-sha256-arm64 "$arm64")
check "no settings" refused --settings "${pins[@]}"
check "settings unreadable" refused --settings --settings "$work/none.json" "${pins[@]}"
check "brand not a text" refused --settings --settings "$work/number-brand.json" "${pins[@]}"
check "text after the object" refused --settings --settings "$work/trailing.json" "${pins[@]}"
check "no x64 pin" refused --ccswitch-sha256-x64 --settings "$settings" --ccswitch-sha256-arm64 "$arm64"
check "capital hex" refused --ccswitch-sha256-x64 --settings "$settings" \
  --ccswitch-sha256-x64 "${x64^^}" --ccswitch-sha256-arm64 "$arm64"
check "short arm64 pin" refused --ccswitch-sha256-arm64 --settings "$settings" \
  --ccswitch-sha256-x64 "$x64" --ccswitch-sha256-arm64 "${arm64:1}"
check "value missing" refused --ccswitch-sha256-arm64 --settings "$settings" \
  --ccswitch-sha256-x64 "$x64" --ccswitch-sha256-arm64
check "icon not an .ico" refused --icon --settings "$settings" "${pins[@]}" --icon "$work/icon.png"
check "key without password" refused --sign-password-file --settings "$settings" "${pins[@]}" \
  --sign-pkcs12 "$settings"
check "unknown option" refused --frobnicate --settings "$settings" "${pins[@]}" --frobnicate

# ---- The release.
first=$work/first
scripts/release.sh --settings "$settings" "${pins[@]}" --out "$first"
check "the zip holds the exe and the notices, in that order" \
  test "$(unzip -Z1 "$first/$zipName" | tr '\n' ' ')" = "$exe THIRD-PARTY-NOTICES.txt "
check "the exe in the zip is the one beside it" cmp -s <(unzip -p "$first/$zipName" "$exe") "$first/$exe"
notices=$(unzip -p "$first/$zipName" THIRD-PARTY-NOTICES.txt)
for licence in "Boost Software License - Version 1.0" "Upstream-Name: toml++" \
               "Upstream-Name: nlohmann-json" "mingw-w64-libraries/winpthreads" \
               "GCC RUNTIME LIBRARY EXCEPTION"; do
  check "notices hold: $licence" grep -qF "$licence" <<<"$notices"
done
check "SHA256SUMS verifies" sh -c "cd '$first' && sha256sum --quiet -c SHA256SUMS"
check "SHA256SUMS names the zip and the exe" \
  test "$(cut -d' ' -f3 "$first/SHA256SUMS" | tr '\n' ' ')" = "$zipName $exe "
size=$(stat -c %s "$first/$exe")
echo "release test: exe $size bytes"
check "the exe is at most 3 MiB" test "$size" -le $((3 * 1024 * 1024))
check "no build path in the exe" bash -c "! grep -qaF '$root' '$first/$exe'"
# The version resource names the brand (UTF-16 inside the exe).
check "the version resource names the brand" python3 - "$first/$exe" "$brand" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if (sys.argv[2] + " · Codex 安装助手").encode("utf-16-le") in data else 1)
EOF

# ---- The exe of the zip starts under Wine with the brand's title line and serves the page.
wine_serves() {
  local folder=$work/unzipped out=$work/wine.out
  mkdir -p "$folder"
  unzip -q -o "$first/$zipName" -d "$folder"
  (
    . tests/wine/prefix.sh
    HOME=$work wine "$folder/$exe" -no-browser >"$out" 2>/dev/null &
    pid=$!
    for _ in $(seq 240); do
      [ "$(wc -l <"$out")" -ge 2 ] && break
      sleep 0.5
    done
    local title url base token state quit status=0
    title=$(sed -n 1p "$out") url=$(sed -n 2p "$out")
    base=${url%%/#*} token=${url#*/#}
    [ "$title" = "$brand · Codex 安装助手 $version" ] || { echo "title line: '$title'" >&2; status=1; }
    curl -sf "$base/" | grep -q '<html' || { echo "no page at $base/" >&2; status=1; }
    state=$(curl -sf -H "X-Installer-Token: $token" "$base/api/state" || true)
    [ "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["settings"]["brand"])' <<<"$state" 2>/dev/null)" = "$brand" ] ||
      { echo "state: '$state'" >&2; status=1; }
    quit=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Installer-Token: $token" \
      -H "Content-Type: application/json" -H "Origin: $base" --data '{}' "$base/api/quit")
    [ "$quit" = 200 ] || { echo "quit: $quit" >&2; status=1; }
    timeout 60 tail --pid="$pid" -f /dev/null || { kill "$pid" 2>/dev/null; status=1; }
    wineserver -k >/dev/null 2>&1 || true
    exit "$status"
  )
}
check "the exe starts under Wine with the brand" wine_serves

# ---- The same zip again once the link, the resources, the embedded files and the package are
# made anew (the compiled objects of the library are reused: a second full compile would cost
# more than the whole Windows build).
rm -rf build/release/$exe build/release/CMakeFiles/zarmo-codex-installer.dir build/release/generated \
  build/release/package
scripts/release.sh --settings "$settings" "${pins[@]}" --out "$work/again" >/dev/null
check "the zip is the same bytes after a relink" cmp "$first/$zipName" "$work/again/$zipName"

# ---- A release that fails leaves no partial file behind: while publishing (a move of the sums
# fails, as on a full disk), never new files beside old sums; before it, not even the folder.
mkdir -p "$work/failing-bin" "$work/published"
cat >"$work/failing-bin/mv" <<'EOF'
#!/bin/sh
for last; do :; done
case $last in */SHA256SUMS) echo "mv: cannot move to $last: No space left on device" >&2; exit 1 ;; esac
exec /bin/mv "$@"
EOF
chmod +x "$work/failing-bin/mv"
printf 'an older zip' >"$work/published/$zipName"
printf 'an older exe' >"$work/published/$exe"
(cd "$work/published" && sha256sum "$zipName" "$exe" >SHA256SUMS)
check "a release whose sums cannot be moved fails" bash -c "! PATH='$work/failing-bin':\"\$PATH\" \
  scripts/release.sh --settings '$settings' ${pins[*]} --out '$work/published' >/dev/null 2>&1"
check "no partial or staged file is left" \
  test "$(ls -A "$work/published" | grep -vxF -e "$zipName" -e "$exe" -e SHA256SUMS || true)" = ""
check "no sums that do not match the files beside them" bash -c \
  "cd '$work/published' && { [ ! -e SHA256SUMS ] || sha256sum --quiet -c SHA256SUMS; }"
check "a release that fails before publishing makes no folder" bash -c "! scripts/release.sh \
  --settings '$settings' ${pins[*]} --out '$work/never' --sign-pkcs12 '$settings' \
  --sign-password-file '$settings' >/dev/null 2>&1 && [ ! -e '$work/never' ]"

# ---- Signing with a self-signed code-signing certificate made here.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Acme Test Signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'correct horse\n' >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/sign.p12" \
  -passout "file:$work/password"
scripts/release.sh --settings "$settings" "${pins[@]}" --out "$work/signed" \
  --sign-pkcs12 "$work/sign.p12" --sign-password-file "$work/password" >/dev/null
check "the signed exe verifies" osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed/$exe" \
  >/dev/null
check "the zip holds the signed exe" cmp -s <(unzip -p "$work/signed/$zipName" "$exe") "$work/signed/$exe"
# Signed again, with the key files named relative to the current folder: the same bytes.
(cd "$work" && "$root/scripts/release.sh" --settings settings.json "${pins[@]}" --out signed-again \
  --sign-pkcs12 sign.p12 --sign-password-file password >/dev/null)
check "signing gives the same zip again" cmp "$work/signed/$zipName" "$work/signed-again/$zipName"
check "the unsigned exe has no signature" bash -c \
  "! osslsigncode verify -CAfile '$work/cert.pem' -in '$first/$exe' >/dev/null 2>&1"

# ---- The CC Switch pins from a local download folder served over HTTPS with a certificate made
# here (curl trusts it through CURL_CA_BUNDLE), on loopback only. The installers are minimal
# Windows Installer (compound) files: x64 signed with the code-signing certificate above, which
# the system does not trust, arm64 unsigned.
msi() {
  python3 - <<'EOF'
import struct, sys
header = bytearray(512)
header[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
struct.pack_into("<HHHHH", header, 24, 0x3E, 3, 0xFFFE, 9, 6)
struct.pack_into("<9I", header, 40, 0, 1, 1, 0, 0x1000, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
struct.pack_into("<109I", header, 76, 0, *([0xFFFFFFFF] * 108))
fat = struct.pack("<128I", 0xFFFFFFFD, 0xFFFFFFFE, *([0xFFFFFFFF] * 126))
name = "Root Entry".encode("utf-16-le") + b"\0\0"
root = bytearray(128)
root[0:len(name)] = name
struct.pack_into("<HBBIII", root, 64, len(name), 5, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
struct.pack_into("<IQ", root, 116, 0xFFFFFFFE, 0)
empty = bytearray(128)
struct.pack_into("<III", empty, 68, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
sys.stdout.buffer.write(bytes(header) + fat + bytes(root) + bytes(empty) * 3)
EOF
}
mkdir -p "$work/download"
x64Name=CC-Switch-v$ccVersion-Windows.msi arm64Name=CC-Switch-v$ccVersion-Windows-arm64.msi
msi >"$work/unsigned.msi"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/unsigned.msi" \
  -out "$work/download/$x64Name" >/dev/null
cp "$work/unsigned.msi" "$work/download/$arm64Name"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls-key.pem" -out "$work/tls.pem" 2>/dev/null
# Files from the download folder; /to-http/NAME redirects to NAME over plain HTTP.
python3 -u - "$work/download" "$work/tls.pem" "$work/tls-key.pem" >"$work/server.out" 2>&1 <<'EOF' &
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/to-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, self.path[9:]))
            self.end_headers()
            return
        super().do_GET()
server = http.server.HTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
port = server.server_address[1]
print("port", port)
server.serve_forever()
EOF
server=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
pin() { CURL_CA_BUNDLE=$work/tls.pem scripts/pin-ccswitch.sh "$@"; }
sum() { sha256sum "$work/download/$1" | cut -d' ' -f1; }
expected="--ccswitch-sha256-x64 $(sum "$x64Name") --ccswitch-sha256-arm64 $(sum "$arm64Name")"
pin "https://127.0.0.1:$port/" >"$work/pin.out" 2>"$work/pin.err" || true
check "pin-ccswitch.sh prints both options" test "$(cat "$work/pin.out")" = "$expected"
check "pin-ccswitch.sh names the signer of a signature that does not verify" \
  grep -qF "signature of $x64Name DOES NOT VERIFY (signer named in it: /CN=Acme Test Signing)" "$work/pin.err"
check "pin-ccswitch.sh says plainly that an installer is unsigned" \
  grep -qF "WARNING: $arm64Name is NOT SIGNED" "$work/pin.err"
check "pin-ccswitch.sh refuses plain HTTP" bash -c "! scripts/pin-ccswitch.sh 'http://127.0.0.1:$port/' \
  >'$work/pin.out' 2>'$work/pin.err' && grep -q 'only over HTTPS' '$work/pin.err' && [ ! -s '$work/pin.out' ]"
check "pin-ccswitch.sh follows no redirect to plain HTTP" bash -c "! CURL_CA_BUNDLE='$work/tls.pem' \
  scripts/pin-ccswitch.sh 'https://127.0.0.1:$port/to-http/' >'$work/pin.out' 2>/dev/null && [ ! -s '$work/pin.out' ]"
printf '<html>not found</html>' >"$work/download/$arm64Name"
check "pin-ccswitch.sh refuses a file that is not an MSI" bash -c "! CURL_CA_BUNDLE='$work/tls.pem' \
  scripts/pin-ccswitch.sh 'https://127.0.0.1:$port' 2>'$work/pin.err' && grep -q 'not a Windows Installer' '$work/pin.err'"

echo "release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
