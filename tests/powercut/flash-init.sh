#!/bin/busybox sh
# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# /init of the flash power-cut VMs: the big-endian Malta board (busybox sh),
# built around the board's own image by scripts/vm/powercut.sh, which reads
# the console. The kernel command line says what to do, in one word
# (Malta's boot loader passes a short command line):
#   kestal=FS:record[:OPTION]   FS jffs2, ubifs or overlay: the file system
#                               of /data; OPTION unsafe: the supervisor
#                               writes the record in place (unsafe_rename.c,
#                               the negative control); copyup (overlay): the
#                               lower layer's data/ is not copied up before
#                               the updates, so their first write does it
#   kestal=FS:check[:MARK]      the check starts at mark MARK (p130)
#
# record: the board's 4 MiB CFI NOR flash is under test, QEMU logging every
#   program and erase it receives (blklogwrites). Its partitions come from
#   the command line's mtdparts: "userfs" (the device tree's "User FS", 1 MiB
#   to 3.875 MiB) holds /data, "marks" takes the marks (mark.sh). /data is
#   JFFS2 on userfs; or a UBIFS volume on UBI on userfs; or, as OpenWrt
#   mounts its root, an overlay of a read-only lower layer (/rom) and an
#   upper layer on JFFS2 on userfs, /data being the merged tree's data/.
#   The real supervisor then takes the four updates twice (engine.sh).
# check: the log is the virtio disk vda; replay_log rebuilds the flash after
#   every logged write (and a torn state before every erase) and puts the
#   partition into the RAM-backed MTD device, where check.sh mounts it as the
#   next boot would and checks it.
# The console carries "PCV ..." for each violation and, last, one
# "PCR FS PATH STATES VIOLATIONS" line per path, then "PCDONE".
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
for applet in $(/bin/busybox --list); do
  [ -e /bin/"$applet" ] || /bin/busybox ln -s busybox /bin/"$applet"
done
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
. /lib/vm-guest.sh
. /pc/updates.sh
vm_guest_init

fs=jffs2 role=record option=""
for word in $(cat /proc/cmdline); do
  case $word in
    kestal=*)
      IFS=: read -r fs role option <<EOF
${word#kestal=}
EOF
      ;;
  esac
done
export PC_FS=$fs

# The number of the MTD device named NAME in /proc/mtd.
mtd_number() { sed -n "s/^mtd\([0-9]*\):.*\"$1\"\$/\1/p" /proc/mtd; }

# The lower layer is read-only, as a squashfs root would be.
mkdir -p /overlay /merged /mnt /data
mount --bind /rom /rom && mount -o remount,ro,bind /rom || fail "cannot make /rom read-only"

record() {
  userfs=$(mtd_number userfs)
  marks=$(mtd_number marks)
  [ -n "$userfs" ] && [ -n "$marks" ] || fail "no userfs or marks partition: $(cat /proc/mtd)"
  echo /dev/mtd$marks >/tmp/pc-flash-marks
  echo "PCINFO flash: $(tr '\n' ';' </proc/mtd)"
  case $fs in
    jffs2) mount -t jffs2 mtd$userfs /data || fail "mount jffs2" ;;
    ubifs)
      ubiattach -m "$userfs" /dev/ubi_ctrl >/dev/null || fail "ubiattach"
      ubimkvol /dev/ubi0 -N data -m >/dev/null || fail "ubimkvol"
      mount -t ubifs ubi0:data /data || fail "mount ubifs"
      dmesg | grep -E 'ubi0: (attached|min./max.)' | sed 's/^/PCINFO /'
      ;;
    overlay)
      mount -t jffs2 mtd$userfs /overlay || fail "mount jffs2"
      mkdir -p /overlay/upper /overlay/work
      mount -t overlay overlay -o lowerdir=/rom,upperdir=/overlay/upper,workdir=/overlay/work /merged ||
        fail "mount overlay"
      mount --bind /merged/data /data || fail "bind /merged/data"
      ;;
    *) fail "unknown file system" ;;
  esac
  # The device before the first update: the old init.bin and m01_sig.bin
  # (on the overlay, the lower layer's own, with data/ itself already copied
  # up into the upper layer: overlayfs copies a directory up by making it in
  # its work directory and renaming it into place, and a JFFS2 rename is two
  # writes, so a cut between them leaves the directory linked twice, which
  # the next mount reports as an error; done once, beforehand, as a first
  # boot would do it, it is not part of the updates).
  if [ "$fs" != overlay ]; then
    cp /pc/old/init.bin /pc/old/m01_sig.bin /data/
  elif [ "$option" != copyup ]; then
    touch /data
  fi
  sync
  /pc/mark.sh setup

  # The negative control: the record rewritten in place (unsafe_rename.c).
  if [ "$option" = unsafe ]; then
    run_updates 600 /pc/unsafe_rename.so
  else
    run_updates 600
  fi
  sync
  case $fs in
    overlay) umount /data && umount /merged && umount /overlay ;;
    ubifs) umount /data && ubidetach -d 0 /dev/ubi_ctrl ;;
    *) umount /data ;;
  esac || fail "unmount after the updates"
  echo "PCINFO $fs supervisor output:"
  sed 's/^/PCINFO   /' /tmp/supervisor.out
  echo "PCRECORDED"
}

check() {
  ram=$(mtd_number "mtdram test device")
  [ -n "$ram" ] && [ -b /dev/vda ] || fail "no RAM-backed MTD device or no log disk: $(cat /proc/mtd)"
  export PC_MTD=$ram
  # Only the kernel's errors reach the console.
  dmesg -n 3
  : >/tmp/pc-results
  # shellcheck disable=SC2046  # the layout is words
  /pc/replay_log --from "${option:-p130}" --flash $(cat /pc/flash-layout) /dev/vda "/dev/mtd$ram" /pc/check.sh \
    >/tmp/pc-replay.out 2>&1 || {
    cat /tmp/pc-replay.out
    fail "replay_log failed"
  }
  sed 's/^/PCINFO /' /tmp/pc-replay.out
  cat /tmp/pc-detail 2>/dev/null
  report_paths
}

case $role in
  record) record ;;
  check) check ;;
  *) fail "unknown role $role" ;;
esac
echo "PCDONE"
vm_guest_poweroff
