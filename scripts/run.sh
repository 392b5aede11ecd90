#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it with the simulated
# concentrator (lifelike demo traffic) and the sample configuration.
#
# It shares build/ with scripts/test.sh: it builds only the program and the
# simulated library there and leaves the tree's settings (tests, benchmarks)
# as they are, so neither script undoes the other.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
generator=(); [ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(scripts/build-jobs.sh)" --target velmarond loragw
mkdir -p run
cp -n conf/sample_conf.json run/global_conf.json 2>/dev/null || true
cd run

# Where the console listens, as the configuration says (defaults 127.0.0.1
# and 9992); a wildcard address is reached through 127.0.0.1.
listen=$(sed -n 's/.*"listen"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' global_conf.json | head -n 1)
port=$(sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' global_conf.json | head -n 1)
case "${listen:-127.0.0.1}" in 0.0.0.0|"") listen=127.0.0.1 ;; esac
echo "Console: http://${listen:-127.0.0.1}:${port:-9992}/ui"
echo "Login:   ${VELMAROND_INITIAL_USERNAME:-admin} / ${VELMAROND_INITIAL_PASSWORD:-plumx}" \
  "(made on the first start; change the password after logging in)"

export LD_LIBRARY_PATH="$PWD/../build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LGWSIM_DEMO="${LGWSIM_DEMO:-1}"
export VELMAROND_GPIO_DIR="${VELMAROND_GPIO_DIR:-$PWD/gpio}"
mkdir -p "$VELMAROND_GPIO_DIR/gpio17"
exec ../build/velmarond start -c global_conf.json
