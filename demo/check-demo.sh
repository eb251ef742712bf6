#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A check of `make demo` (ctest demo.story): runs the demo on the build tree's
# binaries, in its own run directory, and checks that the whole story was
# told in order: each step announced before its messages, kestal-status
# during the restart delay and at the end. Status 77 (skipped) when
# bubblewrap cannot make a sandbox here.
#
#   demo/check-demo.sh BUILD
set -uo pipefail

build=${1:?usage: check-demo.sh BUILD}
root=$(cd "$(dirname "$0")/.." && pwd)
run="$build/demo-check-run"

if ! bwrap --ro-bind / / --unshare-pid true 2>/dev/null; then
  echo "bubblewrap cannot make a sandbox here: demo not checked"
  exit 77
fi

out=$(bash "$root/demo/run-demo.sh" "$build" "$run" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" -ne 0 ]; then
  echo "check-demo: the demo ended with status $rc"
  exit 1
fi

# What must come, in this order (each a fixed text within one line).
expected=(
  "[demo] 1. "
  "Will restart normal prog after 10 secs"
  "[demo] 2. "
  "started as /data//kestal-dpi-inner -r 130 -T /tmp/.uci/ -D /data/ -O lumaris_odm"
  "[demo] 3. "
  "plugin failed 2 times, then clean bootchk, and try again"
  "[demo] 4. "
  "started as kestal-dpi-inner -r 129"
  "kestal-dpi-inner missed its watchdog (3 secs), send SIGABRT"
  "[demo] 5. "
  "kestal-supervisor: running, pid"
  "killed by signal(6), restart due in "
  "(exit status 1: a program is down)"
  "started as kestal-dpi-inner -r 6"
  "kestal-dpi-inner: up, pid"
  "(exit status 0: all up)"
  "kestal_supervisor_up{supervisor=\"kestal-supervisor\"} 1"
  "kestal-dpi-inner killed by signal(4)"
  "kestal-dpi-inner killed by signal(4)"
  "kestal-dpi-inner killed by signal(6)"
  "No boot-check record left"
)
next=0
while IFS= read -r line && [ "$next" -lt "${#expected[@]}" ]; do
  [[ $line == *"${expected[next]}"* ]] && next=$((next + 1))
done <<<"$out"
if [ "$next" -lt "${#expected[@]}" ]; then
  echo "check-demo: missing, or out of order: ${expected[next]}"
  exit 1
fi
rm -rf "$run"
echo "check-demo: the whole story was told"
