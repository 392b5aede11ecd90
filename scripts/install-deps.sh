#!/usr/bin/env bash
# Installs the Debian packages that building and testing velmarond needs.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkg-config libboost-dev libssl-dev libsodium-dev libsqlite3-dev
      libgtest-dev libgmock-dev libbenchmark-dev nodejs openssl
      rapidjson-dev  # the reference beside the JSON benchmarks only
      dpkg-dev file  # cpack -G DEB and its dependency list: scripts/check-package.sh
      clang libclang-rt-14-dev  # clang and libFuzzer: scripts/fuzz.sh
      chromium)  # the web console's browser tests
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
