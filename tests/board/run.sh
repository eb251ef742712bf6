# SPDX-License-Identifier: MIT
# Scenario runner of the board (busybox sh, run by /init as root on the
# emulated Malta board, with real time and the kernel's own view of processes).
#
# Every scenario runs against /board/sup-static and /board/sup-dynamic (the
# uClibc-ng builds) and, where the image has it, /board/sup-musl (the static
# musl build, OpenWrt's C library), each supervisor in a program directory of its own
# under /sc/ and under a name of its own: the run file is
# /tmp/.uci/<name>.run, and the supervised programs (copies of the end-to-end
# suite's fake program, which logs to /tmp/fake/) bear names that no other
# scenario uses, so killall by name stays inside its scenario. /data/ is one
# for all: every boot pass of every supervisor reads the boot-check record
# there, and a failed boot removes it. So the scenarios run in parallel up to
# the start of their last boot pass (each says so with a marker), and only
# then do the ones that plant a record run, one after the other.
#
# Lines on the console, read by scripts/vm/board.sh:
#   board: result NAME pass|fail      one per scenario and variant
#   board: FAIL NAME: WHAT            each failed check
#   board: figure NAME: WHAT          measured figures
#   board: done passed N failed M seconds S

PROBE=/board/board_probe
R=/tmp/results
mkdir -p /tmp/fake /tmp/.uci /sc "$R"
chmod 0755 /tmp/.uci

# --- helpers -------------------------------------------------------------------
# Each scenario runs in its own subshell with SC set to NAME-VARIANT.
fail() { echo "board: FAIL $SC: $*"; echo "$*" >>"$R/$SC.fail"; }
check() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  "$@" || fail "$what"
}
figure() { echo "board: figure $SC: $*"; }
# The scenario's supervisor has begun its last boot pass.
passes_done() { : >"$R/$SC.passes"; }
finish() {
  passes_done
  if [ -f "$R/$SC.fail" ]; then echo "board: result $SC fail"; else echo "board: result $SC pass"; fi
  : >"$R/$SC.done"
}

# setup SHORT VARIANT PROG...: a program directory /sc/SHORT-VARIANT with the
# supervisor as sup-SHORT-V and the programs f-PROG-V in its config.
setup() {
  local short=$1 variant=$2 v
  shift 2
  v=${variant%"${variant#?}"}   # s, d or m
  SC=$short-$variant
  DIR=/sc/$short-$v
  SUP=sup-$short-$v
  mkdir -p "$DIR"
  cp "/board/sup-$variant" "$DIR/$SUP"
  local entries="" p
  for p in "$@"; do
    cp /board/fake_prog "$DIR/f-$p-$v"
    entries="$entries${entries:+,}{\"base\":\"f-$p-$v\"}"
  done
  echo "{\"__watch\":{\"processes\":[$entries]}}" >"$DIR/config"
  RUN=/tmp/.uci/$SUP.run
  V=$v
}

# start: the supervisor in the background, its output in $DIR/out; SUP_PID.
start_sup() {
  (cd / && exec "$DIR/$SUP" >"$DIR/out" 2>&1) &
  SUP_PID=$!
}

waitfor() { "$PROBE" waitfor "$@"; }   # PATH MS [TEXT]
# A socket at PATH within about N seconds (waitfor opens what it waits for).
is_socket_within() {  # PATH N
  local i=0
  while [ ! -S "$1" ]; do
    i=$((i + 1)); [ "$i" -gt "$2" ] && return 1
    sleep 1
  done
}
line() { sed -n "${2}p" "$1"; }        # FILE N
# Field N (from 1) of start line M of program P's log: pid is 2, fds 3, then argv.
start_field() { line "/tmp/fake/$1.log" "$2" | grep '^start' | sed -n "1p" | cut -f "$3"; }
start_args() { line "/tmp/fake/$1.log" "$2" | cut -f 4- | tr '\t' ' '; }
start_pid() { grep '^start' "/tmp/fake/$1.log" | sed -n "${2}p" | cut -f 2; }

# The kernel's view of a child: descriptors 0, 1, 2 only, SIGPIPE not ignored.
check_child_view() {  # PID
  local pid=$1 fds ign
  fds=$(ls /proc/"$pid"/fd 2>/dev/null | sort -n | tr '\n' ' ')
  [ "$fds" = "0 1 2 " ] || fail "child $pid has descriptors '$fds', not '0 1 2'"
  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/"$pid"/status)
  # SIGPIPE is 13: bit 12 of the mask, the 4th hex digit from the right has value 0x1000.
  [ -n "$ign" ] || { fail "no SigIgn for $pid"; return; }
  if [ $(( 0x$ign & 0x1000 )) -ne 0 ]; then fail "child $pid ignores SIGPIPE (SigIgn $ign)"; fi
}

# asctime's layout, as the run file's exit lines begin with it.
STAMP='[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]'
# The exit line's time stamp lies between FROM and TO (epoch seconds).
check_stamp() {  # LINE FROM TO
  local stamp at
  stamp=${1%%: *}
  at=$(date -u -D '%a %b %e %H:%M:%S %Y' -d "$stamp" +%s 2>/dev/null)
  if [ -z "$at" ] || [ "$at" -lt "$2" ] || [ "$at" -gt "$3" ]; then
    fail "time stamp '$stamp' ($at) not within $2..$3"
  fi
}

