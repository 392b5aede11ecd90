#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each
# for SECONDS (default 30), starting from its committed seed corpus and
# regression inputs, with its dictionary where it has one, as many at once as
# there are cores (four at most). Stops at the first crash, leak, sanitizer
# report or property failure and prints where the reproducer was written; add
# it to fuzz/regressions/<target>/ once fixed.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-30}
shift || true
JOBS=${FUZZ_BUILD_JOBS:-$(scripts/build-jobs.sh)}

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

# Runs target $1 for SECONDS_PER_TARGET, its output in its log; the process
# becomes the fuzzer itself, so that its id is the fuzzer's.
fuzz_one() {
  local t=$1 corpus="$work/$1"  # the corpus grows as the fuzzer learns; the seeds stay untouched
  local seeds=("fuzz/corpus/$t") args
  mkdir -p "$corpus"
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -artifact_prefix="$artifacts/$t-" -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    exec "build-fuzz/fuzz/fuzz_$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$work/$t.log" 2>&1
}

# A fuzzer keeps one core busy: as many run at once as there are cores, and
# at most four, which bounds their memory (rss_limit_mb each) in total.
at_once=$(nproc); [ "$at_once" -gt 4 ] && at_once=4
declare -A running=()  # fuzzer's process id -> target
failed=""
# Waits for the next fuzzer to end; remembers its target if it found a fault.
reap_one() {
  local pid
  if ! wait -n -p pid "${!running[@]}" && [ -z "$failed" ]; then failed=${running[$pid]}; fi
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$at_once" ] && [ -z "$failed" ]; do reap_one; done
  [ -n "$failed" ] && break
  echo "== $t (${SECONDS_PER_TARGET} s)"
  fuzz_one "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do
  # After a fault the others are not waited for to the end.
  [ -n "$failed" ] && { kill "${!running[@]}" 2>/dev/null || true; }
  reap_one
done

if [ -n "$failed" ]; then
  log="$work/$failed.log"
  tail -n 60 "$log"
  echo "FAIL: fuzz target $failed found a fault"
  grep -h "Test unit written to" "$log" | sed 's/.*Test unit written to /reproducer: /' || true
  exit 1
fi
echo "== every target ran clean"
for t in "${targets[@]}"; do
  log="$work/$t.log"
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  printf '%-18s %10s runs %8s exec/s\n' "$t" "${execs:-?}" "${rate:-?}"
done
