#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one build step quietly: its output goes to LOG, and the screen gets one
# line, "NAME ok (N s)". When it fails, the screen gets the log's last 30
# lines and "NAME FAILED", and the step's status is returned. With V=1 the
# command and its output are shown as they come (and still written to LOG).
#
#   scripts/step.sh NAME LOG COMMAND [ARG...]
set -uo pipefail

[ $# -ge 3 ] || { echo "usage: step.sh NAME LOG COMMAND [ARG...]" >&2; exit 2; }
name=$1 log=$2
shift 2
mkdir -p "$(dirname "$log")"
started=$SECONDS
if [ "${V:-0}" = 1 ]; then
  echo "$name: $*"
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
else
  "$@" >"$log" 2>&1 </dev/null
  rc=$?
fi
if [ "$rc" -eq 0 ]; then
  echo "$name ok ($((SECONDS - started)) s)"
  exit 0
fi
[ "${V:-0}" = 1 ] || tail -n 30 "$log" >&2
echo "$name FAILED (status $rc); its output is in $log" >&2
exit "$rc"