memory_figure() {  # PID
  local rss pc pd anon file shmem
  rss=$(sed -n 's/^VmRSS:[[:space:]]*//p' /proc/"$1"/status)
  anon=$(sed -n 's/^RssAnon:[[:space:]]*//p' /proc/"$1"/status)
  file=$(sed -n 's/^RssFile:[[:space:]]*//p' /proc/"$1"/status)
  shmem=$(sed -n 's/^RssShmem:[[:space:]]*//p' /proc/"$1"/status)
  pc=$(awk '/^Private_Clean:/ {s += $2} END {print s}' /proc/"$1"/smaps)
  pd=$(awk '/^Private_Dirty:/ {s += $2} END {print s}' /proc/"$1"/smaps)
  # The initramfs is a tmpfs: the binary's and libraries' mapped pages count
  # as shared memory (RssShmem) and as dirty, beside the heap and stack (RssAnon).
  figure "memory of the supervisor: VmRSS $rss (RssAnon $anon, RssShmem $shmem, RssFile $file), Private_Clean $pc kB, Private_Dirty $pd kB"
}

stop_sup() { kill -9 "$SUP_PID" 2>/dev/null; wait "$SUP_PID" 2>/dev/null; }

# --- scenarios ------------------------------------------------------------------

# Start-up, the run file's lines and time stamps, a restart 10 s after an exit
# with "-r CODE", and what the restarted child sees.
sc_restart() {
  setup rs "$1" rs
  printf 'exit 7\nblock\n' >/tmp/fake/f-rs-$V.plan
  local from to d
  from=$(date +%s)
  start_sup
  waitfor /tmp/fake/f-rs-$V.start1 20000 && passes_done
  waitfor /tmp/fake/f-rs-$V.start2 30000 || { fail "no restart within 30 s"; stop_sup; finish; return; }
  to=$(date +%s)
  d=$(( $("$PROBE" mtime /tmp/fake/f-rs-$V.start2) - $("$PROBE" mtime /tmp/fake/f-rs-$V.start1) ))
  figure "restart after an exit: $d ms"
  [ "$d" -ge 10000 ] && [ "$d" -le 15000 ] || fail "restart came $d ms after the start, not 10 s"
  check "run file's first line is not the program directory" [ "$(line "$RUN" 1)" = "$DIR" ]
  local exit_line
  exit_line=$(line "$RUN" 2)
  echo "$exit_line" | grep -qx "$STAMP: f-rs-$V exited normally with code(7)" ||
    fail "exit line '$exit_line'"
  check_stamp "$exit_line" "$from" "$to"
  check "first start's arguments: $(start_args f-rs-$V 1)" [ "$(start_args f-rs-$V 1)" = "f-rs-$V" ]
  check "restart's arguments: $(start_args f-rs-$V 2)" [ "$(start_args f-rs-$V 2)" = "f-rs-$V -r 7" ]
  check "no 'Will restart normal prog after 10 secs'" grep -q '^Will restart normal prog after 10 secs$' "$DIR/out"
  check_child_view "$(start_pid f-rs-$V 2)"
  [ -e /proc/"$SUP_PID"/fd/3 ] && figure "the supervisor holds descriptor 3 ($(readlink /proc/"$SUP_PID"/fd/3)); its children do not"
  memory_figure "$SUP_PID"
  stop_sup
  finish
}

# One step of the SIGSEGV back-off: 60 s, with "-r 11".
sc_segv() {
  setup sg "$1" sg
  printf 'signal 11\nblock\n' >/tmp/fake/f-sg-$V.plan
  start_sup
  waitfor /tmp/fake/f-sg-$V.start1 20000 && passes_done
  waitfor /tmp/fake/f-sg-$V.start2 120000 || { fail "no restart within 120 s"; stop_sup; finish; return; }
  local d
  d=$(( $("$PROBE" mtime /tmp/fake/f-sg-$V.start2) - $("$PROBE" mtime /tmp/fake/f-sg-$V.start1) ))
  figure "restart after a SIGSEGV: $d ms"
  [ "$d" -ge 60000 ] && [ "$d" -le 70000 ] || fail "restart came $d ms after the start, not 60 s"
  line "$RUN" 2 | grep -qx "$STAMP: f-sg-$V killed by signal(11)" || fail "exit line '$(line "$RUN" 2)'"
  check "restart's arguments: $(start_args f-sg-$V 2)" [ "$(start_args f-sg-$V 2)" = "f-sg-$V -r 11" ]
  check "no 'Will restart segv prog after 60 secs'" grep -q '^Will restart segv prog after 60 secs$' "$DIR/out"
  stop_sup
  finish
}

