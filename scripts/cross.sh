#!/usr/bin/env bash
# Builds velmarond for an ARM board on a Debian 12 x86-64 machine and checks
# the result there under qemu-user:
#   bash scripts/cross.sh armhf   # 32-bit ARMv7 boards (Raspberry Pi 2/3, 32-bit system)
#   bash scripts/cross.sh arm64   # 64-bit ARMv8 boards
# It installs what is missing (the foreign architecture, the cross compilers,
# the libraries as :<arch>, qemu-user-static), builds Release in
# build-<arch>/, runs the program with the simulated concentrator, and makes
# and checks the Debian package for the board
# (build-<arch>/package/velmarond_<version>_<arch>.deb). For armhf it also
# builds the tests and runs them under emulation: its 32-bit size_t, long and
# time_t are where a board differs from the x86-64 machine. arm64's sizes are
# x86-64's, whose build runs the same tests natively, so arm64 goes without
# the suite under emulation.
# CROSS_JOBS sets the parallelism of the build and of the tests (default: the
# tests one per core, the build as many as memory holds too:
# scripts/build-jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  armhf) qemu=qemu-arm-static; tests=ON ;;
  arm64) qemu=qemu-aarch64-static; tests=OFF ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac
build="build-$arch"
JOBS=${CROSS_JOBS:-$(nproc)}
BUILD_JOBS=${CROSS_JOBS:-$(scripts/build-jobs.sh)}
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

# Time limits: the test run as a whole, each test under emulation, and the
# smoke run's waits.
CTEST_TIMEOUT_S=600
CROSS_TEST_RUN_LIMIT_S=1800
SMOKE_WAIT_S=60

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Libraries of the board's architecture sit next to the machine's own
# (Multi-Arch: same), which dpkg allows only at the same version on both. The
# C library is pinned to the version the machine runs rather than letting apt
# upgrade the machine's own (unless the archive no longer has that version:
# then both are upgraded together); the other libraries follow the archive
# and apt upgrades the machine's copy with them where they differ. Boost is
# header-only: the machine's headers serve.
install_cross_deps() {
  local host_libc foreign native missing=() p
  host_libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
  native=(cmake ninja-build pkg-config dpkg-dev file nodejs libboost-dev "crossbuild-essential-$arch" qemu-user-static)
  foreign=(libc6 libc6-dev libstdc++6 libssl-dev libsqlite3-dev libsodium23)
  [ "$tests" = ON ] && foreign+=(libgtest-dev libgmock-dev)
  for p in "${native[@]}"; do installed "$p" || missing+=("$p"); done
  for p in "${foreign[@]}"; do installed "$p:$arch" || missing+=("$p:$arch"); done
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  local args=() pin="=$host_libc"
  if ! apt-cache madison "libc6:$arch" | grep -qF "| $host_libc |"; then
    echo "libc6 $host_libc is no longer in the archive: the machine's libc6 is upgraded with libc6:$arch"
    pin=""
    args+=(libc6 libc6-dev)
  fi
  for p in "${missing[@]}"; do
    case "$p" in
      "libc6:$arch"|"libc6-dev:$arch") args+=("$p$pin") ;;
      *) args+=("$p") ;;
    esac
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${args[@]}"
}

# Registers qemu with binfmt_misc for this architecture if it is not yet and
# the machine lets us, so that the kernel runs the board's programs directly
# (a test that starts a new program of the board needs it). Returns 1 when it
# cannot be done.
register_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc name conf
  name=$(basename "$qemu" -static)
  conf=/usr/lib/binfmt.d/$name.conf
  if [ ! -e "$dir/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || return 1
  fi
  if [ -e "$dir/$name" ]; then
    # Registered before, perhaps turned off since.
    head -n 1 "$dir/$name" | grep -qx enabled && return 0
    echo 1 | $SUDO tee "$dir/$name" >/dev/null 2>&1 || return 1
    head -n 1 "$dir/$name" | grep -qx enabled
    return
  fi
  [ -f "$conf" ] || return 1
  # Our qemu is registered with F (opened now), so the registration holds for
  # programs started in other mount namespaces too.
  grep -v '^#' "$conf" | head -n 1 | $SUDO tee "$dir/register" >/dev/null 2>&1 || return 1
  [ -e "$dir/$name" ]
}

install_cross_deps

# Release, with the tests where they run; no benchmarks: they measure nothing
# under emulation.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake" \
  -DVELMAROND_TESTS="$tests" -DVELMAROND_BENCH=OFF
cmake --build "$build" -j "$BUILD_JOBS"

# The tests under qemu-user (ctest runs each test program through the
# toolchain's emulator). A death test in the "threadsafe" style runs its own
# program again, which needs the kernel to know how to run it.
if [ "$tests" = ON ]; then
  exclude=()
  if ! register_binfmt; then
    needs=$(grep -l 'death_test_style, "threadsafe"' -r tests --include='*.cpp' |
              xargs grep -ho 'TEST(\w*DeathTest,' | sed 's/TEST(\(\w*\),/\1/' | sort -u | paste -sd'|')
    if [ -n "$needs" ]; then
      echo "binfmt_misc: qemu cannot be registered on this machine, so the tests that start" \
           "their own program again are left out: $needs"
      exclude=(-E "^($needs)\\.")
    fi
  fi
  (cd "$build" && timeout --kill-after=10 "$CROSS_TEST_RUN_LIMIT_S" \
     ctest --output-on-failure -j "$JOBS" --timeout "$CTEST_TIMEOUT_S" "${exclude[@]}")
fi

# The program with the simulated concentrator, under qemu, on free ports:
# /health answers and demo packets reach a UDP listener.
VELMAROND_BUILD="$PWD/$build" VELMAROND_EMULATOR="$qemu" \
  timeout --kill-after=10 $((SMOKE_WAIT_S * 3)) node scripts/cross-smoke.mjs "$SMOKE_WAIT_S"

# The Debian package, labelled for the board.
bash scripts/check-package.sh "$build" "$arch"
