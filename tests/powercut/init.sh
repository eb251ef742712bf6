#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the power-cut VM (busybox sh). The host's scripts/vm/powercut.sh
# builds the initramfs around it and reads the console.
#
# Disks: vda the file system under test (/data), vdb the dm-log-writes log,
# vdc the replay target (zeros at first), vdd the scratch space of the
# snapshots. The kernel command line names the file system: kestal.fs=ext4
# (and for ubifs-nand the number of cuts, kestal.cuts=8, and kestal.unsafe=1
# for the negative control: the record rewritten in place, unsafe_rename.c).
#
# 1. Record: /data is made and mounted on a dm-log-writes device over vda; the
#    real supervisor runs the power-cut engine (engine.sh), which takes four
#    updates in turn (exit 130, 131, 132, then 129 in plugin mode), twice,
#    each behind a mark named after it (the writes after the last mark, of
#    the final sync and the unmount, count with the last update).
# 2. Replay: replay_log rebuilds on vdc the device as it stood after every
#    logged write and runs check.sh on each state.
# The console carries "PCV ..." for each violation and, last, one
# "PCR FS PATH STATES VIOLATIONS" line per path, then "PCDONE".
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
/bin/busybox --install -s /bin
. /lib/vm-guest.sh
. /pc/updates.sh
vm_guest_init
export DM_DISABLE_UDEV=1

fs=ext4 cuts=8 preload=""
for word in $(cat /proc/cmdline); do
  case $word in
    kestal.fs=*) fs=${word#kestal.fs=} ;;
    kestal.cuts=*) cuts=${word#kestal.cuts=} ;;
    kestal.unsafe=1) preload=/pc/unsafe_rename.so ;;
  esac
done
export PC_FS=$fs

dm() { dmsetup --noudevsync "$@"; }
sectors() { blockdev --getsz "$1"; }

mkfs_data() {
  case $fs in
    ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$1" ;;
    f2fs) mkfs.f2fs -q -f -t 0 "$1" ;;
    *) return 1 ;;
  esac
}

# --- flash: UBIFS on nandsim, cut by UBIFS's own power-cut emulation -------
# No block log can be had below a flash file system, so each cycle lets the
# updates run round after round until UBIFS emulates a power cut at a write
# of its choosing (debugfs tst_recovery: after a random time or number of
# writes, in a random kind of eraseblock, the last write torn), then mounts
# the volume again (recovery) and checks it. One state per cycle.
ubifs_cycles() {
  insmod /pc/nandsim.ko first_id_byte=0xec second_id_byte=0xa1 third_id_byte=0x00 fourth_id_byte=0x15 ||
    fail "insmod nandsim"
  ubiattach -m 0 /dev/ubi_ctrl >/dev/null || fail "ubiattach"
  mount -t debugfs debugfs /sys/kernel/debug || fail "mount debugfs"
  # Each cut dumps eraseblocks into the kernel log: kept off the slow console.
  dmesg -n 1
  mkdir -p /data
  : >/tmp/pc-results
  cycle=0 uncut=0
  while [ $cycle -lt "$1" ]; do
    cycle=$((cycle + 1))
    ubimkvol /dev/ubi0 -N data -m >/dev/null || fail "ubimkvol"
    mount -t ubifs ubi0:data /data || fail "mount ubifs"
    cp /pc/old/init.bin /pc/old/m01_sig.bin /data/
    sync
    rm -f /tmp/pc-engine-* /tmp/pc-phase /tmp/.uci/ttupgrade.tgz
    touch /tmp/pc-loop
    dmesg -c >/dev/null
    echo 1 >/sys/kernel/debug/ubifs/tst_recovery
    (cd /opt/kestal && { [ -z "$preload" ] || export LD_PRELOAD=$preload; } &&
      exec ./kestal-supervisor >/tmp/supervisor.out 2>&1) &
    supervisor=$!
    waited=0
    cut=no
    while [ $waited -lt 900 ]; do
      dmesg | grep -q 'Power cut emulated' && { cut=yes; break; }
      sleep 0.2
      waited=$((waited + 1))
    done
    kill "$supervisor"
    wait "$supervisor" 2>/dev/null
    killall -9 kestal-dpi-inner tar sleep m01_load >/dev/null 2>&1
    sleep 1
    echo 0 >/sys/kernel/debug/ubifs/tst_recovery
    # (After the cut every write fails, so the engine's view of the modes is
    # not checked here: an update cut short leaves the next pass in the
    # mode before it.)
    umount /data || fail "umount /data after the cut"
    if [ $cut = no ]; then
      uncut=$((uncut + 1))
    elif mount -t ubifs ubi0:data /mnt 2>/tmp/pc-mount.out; then
      # The phase is the one whose mark reached the flash (engine.sh);
      # none yet: the cut came before the first request.
      PC_STATE=$cycle PC_ENTRY=0 PC_MARK=$(cat /mnt/.pc-phase 2>/dev/null || echo p130) /pc/check.sh
      echo "PCINFO ubifs-nand cycle $cycle: the engine at $(cat /tmp/pc-phase 2>/dev/null || echo -), the flash's mark $(cat /mnt/.pc-phase 2>/dev/null || echo -)"
      umount /mnt
    else
      echo "$(cat /tmp/pc-phase 2>/dev/null || echo p130) $cycle 0 bad: mount after the cut failed: $(tr '\n' ' ' </tmp/pc-mount.out)" >>/tmp/pc-results
    fi
    ubirmvol /dev/ubi0 -N data >/dev/null || fail "ubirmvol"
  done
  echo "PCINFO ubifs-nand: $cycle cycles, $uncut without a cut within 180 s"
}

if [ "$fs" = ubifs-nand ]; then
  ubifs_cycles "$cuts"
  report_paths
  echo "PCDONE"
  vm_guest_poweroff
fi

# --- record ---------------------------------------------------------------
for disk in vda vdb vdc vdd; do
  [ -b /dev/$disk ] || fail "no /dev/$disk"
done
dm create pclog --table "0 $(sectors /dev/vda) log-writes /dev/vda /dev/vdb" || fail "dmsetup create log-writes"
mkfs_data /dev/mapper/pclog >/dev/null || fail "mkfs.$fs"
mkdir -p /data
mount -t "$fs" /dev/mapper/pclog /data || fail "mount $fs"
# The device before the first update: the old init.bin and m01_sig.bin.
cp /pc/old/init.bin /pc/old/m01_sig.bin /data/
sync
dm message pclog 0 mark setup

run_updates 300
# What the page cache still holds reaches the log now, in writeback order,
# as it would within seconds on the device; then the unmount's writes.
sync
umount /data || fail "umount /data"
dm remove pclog || fail "dmsetup remove pclog"
echo "PCINFO $fs supervisor output:"
sed 's/^/PCINFO   /' /tmp/supervisor.out

# --- replay ---------------------------------------------------------------
export PC_SECTORS=$(sectors /dev/vda)
: >/tmp/pc-results
/pc/replay_log --from p130 /dev/vdb /dev/vdc /pc/check.sh >/tmp/pc-replay.out 2>&1 || {
  cat /tmp/pc-replay.out
  fail "replay_log failed"
}
sed 's/^/PCINFO /' /tmp/pc-replay.out
report_paths
echo "PCDONE"
vm_guest_poweroff
