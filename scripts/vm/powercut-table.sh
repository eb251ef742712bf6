#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the RELIABILITY.md section on power cuts replayed at the block level:
# the figures of the last `make powercut` (BUILD/powercut/results.tsv) beside
# those measured once with the binary from before the mend
# (tests/powercut/before-mend.tsv).
#
# Usage: scripts/vm/powercut-table.sh [BUILD]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
before=$root/tests/powercut/before-mend.tsv
after=$build/powercut/results.tsv

cat <<'EOF'
## Power cuts at the block level

`make powercut` (scripts/vm/powercut.sh, tests/powercut/) boots Debian's own
kernel in qemu-system-x86_64 for each file system, with /data on a
dm-log-writes device: the kernel records every block write that reaches the
disk, in the order in which a flush made it durable. The real supervisor
takes four updates in turn, each behind a mark in the log: exit 130 with a
package of four files (one of 256 KiB, two in subdirectories), exit 131
(init.bin), exit 132 (m01_sig.bin), then exit 129 in plugin mode (the record
is removed). The device is then rebuilt as it stood after every logged write
(every state a power cut could leave), and each state is mounted through a
throw-away snapshot, as the next boot would mount it (journal replay,
roll-forward), and checked: the record is byte for byte the one before the
update or the one after it; `"plugindata":1` means every file of the package
is whole (md5sum); `"luadata":1` and `"sigdata":1` mean init.bin and
m01_sig.bin are the new files; init.bin and m01_sig.bin are always the old or
the new file; at most one `NAME.new`; fsck after the unmount finds nothing.

A state is one logged write (or discard) after the first update began; a
violation is a state that broke at least one rule. "Before" is the binary
from before the two mends, measured once: the record written with
`"plugindata":1` reached the flash while the unpacked files were still in
the page cache, and those states hold the record beside empty or
zero-filled files (every state from the record's write to the next
writeback). "After" is the last `make powercut`, with both mends: a sync of
the file system of /data after the unpack, before the record is written, and
a sync of /data after the record is removed on a failed boot. With the first
mend alone, the removed record stood again in 18 (ext4) and 7 (f2fs) states
of the next update's unpack; none of them had the record beside incomplete
files in that run (the journal happened to commit the removal with the
unpacked files), but nothing orders the two, so the removal is synced too.

Flash file systems (the small boards' own) cannot be recorded this way:
dm-log-writes sits on block devices, and an MTD device (nandsim, mtdram) has
no write log. JFFS2 or UBI on block2mtd over dm-log-writes would record only
the page-cache writeback of block2mtd (it writes through the page cache and
flushes on an MTD sync), not the order in which the file system wrote its
nodes to what it takes for flash, so those states are not ones a flash
shows. UBIFS can cut its own power: `KESTAL_POWERCUT_FS=ubifs
scripts/vm/powercut.sh` runs UBIFS on nandsim with its debugfs power-cut
emulation (tst_recovery: at a write of its choosing the write is torn and
every later write fails), lets the updates run round after round until the
cut, mounts the volume again (recovery) and applies the same rules to the
files. These cuts
are sampled, not every state, and cost about a minute each under emulation,
so it is not part of `make powercut`. Its one run, 8 cuts: all 8 fell during
the unpack of exit 130 (the emulation cuts early), 0 violations.

| File system | Update path | States before | Violations before | States after | Violations after |
|---|---|---|---|---|---|
EOF
if [ ! -s "$after" ]; then
  echo
  echo "No figures in $(basename "$build")/ yet: run \`make powercut\`, then this script."
  exit 0
fi
awk -F '\t' '
  FNR == NR { states[$1 FS $2] = $3; bad[$1 FS $2] = $4; next }
  {
    key = $1 FS $2
    printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2,
      (key in states ? states[key] : "-"), (key in bad ? bad[key] : "-"), $3, $4
  }' "$before" "$after"
