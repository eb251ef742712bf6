#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need on a Debian machine, only when missing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# busybox: the device's killall, sh and tar, bound over this machine's in one
# test configuration; util-linux and mount: unshare and mount for running
# MIPS programs through a private binfmt_misc (scripts/with-binfmt.sh);
# libsystemd-dev: an engine that pings the watchdog through libsystemd itself,
# for a host test of the notify protocol; python3-prometheus-client and lua5.1:
# kestal-status's Prometheus text read by the format's own parser, and the
# node exporter's collector run as the exporter runs it; prometheus: its
# promtool checks the alert rules, runs their unit tests and lints
# kestal-status -p, and its server, with prometheus-node-exporter, runs the
# fleet configuration (the test runs both binaries itself, on free ports).
packages=(cmake make g++ pkg-config libcjson-dev libgtest-dev bubblewrap psmisc tar gzip binutils file groff-base
          busybox util-linux mount libsystemd-dev python3-prometheus-client lua5.1 prometheus
          prometheus-node-exporter "$@")

apt_install "${packages[@]}"
