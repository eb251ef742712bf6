#!/bin/sh
# SPDX-License-Identifier: MIT
# The alert rules as a fleet's Prometheus loads them: promtool (Debian's
# prometheus package, installed by scripts/setup.sh) checks
# packaging/prometheus/kestal-alerts.yml and runs its unit tests,
# tests/packaging/kestal-alerts.test.yml: each alert fires at the expected
# evaluation, with the expected labels and annotations, and the near misses
# do not.
# Usage: check-alerts.sh SOURCE_DIR
set -eu
src=$1
if ! command -v promtool >/dev/null; then
  echo "check-alerts: no promtool (scripts/setup.sh installs Debian's prometheus package)" >&2
  exit 1
fi
promtool check rules "$src/packaging/prometheus/kestal-alerts.yml"
promtool test rules "$src/tests/packaging/kestal-alerts.test.yml"
