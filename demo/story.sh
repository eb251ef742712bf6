#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo's story, run inside its sandbox (demo/run-demo.sh), where the
# supervisor lies where the package installs it: /usr/lib/kestal, and
# kestal-status in /usr/bin. Starts the supervisor, passes on its messages (and
# the demo engine's) as they come, and announces each step when the message
# before it has come, so that the announcement always stands before what it
# announces. Ends with status 0 once the whole story has been seen, 1 when a
# step did not come in time.
set -uo pipefail
export PATH=/usr/bin:/bin

supervisor=/usr/lib/kestal/kestal-supervisor
program=kestal-dpi-inner
# Each step must be over within this many seconds of the one before.
step_budget=30

say() { echo "[demo] $*"; }

# Shows kestal-status as an operator types it, then its output, indented, and
# what its exit status means.
show_status() {
  say "\$ kestal-status"
  local out rc meaning
  out=$(kestal-status 2>&1)
  rc=$?
  printf '%s\n' "$out" | sed 's/^/    /'
  case $rc in
  0) meaning="all up" ;;
  1) meaning="a program is down" ;;
  *) meaning="see kestal-status(1)" ;;
  esac
  say "(exit status $rc: $meaning)"
}

# Shows the first lines of kestal-status -p.
show_prometheus() {
  say "\$ kestal-status -p | head -n $1"
  kestal-status -p | head -n "$1" | sed 's/^/    /'
}

# Waits until kestal-status reports TEXT (the state file follows the message
# by a moment).
wait_for_status() {
  local tries out
  for tries in $(seq 1 30); do
    out=$(kestal-status 2>/dev/null)
    [[ $out == *"$1"* ]] && return 0
    sleep 0.1
  done
  return 1
}

say "The supervisor runs from $supervisor, as installed, with config:"
sed 's/^/    /' /usr/lib/kestal/config
say "The demo engine is $program; it pings its watchdog (3 s) while it works."
say "1. The engine works 2 s and exits 0: the supervisor restarts it 10 s later."

exec 3< <(exec "$supervisor" 2>&1)
pid=$!
stop() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  pid=""
}
trap stop EXIT

step=1
while :; do
  if ! IFS= read -r -t "$step_budget" -u 3 line; then
    say "step $step did not happen within $step_budget s: the story stops here"
    exit 1
  fi
  printf '%s\n' "$line"
  case "$step:$line" in
  "1:Will restart normal prog after 10 secs")
    step=2
    say "2. Restarted, the engine drops an update and exits 130: unpacked into /data/, next pass in plugin mode."
    ;;
  "2:"*"started as /data//$program "*)
    step=3
    say "3. The update's engine crashes at every start: plugin_fallback (failures 2) brings back normal mode at the 2nd crash."
    ;;
  "3:plugin failed 2 times, then clean bootchk, and try again")
    step=4
    say "4. Back in normal mode, the engine hangs after 2 s: its watchdog (3 s) misses, SIGABRT, restart after 10 s."
    ;;
  "4:Will restart normal prog after 10 secs")
    step=5
    say "5. What an operator sees: kestal-status during that restart delay, then once all is up, and kestal-status -p."
    wait_for_status "restart due" || say "kestal-status shows no restart due"
    show_status
    ;;
  "5:"*"restarted after the watchdog's SIGABRT"*)
    sleep 1.5  # a ping or two
    show_status
    show_prometheus 12
    break
    ;;
  esac
done

say "Stopping the supervisor (SIGTERM); its engine gets SIGTERM too."
stop
while IFS= read -r -t 5 -u 3 line; do printf '%s\n' "$line"; done
say "The run file /tmp/.uci/kestal-supervisor.run, one line per ending:"
sed 's/^/    /' /tmp/.uci/kestal-supervisor.run
if [ -e /data/.bootchk ]; then
  say "The boot-check record /data//.bootchk: $(cat /data/.bootchk)"
else
  say "No boot-check record left: the next boot is a normal one."
fi
say "The story is over: a restart, an update, a bad update's fallback, a hung engine's watchdog."