# Exit 160: a new pass; busybox killall finds by name both a stale instance
# started before the supervisor and the running one of the previous pass.
sc_exit160() {
  setup ex "$1" ea eb
  printf 'block\nblock\nblock\n' >/tmp/fake/f-eb-$V.plan   # start 1 is the stale one
  printf "waitfor /tmp/fake/f-eb-$V.start2 exit 160\nblock\n" >/tmp/fake/f-ea-$V.plan
  mkdir -p "$DIR/stale"
  cp /board/fake_prog "$DIR/stale/f-eb-$V"
  "$DIR/stale/f-eb-$V" </dev/null >/dev/null 2>&1 &
  local stale=$! status
  waitfor /tmp/fake/f-eb-$V.start1 10000 || fail "the stale instance did not start"
  start_sup
  if ! waitfor /tmp/fake/f-eb-$V.start3 30000 || ! waitfor /tmp/fake/f-ea-$V.start2 10000; then
    fail "no second pass within 30 s"; kill -9 "$stale"; stop_sup; finish; return
  fi
  passes_done
  wait "$stale"; status=$?
  check "the stale instance ended with status $status, not by SIGKILL (137)" [ "$status" = 137 ]
  local killed
  killed=$(start_pid f-eb-$V 2)
  check "the first pass's f-eb-$V ($killed) still runs" \
    [ ! -d /proc/"$killed" -o "$(cut -d' ' -f3 /proc/"$killed"/stat 2>/dev/null)" = Z ]
  grep -q "^term	$killed\$" /tmp/fake/f-eb-$V.log && fail "f-eb-$V got SIGTERM, not SIGKILL"
  line "$RUN" 2 | grep -qx "$STAMP: f-ea-$V exited normally with code(160)" || fail "exit line '$(line "$RUN" 2)'"
  check "second pass: $(start_args f-ea-$V 2)" [ "$(start_args f-ea-$V 2)" = "f-ea-$V -r 160" ]
  check "second pass: $(start_args f-eb-$V 3)" [ "$(start_args f-eb-$V 3)" = "f-eb-$V -r 160" ]
  waitfor "$DIR/out" 5000 "No such pid($killed) for reexec" || fail "no 'No such pid($killed) for reexec'"
  stop_sup
  finish
}

# Exit 130 with a real package unpacked by busybox tar into /data/ (ext4 on
# the virtio disk), plugin mode with the plugin arguments, then exit 129 in
# plugin mode and the fall-back to normal mode.
sc_update() {
  setup up "$1" up
  cp /board/m01_load "$DIR/m01_load"
  mkdir -p /tmp/pkg-$V
  cp /board/fake_prog /tmp/pkg-$V/f-up-$V
  tar -czf /tmp/fake/pkg-$V.tgz -C /tmp/pkg-$V f-up-$V
  printf "drop /tmp/fake/pkg-$V.tgz /tmp/.uci/ttupgrade.tgz exit 130\ndrop /data/.bootchk /tmp/fake/bootchk-$V exit 129\nblock\n" \
    >/tmp/fake/f-up-$V.plan
  rm -f /data/.bootchk
  start_sup
  waitfor /tmp/fake/f-up-$V.start3 30000 || { fail "no third pass within 30 s"; stop_sup; finish; return; }
  check "/data/ is not ext4" grep -q ' /data ext4 ' /proc/mounts
  check "unpacked program missing under /data/" [ -x /data/f-up-$V ]
  check "unpacked program differs" cmp -s /data/f-up-$V /board/fake_prog
  check "record in plugin mode: $(cat /tmp/fake/bootchk-$V 2>/dev/null)" \
    [ "$(cat /tmp/fake/bootchk-$V 2>/dev/null)" = '{"version":"4.9.08.2","plugindata":1}' ]
  check "plugin pass: $(start_args f-up-$V 2)" \
    [ "$(start_args f-up-$V 2)" = "/data//f-up-$V -r 130 -T /tmp/.uci/ -D /data/ -O lumaris_odm" ]
  check "normal pass after 129: $(start_args f-up-$V 3)" [ "$(start_args f-up-$V 3)" = "f-up-$V -r 129" ]
  check "record still there" [ ! -e /data/.bootchk ]
  check "package still there" [ ! -e /tmp/.uci/ttupgrade.tgz ]
  check "no 'failed boot, then clean bootchk, and try again'" \
    grep -q '^failed boot, then clean bootchk, and try again$' "$DIR/out"
  line "$RUN" 2 | grep -qx "$STAMP: f-up-$V exited normally with code(130)" || fail "exit line '$(line "$RUN" 2)'"
  line "$RUN" 3 | grep -qx "$STAMP: f-up-$V exited normally with code(129)" || fail "exit line '$(line "$RUN" 3)'"
  stop_sup
  finish
}

