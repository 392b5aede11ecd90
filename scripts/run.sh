#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it with the simulated
# concentrator (lifelike demo traffic) and the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROND_TESTS=OFF -DVELMAROND_BENCH=OFF
cmake --build build -j "$(nproc)"
mkdir -p run
cp -n conf/sample_conf.json run/global_conf.json 2>/dev/null || true
cd run
export LD_LIBRARY_PATH="$PWD/../build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LGWSIM_DEMO="${LGWSIM_DEMO:-1}"
export VELMAROND_GPIO_DIR="${VELMAROND_GPIO_DIR:-$PWD/gpio}"
mkdir -p "$VELMAROND_GPIO_DIR/gpio17"
exec ../build/velmarond start -c global_conf.json
