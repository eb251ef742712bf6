#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks one state of the replayed device (replay_log runs it after every
# logged write; PC_STATE, PC_ENTRY and PC_MARK say which). The state is
# mounted through a throw-away snapshot, as a boot after a power cut at that
# point would mount it (journal replay, roll-forward), and then checked:
#   - the record is byte for byte the one before the update of its mark
#     (p130, p131, p132, p129) or the one after it;
#   - "plugindata" 1 in it: every file of the package is whole (md5sum);
#   - "luadata" 1: init.bin is the new one; "sigdata" 1: m01_sig.bin is;
#   - init.bin and m01_sig.bin are always the old or the new file;
#   - at most one NAME.new;
#   - after the unmount, fsck finds nothing.
# With PC_FS=ubifs-nand the state is the volume mounted on /mnt after a power
# cut that UBIFS emulated; only the rules on the files apply.
# On the NOR flash (PC_FS jffs2, ubifs or overlay) the replayer has put the
# state into the RAM-backed MTD device PC_MTD (a number), and it is mounted
# as the next boot would: a JFFS2 scan; a UBI attach and the UBIFS mount with
# its recovery; or the JFFS2 upper layer and the overlay assembled again over
# the read-only lower layer /rom, /data being its directory data/. There is
# no fsck for these: a state that does not mount, or during whose mount and
# checks the kernel logs an error (UBI, UBIFS or JFFS2 finding corruption),
# is a violation.
# One line per state goes to /tmp/pc-results: "MARK STATE ENTRY ok", or
# "MARK STATE ENTRY bad:" and the faults found.
problems=""
bad() { problems="$problems $*;"; }
dm() { dmsetup --noudevsync "$@"; }

# Which of the records this is: 0 none, 1 to 3 as in /pc/new/record.N.
# The directory that the device's /data is: the file system's root, or a
# directory of the overlay.
data=/mnt

which_record() {
  [ -e $data/.bootchk ] || { echo 0; return; }
  for n in 1 2 3; do
    cmp -s $data/.bootchk /pc/new/record.$n && { echo $n; return; }
  done
  echo "?"
}

same_as() { cmp -s "$data/$1" "/pc/$2/$1"; }

check_files() {
  record=$(which_record)
  case ${PC_MARK#p}:$record in
    130:0|130:1|131:1|131:2|132:2|132:3|129:3|129:0) ;;
    *) bad "record $record is neither the old nor the new one: $(head -c 120 $data/.bootchk 2>&1)" ;;
  esac
  case $record in
    1|2|3)
      (cd $data && md5sum -c -s /pc/new/unpack.md5) ||
        bad "plugindata 1 but the package is not whole: $(cd $data && md5sum -c /pc/new/unpack.md5 2>&1 | grep -v ': OK$' | tr '\n' ' ')" ;;
  esac
  for file in init.bin m01_sig.bin; do
    if same_as $file new; then :
    elif same_as $file old; then
      [ "$file" = init.bin ] && [ "$record" = 2 -o "$record" = 3 ] && bad "luadata 1 but init.bin is the old one"
      [ "$file" = m01_sig.bin ] && [ "$record" = 3 ] && bad "sigdata 1 but m01_sig.bin is the old one"
    else
      bad "$file is neither old nor new ($(wc -c <$data/$file 2>&1) bytes)"
    fi
  done
  # The NAND cycles' phase mark (engine.sh), .pc-phase and its temporary
  # .pc-phase.new, is the harness's own, not the supervisor's.
  temporary=$(ls -A $data | grep -v '^\.pc-phase' | grep -c '\.new$')
  [ "$temporary" -le 1 ] || bad "$temporary NAME.new files: $(ls -A $data | grep -v '^\.pc-phase' | grep '\.new$' | tr '\n' ' ')"
}

fsck_state() {
  case $PC_FS in
    ext4) e2fsck -fn /dev/mapper/pcsnap >/tmp/pc-fsck.out 2>&1 ;;
    f2fs) fsck.f2fs -f --dry-run /dev/mapper/pcsnap >/tmp/pc-fsck.out 2>&1 && ! grep -q 'Fail' /tmp/pc-fsck.out ;;
  esac || bad "fsck: $(grep -v '^Info' /tmp/pc-fsck.out | tail -n 3 | tr '\n' ' ')"
}

