#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# integration tests, the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the system tests against the real binary, and the
# web console's tests in Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMAROND_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$JOBS" --timeout 600)

if ls systest/*.test.mjs >/dev/null 2>&1; then
  VELMAROND_BUILD="$PWD/build" node --test --test-concurrency=1 systest/
fi

# The console in a real browser: playwright-core at the version the lock file
# pins drives /usr/bin/chromium. Each step has a deadline, and an outer limit
# ends the run should the runner itself hang.
npm ci --prefix browsertest --no-audit --no-fund
VELMAROND_BUILD="$PWD/build" timeout --kill-after=20 900 \
  node --test --test-concurrency=1 --test-timeout=600000 browsertest/
