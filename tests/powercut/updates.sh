# SPDX-License-Identifier: MIT
# shellcheck shell=dash disable=SC2154  # fs is the caller's
# Sourced by the power-cut VMs' /init scripts (busybox sh), which set fs to
# the file system under test.
#
#   fail MESSAGE...                 "PCERR FS MESSAGE" and "PCDONE" on the
#                                   console, and the machine off
#   run_updates SECONDS [PRELOAD]   the real supervisor, in /opt/kestal, takes
#                                   the engine's updates (engine.sh): waits up
#                                   to SECONDS for them, then stops it; with
#                                   PRELOAD, a library preloaded into it
#   report_paths                    from /tmp/pc-results (check.sh): a "PCV"
#                                   line per violation (the first 40), then
#                                   "PCR FS PATH STATES VIOLATIONS" per path

fail() {
  echo "PCERR $fs $*"
  echo "PCDONE"
  vm_guest_poweroff
}

run_updates() {
  cd /opt/kestal || fail "no /opt/kestal"
  if [ -n "${2:-}" ]; then
    LD_PRELOAD=$2 ./kestal-supervisor >/tmp/supervisor.out 2>&1 &
  else
    ./kestal-supervisor >/tmp/supervisor.out 2>&1 &
  fi
  supervisor=$!
  waited=0
  while [ ! -f /tmp/pc-engine-done ] && [ $waited -lt "$1" ]; do
    sleep 1
    waited=$((waited + 1))
  done
  [ -f /tmp/pc-engine-done ] || { cat /tmp/supervisor.out; fail "the engine did not finish its updates"; }
  [ -f /tmp/pc-engine-error ] && { cat /tmp/pc-engine-error /tmp/supervisor.out; fail "engine: $(cat /tmp/pc-engine-error)"; }
  kill "$supervisor"
  wait "$supervisor" 2>/dev/null
  cd /
}

report_paths() {
  grep ' bad:' /tmp/pc-results | head -n 40 | sed "s/^/PCV $fs /"
  for path in 130 131 132 129; do
    echo "PCR $fs $path $(grep -c "^p$path " /tmp/pc-results) $(grep -c "^p$path [0-9]* [^ ]* bad:" /tmp/pc-results)"
  done
}
