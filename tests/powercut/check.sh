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
# With PC_FS=ubifs the state is the volume mounted on /mnt after a power cut
# that UBIFS emulated; only the rules on the files apply.
# One line per state goes to /tmp/pc-results: "MARK STATE ENTRY ok", or
# "MARK STATE ENTRY bad:" and the faults found.
problems=""
bad() { problems="$problems $*;"; }
dm() { dmsetup --noudevsync "$@"; }

# Which of the records this is: 0 none, 1 to 3 as in /pc/new/record.N.
which_record() {
  [ -e /mnt/.bootchk ] || { echo 0; return; }
  for n in 1 2 3; do
    cmp -s /mnt/.bootchk /pc/new/record.$n && { echo $n; return; }
  done
  echo "?"
}

same_as() { cmp -s "/mnt/$1" "/pc/$2/$1"; }

check_files() {
  record=$(which_record)
  case ${PC_MARK#p}:$record in
    130:0|130:1|131:1|131:2|132:2|132:3|129:3|129:0) ;;
    *) bad "record $record is neither the old nor the new one: $(head -c 120 /mnt/.bootchk 2>&1)" ;;
  esac
  case $record in
    1|2|3)
      (cd /mnt && md5sum -c -s /pc/new/unpack.md5) ||
        bad "plugindata 1 but the package is not whole: $(cd /mnt && md5sum -c /pc/new/unpack.md5 2>&1 | grep -v ': OK$' | tr '\n' ' ')" ;;
  esac
  for file in init.bin m01_sig.bin; do
    if same_as $file new; then :
    elif same_as $file old; then
      [ "$file" = init.bin ] && [ "$record" = 2 -o "$record" = 3 ] && bad "luadata 1 but init.bin is the old one"
      [ "$file" = m01_sig.bin ] && [ "$record" = 3 ] && bad "sigdata 1 but m01_sig.bin is the old one"
    else
      bad "$file is neither old nor new ($(wc -c </mnt/$file 2>&1) bytes)"
    fi
  done
  temporary=$(ls -A /mnt | grep -c '\.new$')
  [ "$temporary" -le 1 ] || bad "$temporary NAME.new files: $(ls -A /mnt | grep '\.new$' | tr '\n' ' ')"
}

fsck_state() {
  case $PC_FS in
    ext4) e2fsck -fn /dev/mapper/pcsnap >/tmp/pc-fsck.out 2>&1 ;;
    f2fs) fsck.f2fs -f --dry-run /dev/mapper/pcsnap >/tmp/pc-fsck.out 2>&1 && ! grep -q 'Fail' /tmp/pc-fsck.out ;;
  esac || bad "fsck: $(grep -v '^Info' /tmp/pc-fsck.out | tail -n 3 | tr '\n' ' ')"
}

if [ "$PC_FS" = ubifs ]; then
  # Flash: the caller has remounted the volume on /mnt after the cut
  # (UBIFS recovery); there is no snapshot and no fsck.
  check_files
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

if [ -z "$problems" ]; then
  echo "$PC_MARK $PC_STATE $PC_ENTRY ok" >>/tmp/pc-results
else
  echo "$PC_MARK $PC_STATE $PC_ENTRY bad:$problems" >>/tmp/pc-results
fi
