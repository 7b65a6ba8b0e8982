#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES.txt for the Windows exe to standard output: the licence texts of
# everything linked into it statically, taken from the installed Debian packages.
set -euo pipefail
doc=/usr/share/doc

section() {
  printf '%s\n%s\n\n' "$1" "$(printf '%*s' "${#1}" '' | tr ' ' '=')"
}
need() {
  [ -r "$1" ] || { echo "third-party-notices.sh: missing $1 (scripts/install-deps.sh)" >&2; exit 1; }
}
for file in libboost1.74-dev/copyright libtomlplusplus-dev/copyright nlohmann-json3-dev/copyright \
            libz-mingw-w64-dev/copyright mingw-w64-common/copyright gcc-mingw-w64-base/copyright; do
  need "$doc/$file"
done

cat <<'TEXT'
The Windows program includes the following software, linked into the executable. Their licences
follow, as the Debian packages that the program was built from state them.

TEXT

section "Boost (Asio, Beast and the libraries they use) — Boost Software License 1.0"
# The copyright file lists every Boost library; the code linked here is under BSL-1.0 alone.
awk '/^ Boost Software License - Version 1.0/ { grab = 1 } grab && !/^ / { exit }
     grab { sub(/^ \.?/, ""); print }' "$doc/libboost1.74-dev/copyright"
echo
section "toml++ — MIT licence"
cat "$doc/libtomlplusplus-dev/copyright"
echo
section "JSON for Modern C++ (nlohmann/json) — MIT licence"
cat "$doc/nlohmann-json3-dev/copyright"
echo
section "zlib — zlib licence"
cat "$doc/libz-mingw-w64-dev/copyright"
echo
section "mingw-w64 runtime (C runtime start-up code, winpthreads)"
cat "$doc/mingw-w64-common/copyright"
echo
section "GCC runtime libraries (libstdc++, libgcc) — GPL 3 with the GCC Runtime Library Exception"
cat "$doc/gcc-mingw-w64-base/copyright"
