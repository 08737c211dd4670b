#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a bounded time on its
# seed corpus; fails on the first crash, leak, sanitizer report or timeout.
#   scripts/fuzz.sh              every target, FUZZ_SECONDS (default 15) each
#   scripts/fuzz.sh range pdu    only these targets
# FUZZ_JOBS: build jobs (default: all cores). Findings land in build/fuzz/findings/<target>/;
# one replays with build/fuzz/fuzz/fuzz_<target> <file>. The corpus each run grows is kept in
# build/fuzz/corpus/<target>/; worth adding to fuzz/corpus/ are only small inputs that reach new code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-$(nproc)}
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}

cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCADRO_FUZZ=ON \
  -DCADRO_BUILD_TESTS=OFF -DCADRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target cadro_fuzz_all

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"       # grows across runs; the seeds stay as they are
  findings="$build/findings/$t"
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -f "$root/fuzz/dict/$t.dict" ] && args+=(-dict="$root/fuzz/dict/$t.dict")
  log="$build/findings/$t.log"
  echo "== fuzz $t (${seconds}s)"
  if (cd "$build" && "$exe" "${args[@]}" "$work" "$seeds") >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
  fi
  # The last status line: executions per second and the coverage reached.
  line=$(grep -E '^#[0-9]+.*(cov:|DONE)' "$log" | tail -n 1 || true)
  rate=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 || true)
  echo "   $status: ${rate:-?} exec/s, ${cov:-cov: ?}  ($line)"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error' "$log" | head -n 20 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]} (logs and inputs in $build/findings)"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
