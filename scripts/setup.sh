#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need on a Debian machine, only when missing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

# busybox: the device's killall, sh and tar, bound over this machine's in one
# test configuration; util-linux and mount: unshare and mount for running
# MIPS programs through a private binfmt_misc (scripts/with-binfmt.sh).
packages=(cmake make g++ pkg-config libcjson-dev libgtest-dev bubblewrap psmisc tar gzip binutils file groff-base
          busybox util-linux mount "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