# The opt-in fallback from a plugin boot: an engine that exits 1 at once, with
# failures 2 and healthy_after 5, is restarted once after 10 s in plugin mode,
# then the record is removed and the next pass runs in normal mode at once.
sc_fallback() {
  setup fb "$1" fb
  echo "{\"__watch\":{\"processes\":[{\"base\":\"f-fb-$V\"}],\"plugin_fallback\":{\"failures\":2,\"healthy_after\":5}}}" \
    >"$DIR/config"
  cp /board/fake_prog /data/f-fb-$V
  printf 'exit 1\nexit 1\nblock\n' >/tmp/fake/f-fb-$V.plan
  printf '{"version":"4.9.08.2","plugindata":1}' >/data/.bootchk
  start_sup
  waitfor /tmp/fake/f-fb-$V.start3 40000 || { fail "no normal pass within 40 s"; stop_sup; finish; return; }
  local d1 d2
  d1=$(( $("$PROBE" mtime /tmp/fake/f-fb-$V.start2) - $("$PROBE" mtime /tmp/fake/f-fb-$V.start1) ))
  d2=$(( $("$PROBE" mtime /tmp/fake/f-fb-$V.start3) - $("$PROBE" mtime /tmp/fake/f-fb-$V.start2) ))
  figure "plugin fallback: restart after $d1 ms, normal pass $d2 ms after the second failed run's start"
  [ "$d1" -ge 10000 ] && [ "$d1" -le 15000 ] || fail "plugin restart came $d1 ms after the start, not 10 s"
  [ "$d2" -le 3000 ] || fail "the normal pass came $d2 ms after the second start: a delay was slept"
  check "first plugin start: $(start_args f-fb-$V 1)" \
    [ "$(start_args f-fb-$V 1)" = "/data//f-fb-$V -T /tmp/.uci/ -D /data/ -O lumaris_odm" ]
  check "second plugin start: $(start_args f-fb-$V 2)" \
    [ "$(start_args f-fb-$V 2)" = "/data//f-fb-$V -r 1 -T /tmp/.uci/ -D /data/ -O lumaris_odm" ]
  check "normal pass after the fallback: $(start_args f-fb-$V 3)" [ "$(start_args f-fb-$V 3)" = "f-fb-$V -r 129" ]
  check "record still there" [ ! -e /data/.bootchk ]
  check "output: $(cat "$DIR/out")" [ "$(cat "$DIR/out")" = "$(printf 'Will restart normal prog after 10 secs\nplugin failed 2 times, then clean bootchk, and try again')" ]
  line "$RUN" 2 | grep -qx "$STAMP: f-fb-$V exited normally with code(1)" || fail "exit line '$(line "$RUN" 2)'"
  line "$RUN" 3 | grep -qx "$STAMP: f-fb-$V exited normally with code(1)" || fail "exit line '$(line "$RUN" 3)'"
  stop_sup
  rm -f /data/f-fb-$V
  finish
}

# The engine without root: its own user (a number, which needs no entry),
# net_admin and net_raw only, no_new_privs and the watchdog. As that user it
# drops a package and asks for 130 (unpacked into /data/ from the checked
# descriptor: the package is the engine's, not root's), then in plugin mode
# for 131, then pings and hangs. The kernel shows each start's ids and
# capabilities; the run directory is shared with the engine's group, its
# sticky bit keeping the supervisor's files the supervisor's.
PV_UID=4100
sc_privileged() {
  setup pv "$1" pv
  echo "{\"__watch\":{\"processes\":[{\"base\":\"f-pv-$V\",\"user\":$PV_UID,\"capabilities\":[\"net_admin\",\"net_raw\"],\"no_new_privs\":true,\"watchdog\":3}]}}" \
    >"$DIR/config"
  cp /board/m01_load "$DIR/m01_load"
  chmod 1777 /tmp/fake
  mkdir -p /tmp/pkg-pv-$V
  cp /board/fake_prog /tmp/pkg-pv-$V/f-pv-$V
  tar -czf /tmp/fake/pkg-pv-$V.tgz -C /tmp/pkg-pv-$V f-pv-$V
  echo "signature of $V" >/tmp/fake/sig-pv-$V
  chmod 0644 /tmp/fake/pkg-pv-$V.tgz /tmp/fake/sig-pv-$V
  printf "drop /tmp/fake/pkg-pv-$V.tgz /tmp/.uci/ttupgrade.tgz exit 130\ndrop /tmp/fake/sig-pv-$V /tmp/.uci/ttupgrade.tgz exit 131\nping 500 sleepms 2000 noping block\nblock\n" \
    >/tmp/fake/f-pv-$V.plan
  rm -f /data/.bootchk /data/init.bin
  start_sup
  local missed="f-pv-$V missed its watchdog (3 secs), send SIGABRT" pid set st=/tmp/fake/pv-status-$V
  waitfor /tmp/fake/f-pv-$V.start3 30000 || { fail "no third start within 30 s: $(cat "$DIR/out")"; stop_sup; finish; return; }
  # The third run pings for 2 s: what the kernel shows of it, meanwhile.
  pid=$(start_pid f-pv-$V 3)
  cat /proc/"$pid"/status >"$st" 2>/dev/null || fail "no /proc/$pid/status"
  grep -q "^Uid:[[:space:]]*$PV_UID[[:space:]]*$PV_UID[[:space:]]*$PV_UID[[:space:]]*$PV_UID\$" "$st" ||
    fail "the engine's $(grep '^Uid:' "$st")"
  for set in CapInh CapPrm CapEff CapAmb CapBnd; do
    grep -q "^$set:[[:space:]]*0000000000003000\$" "$st" || fail "the engine's $(grep "^$set:" "$st")"
  done
  grep -q '^NoNewPrivs:[[:space:]]*1$' "$st" || fail "the engine's $(grep '^NoNewPrivs:' "$st")"
  waitfor "$DIR/out" 20000 "$missed" || { fail "no SIGABRT within 20 s: $(cat "$DIR/out")"; stop_sup; finish; return; }
  check "unpacked program missing under /data/" cmp -s /data/f-pv-$V /board/fake_prog
  check "131's file: $(cat /data/init.bin 2>/dev/null)" [ "$(cat /data/init.bin 2>/dev/null)" = "signature of $V" ]
  check "record: $(cat /data/.bootchk 2>/dev/null)" \
    [ "$(cat /data/.bootchk 2>/dev/null)" = '{"version":"4.9.08.2","plugindata":1,"luadata":1}' ]
  check "plugin pass: $(start_args f-pv-$V 2)" \
    [ "$(start_args f-pv-$V 2)" = "/data//f-pv-$V -r 130 -T /tmp/.uci/ -D /data/ -O lumaris_odm" ]
  check "package still there" [ ! -e /tmp/.uci/ttupgrade.tgz ]
  check "run directory not shared with the engine's group: $(ls -ld /tmp/.uci)" sh -c "ls -ldn /tmp/.uci | grep -q '^drwxrwx--T .* 0 *$PV_UID '"
  check "run file not root's: $(ls -l "$RUN")" sh -c "ls -ln '$RUN' | grep -q '^-rw-r--r-- .* 0 *0 '"
  check "the record not root's: $(ls -l /data/.bootchk)" sh -c "ls -ln /data/.bootchk | grep -q '^-rw-r--r-- .* 0 *0 '"
  line "$RUN" 2 | grep -qx "$STAMP: f-pv-$V exited normally with code(130)" || fail "exit line '$(line "$RUN" 2)'"
  line "$RUN" 3 | grep -qx "$STAMP: f-pv-$V exited normally with code(131)" || fail "exit line '$(line "$RUN" 3)'"
  check "a refusal or a failed start: $(cat "$DIR/out")" sh -c "! grep -q 'refused\|failed' '$DIR/out'"
  stop_sup
  rm -f /data/.bootchk /data/init.bin /data/f-pv-$V
  # The next scenarios find the run directory as the board's start made it.
  chgrp 0 /tmp/.uci && chmod 0755 /tmp/.uci
  finish
}

