#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core,
# but no more than the available memory holds at MB_PER_JOB each (default
# 2560: a unity batch of 16 files takes some 2.3 GB of compiler memory), and
# at least one. Says what it chose and why on stderr.
#   cmake --build build -j "$(scripts/build-jobs.sh)"
#   scripts/build-jobs.sh 1024   # lighter jobs, such as compiling one file
set -euo pipefail

mb_per_job=${1:-2560}
cores=$(nproc)
# MemAvailable: what can be had without swapping, page cache included
# (Linux 3.14 and later). Without it, the cores alone decide.
available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
if [ -z "$available_kb" ]; then
  echo "build jobs: $cores ($cores cores; available memory unknown)" >&2
  echo "$cores"
  exit 0
fi
by_memory=$((available_kb / 1024 / mb_per_job))
jobs=$((by_memory < cores ? by_memory : cores))
[ "$jobs" -ge 1 ] || jobs=1
echo "build jobs: $jobs ($cores cores, $((available_kb / 1024)) MB available, $mb_per_job MB a job)" >&2
echo "$jobs"
