#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it installs
# and needs: labelled for the architecture its program is built for, the
# program, the sample configuration and the systemd unit, the runtime
# libraries as dependencies, and never the simulated concentrator library.
# The unit is checked by systemd-analyze where it is available.
#   scripts/check-package.sh [build folder [Debian architecture]]
# (default: build/ and this machine's architecture; scripts/cross.sh passes
# build-armhf armhf and build-arm64 arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
arch=${2:-$(dpkg --print-architecture)}
out=$build/package
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
deb=$(ls "$out"/velmarond_*.deb)
echo "package: $deb"

fail() { echo "package check failed: $*" >&2; exit 1; }

# What `file` says of a program for each architecture the package is made for.
case "$arch" in
  amd64) machine='ELF 64-bit LSB .*x86-64' ;;
  armhf) machine='ELF 32-bit LSB .*ARM, EABI5' ;;
  arm64) machine='ELF 64-bit LSB .*ARM aarch64' ;;
  *) fail "no check of programs for $arch" ;;
esac
[ "$(basename "$deb")" = "velmarond_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] || fail "$deb is not named for $arch"
label=$(dpkg-deb -f "$deb" Architecture)
[ "$label" = "$arch" ] || fail "Architecture: $label, not $arch"
echo "architecture: $label"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/velmarond ./usr/share/velmarond/global_conf.json ./usr/lib/systemd/system/velmarond.service; do
  grep -qxF "$f" <<<"$contents" || fail "$f missing"
done
if grep -q 'libloragw' <<<"$contents"; then fail "the concentrator library is packaged"; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libc6 libstdc++6 libssl3 libsqlite3-0 libsodium23; do
  grep -q "\b$lib\b" <<<"$depends" || fail "no dependency on $lib"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
program=$(file -b "$root/usr/bin/velmarond")
grep -Eq "$machine" <<<"$program" || fail "the program is not for $arch: $program"
echo "program: $program"
unit="$root/usr/lib/systemd/system/velmarond.service"
for line in 'ExecStart=/usr/bin/velmarond start -c global_conf.json' 'WorkingDirectory=/var/lib/velmarond' \
            'StateDirectory=velmarond' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
            'PrivateTmp=yes'; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
grep -q '/usr/share/velmarond/global_conf.json' "$unit" || fail "unit does not name the sample configuration"

if command -v systemd-analyze >/dev/null; then
  # Checked as shipped but for its paths, pointed into the unpacked package
  # (systemd-analyze wants the program it names to exist).
  check="$root/check/velmarond.service"
  mkdir -p "$root/check"
  sed "s|/usr/|$root/usr/|g" "$unit" >"$check"
  systemd-analyze verify "$check"
  echo "unit verified by systemd-analyze"
else
  echo "systemd-analyze not available: unit not verified"
fi