# The watchdog in real time: a program that pings every 0.5 s for 2 s, then
# hangs; with "watchdog": 3 it gets SIGABRT 3 s after its last ping and runs
# again 10 s later with "-r 6".
sc_watchdog() {
  setup wd "$1" wd
  echo "{\"__watch\":{\"processes\":[{\"base\":\"f-wd-$V\",\"watchdog\":3}]}}" >"$DIR/config"
  printf "ping 500 sleepms 2000 noping touch /tmp/fake/wd-hung-$V\nping 500\n" >/tmp/fake/f-wd-$V.plan
  start_sup
  waitfor /tmp/fake/f-wd-$V.start1 20000 && passes_done
  local missed="f-wd-$V missed its watchdog (3 secs), send SIGABRT" hung aborted d_abort d_back
  waitfor "$DIR/out" 20000 "$missed" || { fail "no SIGABRT within 20 s: $(cat "$DIR/out")"; stop_sup; finish; return; }
  aborted=$("$PROBE" now)
  waitfor /tmp/fake/f-wd-$V.start2 30000 || { fail "no restart within 30 s"; stop_sup; finish; return; }
  hung=$("$PROBE" mtime /tmp/fake/wd-hung-$V)
  d_abort=$(( aborted - hung ))
  d_back=$(( $("$PROBE" mtime /tmp/fake/f-wd-$V.start2) - hung ))
  figure "watchdog 3 s: SIGABRT $d_abort ms after the pings stopped (the last ping up to 500 ms before), running again after $d_back ms"
  [ "$d_abort" -ge 2500 ] && [ "$d_abort" -le 4500 ] || fail "SIGABRT came $d_abort ms after the pings stopped, not 3 s"
  [ "$d_back" -ge 12500 ] && [ "$d_back" -le 18000 ] || fail "running again $d_back ms after the hang, not 13 s"
  check "the child's environment: $(cat /tmp/fake/f-wd-$V.env.$(start_pid f-wd-$V 1))" \
    [ "$(cat /tmp/fake/f-wd-$V.env.$(start_pid f-wd-$V 1))" = "$(printf 'NOTIFY_SOCKET=/tmp/.uci/%s.notify\nWATCHDOG_USEC=3000000\nWATCHDOG_PID=%s' "$SUP" "$(start_pid f-wd-$V 1)")" ]
  check "the socket /tmp/.uci/$SUP.notify" [ -S /tmp/.uci/$SUP.notify ]
  line "$RUN" 2 | grep -qx "$STAMP: f-wd-$V killed by signal(6)" || fail "exit line '$(line "$RUN" 2)'"
  check "restart's arguments: $(start_args f-wd-$V 2)" [ "$(start_args f-wd-$V 2)" = "f-wd-$V -r 6" ]
  check "output: $(cat "$DIR/out")" [ "$(cat "$DIR/out")" = "$(printf '%s\nWill restart normal prog after 10 secs' "$missed")" ]
  stop_sup
  finish
}

