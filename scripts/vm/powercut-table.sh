#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the RELIABILITY.md section on power cuts replayed at every write:
# the figures of the last `make powercut` (BUILD/powercut/results.tsv) beside
# those measured once before the mends (tests/powercut/before-mend.tsv), and
# the negative control, measured once with the deliberately unsafe writer
# (tests/powercut/unsafe-writer.tsv).
#
# Usage: scripts/vm/powercut-table.sh [BUILD]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
before=$root/tests/powercut/before-mend.tsv
unsafe=$root/tests/powercut/unsafe-writer.tsv
after=$build/powercut/results.tsv

cat <<'EOF'
## Power cuts at every write

`make powercut` (scripts/vm/powercut.sh, tests/powercut/) records every write
that the storage of /data receives while the real supervisor takes four
updates in turn, twice, each behind a mark in the record: exit 130 with a
package of four files (one of 256 KiB, two in subdirectories), exit 131
(init.bin), exit 132 (m01_sig.bin), then exit 129 in plugin mode (the record
is removed). The storage is then rebuilt as it stood after every recorded
write (every state a power cut could leave), and each state is mounted as the
next boot would mount it and checked: the record is byte for byte the one
before the update or the one after it; `"plugindata":1` means every file of
the package is whole (md5sum); `"luadata":1` and `"sigdata":1` mean init.bin
and m01_sig.bin are the new files; init.bin and m01_sig.bin are always the
old or the new file; at most one `NAME.new`. A state is one recorded write
after the first update began; a violation is a state that broke at least one
rule.

**Disks (ext4, f2fs).** Debian's own kernel in qemu-system-x86_64, with /data
on a dm-log-writes device: the kernel records every block write in the order
in which a flush made it durable. Each state is mounted through a throw-away
snapshot (journal replay, roll-forward), and fsck after the unmount must find
nothing.

**The router's flash (JFFS2, UBIFS, an overlay on JFFS2).** The big-endian
Malta board (its own kernel, built with the CFI flash driver, JFFS2, UBI,
UBIFS and overlayfs) under qemu-system-mips, with the board's uClibc-ng
build of the supervisor. /data lives on the board's 4 MiB CFI NOR flash
(Intel command set, 64 KiB erase blocks, 2 KiB write buffer), in the
partition that the device tree calls "User FS" (2.875 MiB). The kernel's CFI
driver programs and erases it with the chip's own commands, and QEMU writes
each program and each erase through to the flash's backing file, under which
QEMU's blklogwrites filter logs every write in dm-log-writes' format. In the
log, each erase is one 64 KiB write of 0xFF and each buffered program one
write of the 2 KiB around it (QEMU writes back whole sectors), in the order
the chip received them: there is no cache between the file system and the
flash, so that order is the file system's own. The guest cannot put marks
into this log, so it programs each mark's name into a small partition of the
same flash set aside for marks, and the replayer reads the marks from there.
A second boot of the same kernel replays the log; after each write it puts
the partition into a RAM-backed MTD device of the same geometry and write
buffer, and mounts it: a JFFS2 scan; a UBI attach and the UBIFS mount with
its recovery; or the JFFS2 upper layer and the overlay assembled again over
the read-only lower layer, /data being the merged tree's data/. There is no
fsck for these: a state that does not mount, or during whose mount and checks
the kernel logs an error, is a violation too. Before each erase the replay
also checks a torn erase: the block's first half erased, the rest as it was
(a cut halfway through the erase). The overlay is assembled as OpenWrt
assembles its root: the old init.bin and m01_sig.bin are in the lower layer
(as a firmware image ships them), and the updates copy them up.

