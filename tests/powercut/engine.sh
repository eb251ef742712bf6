#!/bin/sh
# SPDX-License-Identifier: MIT
# The engine of the power-cut VM: each start takes the next update, behind a
# mark in the write log that names it, so that every logged write can be put
# down to the update during which it reached the log. Two rounds of:
#   normal mode   package of several files, exit 130
#   plugin mode   init.bin, exit 131
#   plugin mode   m01_sig.bin, exit 132
#   plugin mode   exit 129: the boot fails, the record is removed
# (the second round unpacks the package over the first one's files, right
# after a failed boot), then, in normal mode, it is done and waits.
# With /tmp/pc-loop (UBIFS, cut by the file system's own power-cut
# emulation) the rounds go on until the cut comes. Its step counter lives in
# /tmp, which is RAM.
step=$(cat /tmp/pc-engine-step 2>/dev/null || echo 0)
echo $((step + 1)) >/tmp/pc-engine-step

plugin=no
for arg in "$@"; do [ "$arg" = lumaris_odm ] && plugin=yes; done
expect() {
  [ "$plugin" = "$1" ] || echo "start $((step + 1)) ran with plugin mode $plugin ($0 $*)" >>/tmp/pc-engine-error
}
# The update under way: a mark in the write log (mark.sh), or, on a NAND
# cut by UBIFS's own emulation (no log), a mark on the volume itself,
# /data/.pc-phase: written to a temporary name, synced, renamed and synced
# before the request, so that after the cut the volume holds the mark of the
# last update whose request could have started, however late the harness
# sees the cut (after it every write fails, the mark's too). /tmp/pc-phase,
# the engine's own view, names a state only when the volume does not mount.
# Only the mark and its directory are synced (fsync), not the whole file
# system, so that the mark orders as little of the supervisor's own writes
# as it can.
mark() {
  if [ -f /tmp/pc-loop ]; then
    echo "$1" >/tmp/pc-phase
    echo "$1" >/data/.pc-phase.new && sync /data/.pc-phase.new &&
      mv /data/.pc-phase.new /data/.pc-phase && sync /data
  else
    /pc/mark.sh "$1"
  fi
}
# On flash the rounds go on until the cut.
[ -f /tmp/pc-loop ] && step=$((step % 4))
update() {
  mark "p$1"
  cp "/pc/new/$2" /tmp/.uci/ttupgrade.tgz
  exit "$1"
}

case $step in
  0|4) expect no; update 130 unpack.tgz ;;
  1|5) expect yes; update 131 init.bin ;;
  2|6) expect yes; update 132 m01_sig.bin ;;
  3|7) expect yes; mark p129; exit 129 ;;
  *) expect no; touch /tmp/pc-engine-done; exec sleep 100000 ;;
esac