# Independent restarts: f-na dies of SIGSEGV (a 60 s back-off), f-nb exits 1
# two seconds later; f-nb's exit line is written at once and it runs again
# 10 s after its own ending, while f-na still waits.
sc_neighbour() {
  setup nb "$1" na nb
  echo "{\"__watch\":{\"processes\":[{\"base\":\"f-na-$V\"},{\"base\":\"f-nb-$V\"}],\"independent_restarts\":true}}" >"$DIR/config"
  printf 'signal 11\nblock\n' >/tmp/fake/f-na-$V.plan
  printf 'sleepms 2000 touch /tmp/fake/nb-ends-%s exit 1\nblock\n' "$V" >/tmp/fake/f-nb-$V.plan
  start_sup
  waitfor /tmp/fake/f-nb-$V.start1 20000 && passes_done
  waitfor /tmp/fake/f-nb-$V.start2 30000 || { fail "f-nb not restarted within 30 s: $(cat "$DIR/out")"; stop_sup; finish; return; }
  local ended d
  ended=$("$PROBE" mtime /tmp/fake/nb-ends-$V)
  d=$(( $("$PROBE" mtime /tmp/fake/f-nb-$V.start2) - ended ))
  figure "independent restarts: f-nb running again $d ms after its ending, during f-na's 60 s back-off"
  [ "$d" -ge 10000 ] && [ "$d" -le 12500 ] || fail "f-nb ran again $d ms after its ending, not 10 s"
  check "f-na restarted before its 60 s back-off" [ ! -e /tmp/fake/f-na-$V.start2 ]
  line "$RUN" 3 | grep -qx "$STAMP: f-nb-$V exited normally with code(1)" || fail "exit line '$(line "$RUN" 3)'"
  check "restart's arguments: $(start_args f-nb-$V 2)" [ "$(start_args f-nb-$V 2)" = "f-nb-$V -r 1" ]
  stop_sup
  finish
}

# A reader of standard output that holds a full FIFO and never reads: f-sq's
# two restarts come 10 s after its exits, f-sl's exit 3 s into its run is
# logged and restarted, and the programs get descriptor 1 blocking. Once the
# reader reads, the count of the three restart lines lost comes first.
sc_stuck_reader() {
  setup sr "$1" sq sl
  local fifo=/tmp/fake/sr-$V.fifo got=/tmp/fake/sr-$V.got go=/tmp/fake/sr-go-$V reader d
  printf 'exit 1\nexit 1\nwaitfor %s exit 5\nblock\n' "$go" >/tmp/fake/f-sq-$V.plan
  printf 'sleepms 3000 exit 2\nblock\n' >/tmp/fake/f-sl-$V.plan
  mkfifo "$fifo"
  "$PROBE" stuck "$fifo" /tmp/fake/sr-read-$V "$got" &
  reader=$!
  waitfor "$got" 10000 || { fail "the FIFO was not filled"; kill "$reader"; finish; return; }
  (cd / && exec "$DIR/$SUP" >"$fifo" 2>"$DIR/out") &
  SUP_PID=$!
  waitfor /tmp/fake/f-sq-$V.start1 20000 && passes_done
  if ! waitfor /tmp/fake/f-sq-$V.start3 60000 || ! waitfor /tmp/fake/f-sl-$V.start2 20000; then
    fail "supervision stalled: $(cat "$RUN")"; kill "$reader"; stop_sup; finish; return
  fi
  d=$(( $("$PROBE" mtime /tmp/fake/f-sq-$V.start2) - $("$PROBE" mtime /tmp/fake/f-sq-$V.start1) ))
  figure "restart with a stuck reader of stdout: $d ms"
  [ "$d" -ge 10000 ] && [ "$d" -le 15000 ] || fail "restart came $d ms after the start, not 10 s"
  check "exit lines: $(cat "$RUN")" [ "$(grep -c "^$STAMP: f-sq-$V exited normally with code(1)\$" "$RUN")" = 2 ]
  check "f-sl's exit line: $(cat "$RUN")" grep -qx "$STAMP: f-sl-$V exited normally with code(2)" "$RUN"
  check "restart's arguments: $(start_args f-sq-$V 3)" [ "$(start_args f-sq-$V 3)" = "f-sq-$V -r 1" ]
  check "descriptor 1 of f-sq-$V: $(cat /tmp/fake/f-sq-$V.io.$(start_pid f-sq-$V 3))" \
    grep -qx 'stdout_nonblock=0' /tmp/fake/f-sq-$V.io.$(start_pid f-sq-$V 3)
  : >/tmp/fake/sr-read-$V
  # f-sq's ending must find the FIFO read, not still full.
  waitfor "$got.reading" 10000 || fail "the reader did not read on"
  : >"$go"
  local expected
  expected=$(printf '3 messages dropped: standard output was not read\nWill restart normal prog after 10 secs')
  waitfor "$got" 20000 "Will restart normal prog after 10 secs" || fail "nothing read within 20 s"
  check "read: $(cat "$got")" [ "$(cat "$got")" = "$expected" ]
  kill "$reader"
  stop_sup
  finish
}

# Descriptors 0, 1 and 2 closed at start: the supervisor and its child find
# /dev/null there.
sc_closed_fds() {
  setup cf "$1" cf
  (cd / && exec "$DIR/$SUP" <&- >&- 2>&-) &
  SUP_PID=$!
  waitfor /tmp/fake/f-cf-$V.start1 20000 || { fail "no start within 20 s"; stop_sup; finish; return; }
  passes_done
  local fd pid
  pid=$(start_pid f-cf-$V 1)
  for fd in 0 1 2; do
    check "supervisor's descriptor $fd is $(readlink /proc/$SUP_PID/fd/$fd)" [ "$(readlink /proc/$SUP_PID/fd/$fd)" = /dev/null ]
    check "child's descriptor $fd is $(readlink /proc/$pid/fd/$fd)" [ "$(readlink /proc/$pid/fd/$fd)" = /dev/null ]
  done
  check "child's descriptors at start: $(start_field f-cf-$V 1 3)" [ "$(start_field f-cf-$V 1 3)" = 0,1,2 ]
  check "run file's first line" [ "$(line "$RUN" 1)" = "$DIR" ]
  check_child_view "$pid"
  stop_sup
  finish
}