# The kernel's errors since the last `dmesg -c`, on one line. One is not
# corruption: UBIFS writes its master node twice, and when a cut tore one
# copy, the scan that looks for it (asked to be quiet) still logs "bad node"
# just before the recovery takes the other copy ("recovered master node");
# only the notice of a background thread starting may come in between.
kernel_errors() {
  dmesg -r | awk '
    pending != "" && /: background thread "[^"]*" started, PID [0-9]+$/ { print; next }
    pending != "" { if ($0 !~ /: recovered master node from LEB [0-9]+$/) print pending; pending = "" }
    /^<3>UBIFS error \(ubi0:0 pid [0-9]+\): ubifs_scan: bad node$/ { pending = $0; next }
    { print }
    END { if (pending != "") print pending }' |
    grep '^<[0-3]>' | sed 's/^<[0-9]>//' | tr '\n' ' '
}

# The state in MTD device PC_MTD, mounted as the next boot would mount it.
check_flash() {
  dmesg -c >/dev/null
  case $PC_FS in
    jffs2|overlay) mount -t jffs2 "mtd$PC_MTD" /mnt 2>/tmp/pc-mount.out ;;
    ubifs)
      { ubiattach -m "$PC_MTD" /dev/ubi_ctrl && mount -t ubifs ubi0:data /mnt; } >/tmp/pc-mount.out 2>&1 ;;
  esac || { bad "mount failed: $(tr '\n' ' ' </tmp/pc-mount.out) $(kernel_errors)"; }
  if mountpoint -q /mnt; then
    if [ "$PC_FS" = overlay ]; then
      if mount -t overlay overlay -o lowerdir=/rom,upperdir=/mnt/upper,workdir=/mnt/work /merged 2>/tmp/pc-mount.out; then
        data=/merged/data
        check_files
        data=/mnt
        umount /merged || bad "umount of the overlay failed"
      else
        bad "overlay mount failed: $(tr '\n' ' ' </tmp/pc-mount.out)"
      fi
    else
      check_files
    fi
    umount /mnt || bad "umount failed"
  fi
  [ "$PC_FS" = ubifs ] && [ -e /sys/class/ubi/ubi0 ] && { ubidetach -d 0 /dev/ubi_ctrl || bad "ubidetach failed"; }
  errors=$(kernel_errors)
  [ -z "$errors" ] || bad "kernel: $errors"
  # The kernel's whole account of the first few bad states, for the reader.
  if [ -n "$problems" ] && [ "$(cat /tmp/pc-detail 2>/dev/null | grep -c '^PCDETAIL')" -lt 4 ]; then
    { echo "PCDETAIL $PC_MARK $PC_STATE $PC_ENTRY"
      dmesg -r | grep '^<[0-5]>' | sed 's/^/PCDETAIL   /'; } >>/tmp/pc-detail
  fi
}

if [ "$PC_FS" = ubifs-nand ]; then
  # NAND: the caller has remounted the volume on /mnt after the cut
  # (UBIFS recovery); there is no snapshot and no fsck.
  check_files
elif [ -n "${PC_MTD:-}" ]; then
  check_flash
elif dm create pcsnap --table "0 $PC_SECTORS snapshot /dev/vdc /dev/vdd N 8" >/tmp/pc-dm.out 2>&1; then
  if mount -t "$PC_FS" /dev/mapper/pcsnap /mnt >/tmp/pc-mount.out 2>&1; then
    check_files
    umount /mnt || bad "umount failed"
    fsck_state
  else
    bad "mount failed: $(tr '\n' ' ' </tmp/pc-mount.out)"
  fi
  dm remove pcsnap >/dev/null 2>&1 || bad "dmsetup remove pcsnap failed"
else
  bad "snapshot: $(tr '\n' ' ' </tmp/pc-dm.out)"
fi

# A torn erase's state is named ENTRY-torn.
entry=$PC_ENTRY
[ "${PC_TORN:-0}" = 1 ] && entry=$entry-torn
if [ -z "$problems" ]; then
  echo "$PC_MARK $PC_STATE $entry ok" >>/tmp/pc-results
else
  echo "$PC_MARK $PC_STATE $entry bad:$problems" >>/tmp/pc-results
fi