One kernel message is not counted: when a cut tore one of UBIFS's two copies
of its master node, the scan that looks for it logs "ubifs_scan: bad node"
as an error although its caller asked it to be quiet, and the next line
(but for a background thread's start notice) is the recovery taking the
other copy ("recovered master node from LEB N"). That pair is UBIFS's
designed recovery; any other error counts.

What a NOR flash in QEMU does not model: a program torn within itself (QEMU
applies each buffered program whole, so a cut inside one 2 KiB program, or
in a single word, is not a state here; the torn erases are modelled, the torn
programs not); bits that read back unstable after an interrupted erase or
program; NAND's pages, paired pages and ECC, and bit flips. JFFS2 is written
in the CPU's byte order, so the big-endian board's flash is checked on the
same big-endian kernel.

**NAND (ubifs-nand), sampled.** A write log cannot be had below nandsim.
The `ubifs-nand` rows run UBIFS on nandsim (in the x86-64 VM) with UBIFS's
own debugfs power-cut emulation (tst_recovery: at a write of its choosing the
write is torn and every later write fails), let the updates run round after
round until the cut, mount the volume again (recovery) and apply the same
rules to the files: one state per cut, about a minute each under emulation,
so `make powercut` takes 8 cuts and `make test` 2. Each state belongs to the
update whose mark had reached the volume before the cut: before each request
the engine writes the mark to a temporary name, syncs it, renames it over the
last one and syncs the directory, so that the volume holds the mark of the
last request that could have started, however late the harness saw the cut.
The emulation cuts early: most cuts fall during the unpack of exit 130, and
a row no cut fell in shows `-` violations (no sample). What NAND's rows cover is thus UBIFS's recovery
from a torn write of its own choosing on a NAND geometry; UBIFS's and UBI's
on-flash logic at every write state is covered by the `ubifs` rows on NOR.
UBI's own emulation (tst_emulate_power_cut with power_cut_min equal to
power_cut_max) would cut at a chosen erase-counter or volume header write,
but each such state costs a whole run of the updates up to the cut (about a
minute), and those header writes are already states of the `ubifs` rows.

"Before" on the disks is the binary from before the two mends, measured
once: the record written with `"plugindata":1` reached the disk while the
unpacked files were still in the page cache, and those states hold the
record beside empty or zero-filled files (every state from the record's
write to the next writeback). "After" is the last `make powercut`, with both
mends: a sync of the file system of /data after the unpack, before the
record is written, and a sync of /data after the record is removed on a
failed boot. With the first mend alone, the removed record stood again in 18
(ext4) and 7 (f2fs) states of the next update's unpack; none of them had the
record beside incomplete files in that run (the journal happened to commit
the removal with the unpacked files), but nothing orders the two, so the
removal is synced too. On the flash no writer needed mending: the
supervisor's syncs already order every write that matters there. "Before" on
the overlay is the first update copying /data itself up from the lower layer
(`KESTAL_POWERCUT_OVERLAY_COPYUP=1`): overlayfs makes the directory in its
work directory and renames it into the upper layer, and a JFFS2 rename is
two writes (the new entry, then the old one's deletion), so a cut between
them leaves the directory linked from both, which the next mount reports as
an error ("is also hard linked") before it drops one link. No file was
wrong in that state, and the supervisor cannot order it: it is the first
write into /data on that image, whoever makes it. "After" has /data copied
up once beforehand, as a first boot does it (doc/integration.md).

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

# The negative control.
if [ -s "$unsafe" ]; then
  cat <<'EOF'

**The check can fail.** The same replay, once, with a deliberately unsafe
writer (tests/powercut/unsafe_rename.c, preloaded into the supervisor): the
record is rewritten in place, truncated and then written a byte at a time,
instead of through a temporary file and a rename. On JFFS2, and so on the
overlay, each byte is a node of its own, and every state between the
truncation and the last byte holds a record that is neither the old one nor
the new one. UBIFS gathers the truncation and the bytes in its write buffer
until the writer's fsync, so only the few states in which that flush reached
the flash in part show it; on the removal of path 129 the writer changes
nothing:

| File system | Update path | States | Violations |
|---|---|---|---|
EOF
  awk -F '\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }' "$unsafe"
fi