# SIGKILL to the supervisor: each of its three children gets SIGTERM.
sc_sigkill() {
  setup kl "$1" k1 k2 k3
  start_sup
  local p
  for p in k1 k2 k3; do
    waitfor /tmp/fake/f-$p-$V.start1 20000 || fail "f-$p-$V did not start"
  done
  passes_done
  for p in k1 k2 k3; do check_child_view "$(start_pid f-$p-$V 1)"; done
  local t0 last=0 t
  t0=$("$PROBE" now)
  kill -9 "$SUP_PID"
  for p in k1 k2 k3; do
    if waitfor /tmp/fake/f-$p-$V.log 5000 "term	"; then
      t=$("$PROBE" mtime /tmp/fake/f-$p-$V.log)
      [ "$t" -gt "$last" ] && last=$t
    else
      fail "f-$p-$V got no SIGTERM within 5 s"
    fi
  done
  # File times move by clock ticks (4 or 10 ms here), so this may even come out
  # a little below 0.
  [ "$last" -gt 0 ] && figure "SIGTERM to the last child $((last - t0)) ms after the SIGKILL (to a clock tick)"
  wait "$SUP_PID" 2>/dev/null
  finish
}

# A second instance under the same name is refused; the first runs on.
sc_second() {
  setup dp "$1" dp
  start_sup
  waitfor /tmp/fake/f-dp-$V.start1 20000 || { fail "no start within 20 s"; stop_sup; finish; return; }
  passes_done
  mkdir -p "$DIR/other"
  cp "$DIR/$SUP" "$DIR/other/$SUP"
  cp "$DIR/config" "$DIR/other/config"
  local out status
  out=$("$DIR/other/$SUP" 2>&1); status=$?
  check "second instance ended with status $status" [ "$status" = 0 ]
  check "second instance said '$out'" [ "$out" = "$(printf 'already in use for %s\nprocess(%s) already run' "$RUN" "$DIR/other/$SUP")" ]
  check "first instance ended" kill -0 "$SUP_PID"
  check "run file's first line changed" [ "$(line "$RUN" 1)" = "$DIR" ]
  check "the program was started again" [ "$(grep -c '^start' /tmp/fake/f-dp-$V.log)" = 1 ]
  stop_sup
  finish
}

# A step of the wall clock while a restart is pending (NTP setting a board
# without a clock battery): the state file's restart_due is written again
# at once, from the monotonic deadline. Run alone, once every other scenario
# is done (it moves the clock that their time stamps are checked against).
sc_clockstep() {
  setup cs "$1" cs
  echo '{"__watch":{"processes":[{"base":"f-cs-'"$V"'"}],"independent_restarts":true}}' >"$DIR/config"
  printf 'signal 11\nblock\n' >/tmp/fake/f-cs-$V.plan
  local state=/tmp/.uci/$SUP.state step=94608000 before after due now
  start_sup
  waitfor "$state" 20000 '"restart_due"' || { fail "no pending restart in the state file"; stop_sup; finish; return; }
  passes_done
  due() { sed -n 's/.*"restart_due":\([0-9]*\).*/\1/p' "$state"; }
  before=$(due)
  "$PROBE" setclock "$step" || { fail "cannot set the clock"; stop_sup; finish; return; }
  waitfor "$state" 5000 "\"restart_due\":$((before + step))" || waitfor "$state" 1000 "\"restart_due\":$((before + step - 1))" ||
    fail "restart_due $(due) after the clock moved $step s on, not $((before + step))"
  "$PROBE" setclock "-$step"
  now=$(date +%s); after=$(due)
  [ "$after" -gt "$now" ] && [ "$after" -le $((now + 60)) ] || fail "restart_due $after once the clock is back at $now"
  stop_sup
  finish
}

