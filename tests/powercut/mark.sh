#!/bin/sh
# SPDX-License-Identifier: MIT
# Records the mark NAME in the write log, so that the replay can tell which
# update each later write belongs to:  mark.sh NAME
#   - on a dm-log-writes device (the disk file systems), as a mark of the log;
#   - on the NOR flash (/tmp/pc-flash-marks names the marks partition's MTD
#     character device), as "NAME\n" programmed into the next free 512-byte
#     slot of that partition: a write that QEMU's log records in order with
#     the file system's own, and that the replayer reads back as a mark.
if [ -f /tmp/pc-flash-marks ]; then
  slot=$(cat /tmp/pc-mark-slot 2>/dev/null || echo 0)
  echo $((slot + 1)) >/tmp/pc-mark-slot
  printf '%s\n' "$1" | dd of="$(cat /tmp/pc-flash-marks)" bs=512 seek="$slot" conv=notrunc 2>/dev/null
else
  dmsetup --noudevsync message pclog 0 mark "$1"
fi
