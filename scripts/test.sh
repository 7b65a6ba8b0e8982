#!/usr/bin/env bash
# Builds everything and runs every test: native unit and black-box tests, the same under
# AddressSanitizer/UBSan, the threaded ones under ThreadSanitizer, short fuzz runs, the browser
# tests in headless Chromium, the Windows exe under Wine, and a brand's release build. Any suite
# that cannot run fails the whole run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

jobs=$(nproc)
# Each step says when it starts and how long the run has taken so far.
step() { printf '\n==== %s (at %dm%02ds) ====\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

step "native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"

step "windows build"
# Through the compiler cache: the release test's build (tests/release/run.sh) then compiles nothing
# that this one has compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache} cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

step "native tests"
ctest --test-dir build/native --output-on-failure -j "$jobs"

step "asan build and tests"
cmake --preset asan >/dev/null
# The binaries the tests run, not the benchmarks and the Wine driver, which run only natively.
cmake --build --preset asan -j "$jobs" --target unit_tests blackbox_tests config_driver
# The slow suites (minutes of waiting on a provider, no more code to cover) ran natively.
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE slow

# Only the binaries that hold the server, job and route tests, and only those tests: the rest adds
# time and no threads.
step "tsan build and tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target unit_tests blackbox_tests zarmo-codex-installer fake_program
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
  -R '^(ServerTest|QuitRoute|JobGuard|JobInterleaving|KeepAwake|RunnerTest|Install|Restore|Server|Pipeline|ProgramRunTest)\.'

for suite in tests/fuzz-run.sh tests/browser/run.sh tests/wine/run.sh tests/release/run.sh; do
  if [ -f "$suite" ]; then
    step "$suite"
    bash "$suite"
  fi
done

step "all suites passed"
