# Sourced by the suites that run the Windows exe under Wine (tests/wine/run.sh, tests/browser/run.sh):
# exports Wine's settings, takes the prefix's lock for the rest of the calling script, and makes the
# prefix on first use. WINEPREFIX defaults to build/wine-prefix; `root` must be set.
command -v wine >/dev/null || { echo "$0: wine is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

export WINEPREFIX=$(realpath -m "${WINEPREFIX:-$root/build/wine-prefix}")
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="  # no Mono or Gecko install prompts
export LC_ALL=C.UTF-8                        # Wine converts arguments and environment by locale

# One run at a time per prefix: a run ends the prefix's wineserver when it is done.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9

# A prefix counts as made only once wineboot has finished in it; a half-made one is made anew.
make_prefix() {
  rm -rf "$WINEPREFIX"
  echo "$0: creating the Wine prefix $WINEPREFIX (the first time takes a while)"
  timeout 600 wineboot -i >/dev/null 2>&1 && timeout 120 wineserver -w
}
if [ ! -f "$WINEPREFIX/.zarmo-ready" ]; then
  make_prefix || make_prefix || { echo "$0: cannot create the Wine prefix $WINEPREFIX" >&2; exit 1; }
  touch "$WINEPREFIX/.zarmo-ready"
fi
