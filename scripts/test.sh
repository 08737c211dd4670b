#!/usr/bin/env bash
# Sets up the machine, builds Cadro and runs every test: a normal build with the benchmarks
# compiled, then an address+undefined sanitizer build and a thread sanitizer build, then a short
# run of each fuzzer.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the normal build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
[ "${1:-}" = "--quick" ] && quick=true

"$root/scripts/setup.sh"

# No display on CI machines: Qt draws offscreen.
if [ "${CI:-}" = "true" ] || [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
jobs=$(nproc)

build() {
  local name=$1; shift
  echo "== build $name"
  cmake -S "$root" -B "$root/build/$name" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
}

check() {
  local name=$1; shift
  echo "== test $name"
  ctest --test-dir "$root/build/$name" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

# Line tables only (-g1): failures and sanitizer reports keep their file and line, and each build
# compiles about a third faster than with full debug information.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCADRO_WERROR=ON)
build main -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
check main
$quick && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build asan -DCMAKE_BUILD_TYPE=Debug -DCADRO_SANITIZE=address -DCADRO_BUILD_BENCH=OFF "${lines_only[@]}"
# The sanitizers' own memory (quarantine, shadow) is in the soak tests' resident memory, which
# they bound: they run in the normal build only.
check asan -E '^Soak'

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp
# -O1 compiles a quarter faster than -O2 and the sanitizer's own cost dwarfs the difference at run time.
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADRO_SANITIZE=thread -DCADRO_BUILD_BENCH=OFF "${lines_only[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# Qt's libraries are not instrumented for the thread sanitizer; the app itself is covered above.
check tsan -E '^(AppSmoke|Soak)'

# Each parser of outside input under the fuzzer for a few seconds; longer runs are for people.
FUZZ_SECONDS=${FUZZ_SECONDS:-5} FUZZ_JOBS=$jobs "$root/scripts/fuzz.sh"
echo "== all tests passed"
