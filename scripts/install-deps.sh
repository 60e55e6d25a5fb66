#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running swarmlink need, and only
# those that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkgconf git
  libusb-1.0-0-dev libpcap-dev tshark
  umockdev libumockdev-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file groff-base
  python3 python3-pytest python3-numpy python3-setuptools python3-pip mypy
)
# Extra packages for a purpose: `install-deps.sh tools` adds the simulator's and the DDS bridge's,
# `ci` adds the checks', `browser` the headless Chromium that the live view's tests drive.
simulator=(libcairo2-dev libcli11-dev nlohmann-json3-dev libglib2.0-dev libsqlite3-dev libmicrohttpd-dev)
# swarmsim --speed runs the program's clock faster with libfaketime, preloaded into the program.
simulator+=(libfaketime)
# swarmlink-bridge is built on Cyclone DDS (idlc generates its message types); its tests drive it
# from a Fast DDS peer too, generated with fastddsgen (which brings a Java runtime).
simulator+=(cyclonedds-dev cyclonedds-tools libfastrtps-dev fastddsgen)
# The live view's page is built with a charting library from npm: Debian's Node.js and npm, unless
# the machine has its own.
command -v npm >/dev/null 2>&1 || simulator+=(nodejs npm)
for extra in "$@"; do
  case "$extra" in
    tools) packages+=("${simulator[@]}") ;;
    ci) packages+=("${simulator[@]}" clang libclang-rt-14-dev valgrind udev) ;;
    browser) packages+=(chromium) ;;
    *) echo "install-deps.sh: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
# debconf must not ask questions (there may be no terminal). sudo resets the environment, so the
# setting is handed to apt-get on its command line, behind sudo.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get)
[ "$(id -u)" -eq 0 ] || apt_get=(sudo "${apt_get[@]}")
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
