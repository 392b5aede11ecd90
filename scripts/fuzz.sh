#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each
# for SECONDS (default 30), starting from its committed seed corpus and
# regression inputs, with its dictionary where it has one. Stops at the first
# crash, leak, sanitizer report or property failure and prints where the
# reproducer was written; add it to fuzz/regressions/<target>/ once fixed.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-30}
shift || true
JOBS=${FUZZ_BUILD_JOBS:-$(nproc)}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMAROND_FUZZ=ON -DVELMAROND_TESTS=OFF -DVELMAROND_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/targets/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=build-fuzz/run
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
summary=()
for t in "${targets[@]}"; do
  corpus="$work/$t"  # grows as the fuzzer learns; the seeds stay untouched
  mkdir -p "$corpus"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -artifact_prefix="$artifacts/$t-" -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  log="$work/$t.log"
  echo "== $t (${SECONDS_PER_TARGET} s)"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "build-fuzz/fuzz/fuzz_$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAIL: fuzz target $t found a fault"
    grep -h "Test unit written to" "$log" | sed 's/.*Test unit written to /reproducer: /' || true
    exit 1
  fi
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  summary+=("$(printf '%-18s %10s runs %8s exec/s' "$t" "${execs:-?}" "${rate:-?}")")
done
echo "== every target ran clean"
printf '%s\n' "${summary[@]}"
