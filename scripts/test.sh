#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and
# integration tests, the same tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the system tests against the real binary.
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
  # lora-packet: the independent LoRaWAN implementation the counter tests use.
  (cd systest/lorawan-ref && npm ci --no-audit --no-fund --loglevel=error)
  VELMAROND_BUILD="$PWD/build" node --test --test-concurrency=1 systest/
fi
