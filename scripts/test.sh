#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# integration tests, the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the system tests against the real binary, the
# web console's tests in Debian's chromium, and each fuzz target for a short
# while (FUZZ_SECONDS, default 10).
#
# build/ is configured with the tests on every time, so a tree that
# scripts/run.sh configured (or one configured by hand without them) is
# completed rather than reused as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Tests run one per core; builds as many at once as memory holds too
# (scripts/build-jobs.sh).
JOBS=$(nproc)

# Every awaited future is made in a statement of its own
# (src/async/event_loop.hpp): the check, and the check's own cases.
node scripts/check-await.mjs src
node --test scripts/check-await.test.mjs

# Time limits of the system tests. Node's runner applies the per-test limit
# to each test and, in node 20, to each test file as a whole; the run as a
# whole has its own bound, so a hanging test ends the run with a failure.
SYSTEST_TIMEOUT_MS=180000
SYSTEST_RUN_LIMIT_S=1200
# The console's tests in the browser: one file, one bound for the whole run.
BROWSERTEST_TIMEOUT_MS=600000
BROWSERTEST_RUN_LIMIT_S=900

generator=(); [ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROND_TESTS=ON
cmake --build build -j "$(scripts/build-jobs.sh)"
# The unity build above compiles files in batches; each file on its own
# shows an include it misses.
node scripts/compile-alone.mjs build-alone
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)
# The Debian package: its contents, dependencies and systemd unit.
scripts/check-package.sh

generator=(); [ -f build-asan/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DVELMAROND_SANITIZE=ON -DVELMAROND_TESTS=ON
cmake --build build-asan -j "$(scripts/build-jobs.sh)"
(cd build-asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$JOBS" --timeout 600)

if ls systest/*.test.mjs >/dev/null 2>&1; then
  # lora-packet: the independent LoRaWAN implementation the counter tests use.
  (cd systest/lorawan-ref && npm ci --no-audit --no-fund --loglevel=error)
  # timeout puts the runner and every gateway it starts in a process group
  # of their own and ends all of them at the bound; Ctrl-C is passed on.
  VELMAROND_BUILD="$PWD/build" timeout --kill-after=10 "$SYSTEST_RUN_LIMIT_S" \
    node --test --test-concurrency=1 --test-timeout="$SYSTEST_TIMEOUT_MS" --test-force-exit systest/ &
  systest=$!
  trap 'kill -TERM "$systest" 2>/dev/null' INT TERM
  wait "$systest"
fi

# The console in a real browser: playwright-core at the version the lock file
# pins drives /usr/bin/chromium against build/velmarond.
npm ci --prefix browsertest --no-audit --no-fund
VELMAROND_BUILD="$PWD/build" timeout --kill-after=20 "$BROWSERTEST_RUN_LIMIT_S" \
  node --test --test-concurrency=1 --test-timeout="$BROWSERTEST_TIMEOUT_MS" --test-force-exit browsertest/ &
browsertest=$!
trap 'kill -TERM "$browsertest" 2>/dev/null' INT TERM
wait "$browsertest"

bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

# The boards: the cross builds for armhf and arm64, each with a run of its
# program with the simulated concentrator and its package checked, and for
# armhf its tests under qemu-user (scripts/cross.sh).
for board in armhf arm64; do
  bash scripts/cross.sh "$board"
done