# The run directory emptied under a supervisor whose loop polls (rm -rf
# /tmp/.uci/*, as drops UCI's uncommitted changes): run file, state file and
# notify socket come back at once, the run file locked and with its lines; a
# second instance is refused; the watched program, pinging every 0.5 s with
# "watchdog": 2, is not charged for the pings that the missing socket lost;
# its next ending lands in the restored file. It empties the directory of
# every supervisor, so it runs alone, after all the others.
sc_rundir() {
  setup rd "$1" rd
  echo "{\"__watch\":{\"processes\":[{\"base\":\"f-rd-$V\",\"watchdog\":2}],\"independent_restarts\":true}}" >"$DIR/config"
  printf 'ping 500 waitfor /tmp/fake/rd-go-%s exit 4\nblock\n' "$V" >/tmp/fake/f-rd-$V.plan
  start_sup
  waitfor /tmp/fake/f-rd-$V.start1 20000 || { fail "no start within 20 s"; stop_sup; finish; return; }
  is_socket_within /tmp/.uci/$SUP.notify 5 || fail "no notify socket at the start"
  local t0 back out status ino
  t0=$("$PROBE" now)
  rm -rf /tmp/.uci/*
  if waitfor "$RUN" 5000 "$DIR"; then
    back=$(( $("$PROBE" now) - t0 ))
    figure "run file back $back ms after the rm"
  else
    fail "run file not back within 5 s"
  fi
  check "run file's first line after the rm: $(line "$RUN" 1)" [ "$(line "$RUN" 1)" = "$DIR" ]
  waitfor /tmp/.uci/$SUP.state 5000 || fail "state file not back within 5 s"
  is_socket_within /tmp/.uci/$SUP.notify 5 || fail "notify socket not back within 5 s"
  ino=$(stat -c %i "$RUN")
  grep -q "FLOCK .* $SUP_PID [0-9a-f]*:[0-9a-f]*:$ino " /proc/locks || fail "no lock of $SUP_PID on the restored run file: $(cat /proc/locks)"
  mkdir -p "$DIR/other"
  cp "$DIR/$SUP" "$DIR/other/$SUP"
  cp "$DIR/config" "$DIR/other/config"
  out=$("$DIR/other/$SUP" 2>&1); status=$?
  check "second instance ended with status $status" [ "$status" = 0 ]
  check "second instance said '$out'" [ "$out" = "$(printf 'already in use for %s\nprocess(%s) already run' "$RUN" "$DIR/other/$SUP")" ]
  sleep 5
  check "the pinging program was charged: $(cat "$DIR/out")" [ -z "$(grep 'missed its watchdog' "$DIR/out")" ]
  check "the program was started again" [ "$(grep -c '^start' /tmp/fake/f-rd-$V.log)" = 1 ]
  : >/tmp/fake/rd-go-$V
  waitfor "$RUN" 5000 "f-rd-$V exited normally with code(4)" || fail "no exit line in the restored run file"
  line "$RUN" 2 | grep -qx "$STAMP: f-rd-$V exited normally with code(4)" || fail "exit line '$(line "$RUN" 2)'"
  check "output: $(cat "$DIR/out")" [ "$(cat "$DIR/out")" = "Will restart normal prog after 10 secs" ]
  stop_sup
  finish
}

# The kernel's record of how each supervised program was started (board_probe
# clones reads the trace): every exec of a fake program (f-*) by a child that
# a supervisor (sup-*) created must come from a clone with CLONE_VM and
# CLONE_VFORK. At least one such start is required of each variant.
clone_proof() {
  local trace=/tmp/trace.txt
  cat "$TRACING/trace" >"$trace"
  local v
  for v in $VARIANT_LETTERS; do
    SC=clone-path-$v
    "$PROBE" clones "$trace" "$v" >"$R/clone-$v.txt"
    figure "$(tail -n 1 "$R/clone-$v.txt")"
    set -- $(tail -n 1 "$R/clone-$v.txt")
    [ "$2" -gt 0 ] || fail "no supervised start seen in the trace"
    [ "$6" -eq 0 ] && [ "$4" -eq "$2" ] || fail "$(head -n 5 "$R/clone-$v.txt")"
    finish
  done
}

# --- the run ---------------------------------------------------------------------
TRACING=/sys/kernel/tracing
start_ms=$("$PROBE" now)
tracing_ok=0
if [ -d $TRACING/events/task/task_newtask ]; then
  echo 8192 >$TRACING/buffer_size_kb
  echo 'comm ~ "sup-*"' >$TRACING/events/task/task_newtask/filter 2>/dev/null
  # Paths as executed: "f-NAME" in normal mode, "/data//f-NAME" in plugin mode.
  echo 'filename ~ "*f-*"' >$TRACING/events/sched/sched_process_exec/filter 2>/dev/null
  echo 1 >$TRACING/events/task/task_newtask/enable && echo 1 >$TRACING/events/sched/sched_process_exec/enable &&
    tracing_ok=1
fi

VARIANTS="static dynamic"
[ -x /board/sup-musl ] && VARIANTS="$VARIANTS musl"
VARIANT_LETTERS=$(for variant in $VARIANTS; do printf '%.1s ' "$variant"; done)
SCENARIOS="sc_restart sc_segv sc_exit160 sc_closed_fds sc_sigkill sc_second sc_watchdog sc_neighbour sc_stuck_reader"
for variant in $VARIANTS; do
  for sc in $SCENARIOS; do
    ("$sc" "$variant") &
  done
done
# Each supervisor that reads /data/ has begun its last pass before a scenario
# plants a record there.
expected=$(( $(echo $VARIANTS | wc -w) * $(echo $SCENARIOS | wc -w) ))
for waited in $(seq 1 60); do
  [ "$(ls "$R" | grep -c '\.passes$')" -ge "$expected" ] && break
  sleep 1
done
for variant in $VARIANTS; do
  sc_update "$variant"
done
for variant in $VARIANTS; do
  sc_fallback "$variant"
done
for variant in $VARIANTS; do
  sc_privileged "$variant"
done
wait
for variant in $VARIANTS; do
  sc_rundir "$variant"
done
for variant in $VARIANTS; do
  sc_clockstep "$variant"
done

if [ "$tracing_ok" = 1 ]; then
  echo 0 >$TRACING/tracing_on
  clone_proof
else
  for v in $VARIANT_LETTERS; do SC=clone-path-$v; fail "no task_newtask event in this kernel"; finish; done
fi

passed=0 failed=0
for f in "$R"/*.done; do
  n=${f%.done}
  if [ -f "$n.fail" ]; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
done
echo "board: done passed $passed failed $failed seconds $(( ($("$PROBE" now) - start_ms) / 1000 ))"
