#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts replayed at every write the storage received (make powercut).
#
# Disks, ext4 with default options and f2fs: one VM each under
# qemu-system-x86_64 (TCG) with Debian's own kernel: the real supervisor
# takes four updates (exit 130 with a package of several files, 131, 132,
# then 129 in plugin mode), twice, on a /data whose every block write is
# recorded by the kernel's dm-log-writes target; then the device is rebuilt
# as it stood after each logged write, and each of those states is mounted
# and checked (tests/powercut/init.sh and check.sh).
# The router's own flash, JFFS2, UBIFS on UBI, and an overlay with its upper
# layer on JFFS2: the big-endian Malta board (the board's kernel and image,
# build-board-mips, with its uClibc-ng supervisor) under qemu-system-mips,
# /data on the board's CFI NOR flash, whose every program and erase QEMU's
# blklogwrites filter records; a second boot of the same kernel rebuilds the
# flash after each logged write, and before each erase a state with the erase
# torn halfway, and mounts and checks each (tests/powercut/flash-init.sh).
# Prints one line per file system and update path:
#   powercut ext4 130  states N  violations M
# (a NAND path that no sampled cut fell in: "states 0  (no sample: the cuts
# fell elsewhere)", neither passed nor failed), and exits 1 when a state broke
# a rule or a VM did not finish.
#
# Usage: scripts/vm/powercut.sh [BUILD]   (default: build; needs BUILD/kestal-supervisor
#                                          and build-board-mips)
#   KESTAL_POWERCUT_FS="ext4 jffs2"    only the file systems named, separated
#                                      by blanks or commas (default:
#                                      ext4 f2fs jffs2 ubifs overlay ubifs-nand);
#                                      ubifs-nand is UBIFS on a simulated NAND
#                                      (nandsim), cut by UBIFS's own power-cut
#                                      emulation: sampled cuts, not a replay of
#                                      every state, about a minute each
#   KESTAL_POWERCUT_NAND_CUTS=N        ubifs-nand's cuts (default 8; make test
#                                      takes 2)
#   KESTAL_POWERCUT_FLASH_FROM=MARK    on the flash, check the states from the
#                                      mark MARK on (p130 by default: every
#                                      state of both rounds)
#   KESTAL_POWERCUT_UNSAFE=1           the negative control: on the flash and
#                                      the NAND, the supervisor writes the
#                                      record in place
#                                      (tests/powercut/unsafe_rename.c), and the
#                                      replay must find violations (on the
#                                      NAND only when a cut falls inside the
#                                      rewrite: many cuts are needed)
#   KESTAL_POWERCUT_OVERLAY_COPYUP=1   on the overlay, leave /data in the lower
#                                      layer only, so that the first update's
#                                      first write copies the directory up
#                                      (by default it is copied up beforehand)
#   KESTAL_POWERCUT_SUPERVISOR=BINARY  record the disks with another build of
#                                      the supervisor (an older commit, to
#                                      compare); KESTAL_POWERCUT_BOARD_SUPERVISOR
#                                      the same for the flash (a uClibc-ng mips
#                                      build)
#   KESTAL_POWERCUT_WORK=NAME          the work directory BUILD/NAME (default
#                                      powercut)
# The kernels, busybox and the .debs are cached (scripts/vm/lib.sh); the
# initramfs images are rebuilt each run in BUILD/powercut/, with the consoles'
# logs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
# shellcheck source=lib.sh
. "$root/scripts/vm/lib.sh"

supervisor=${KESTAL_POWERCUT_SUPERVISOR:-$build/kestal-supervisor}
[ -x "$supervisor" ] || vm_die "$supervisor missing; build first (make build)"
filesystems=${KESTAL_POWERCUT_FS:-ext4 f2fs jffs2 ubifs overlay ubifs-nand}
filesystems=${filesystems//,/ }
src=$root/tests/powercut
# Two runs of different file systems (make test's two power-cut rows) keep
# their consoles apart.
work=$build/${KESTAL_POWERCUT_WORK:-powercut}
started=$SECONDS

disk_fs=() flash_fs=()
for fs in $filesystems; do
  case $fs in
    ext4|f2fs|ubifs-nand) disk_fs+=("$fs") ;;
    jffs2|ubifs|overlay) flash_fs+=("$fs") ;;
    *) vm_die "no file system $fs (ext4 f2fs jffs2 ubifs overlay ubifs-nand)" ;;
  esac
done

# The board's flash: 4 MiB of CFI NOR at 0x1e000000, 64 KiB erase blocks,
# a 2 KiB write buffer. /data's partition is the device tree's "User FS"
# (after the boot loader's first MiB); the marks take the last 128 KiB (its
# "Board Config"). From these one set of figures: the kernel's partitions,
# the replayer's layout in bytes, and the RAM-backed MTD device that the
# check mounts (the partition's size and erase block, and the write buffer:
# UBIFS's max_write_size, which its recovery uses to tell a torn last write
# from corruption).
flash_size=$((4 << 20)) flash_erase=$((64 << 10)) flash_writebuf=2048
userfs_at=$((1 << 20)) marks_size=$((128 << 10))
userfs_size=$((flash_size - userfs_at - marks_size))
flash_parts="mtdparts=1e000000.flash:$((userfs_at >> 20))M(YAMON)ro,$((userfs_size >> 10))K(userfs),-(marks)"
flash_layout=$(printf '%#x:%#x %#x:%#x %#x' "$userfs_at" "$userfs_size" \
  $((flash_size - marks_size)) "$marks_size" "$flash_erase")
flash_ram="mtdram.total_size=$((userfs_size >> 10)) mtdram.erase_size=$((flash_erase >> 10)) mtdram.writebuf_size=$flash_writebuf"

# The preparation (packages, kernel, initramfs) is quiet: its output goes to
# BUILD/powercut-prepare.log, shown in its last 30 lines when a step fails.
# V=1 shows it as it comes.
prepare_log=$build/powercut-prepare.log
if [ "${V:-0}" != 1 ]; then
  exec 3>&1 4>&2 >"$prepare_log" 2>&1
  trap 'rc=$?; exec 1>&3 2>&4; tail -n 30 "$prepare_log" >&2
        echo "powercut: the preparation failed (status $rc); its output is in $prepare_log" >&2' EXIT
fi

apt_install qemu-system-x86 dmsetup e2fsprogs f2fs-tools mtd-utils gcc libc6-dev cpio kmod xz-utils
kdir=$(vm_debian_kernel amd64 amd64)
busybox_root=$(vm_fetch_deb_root amd64 busybox-static)

rm -rf "$work"
mkdir -p "$work"
r=$work/root
mkdir -p "$r/bin" "$r/sbin" "$r/mnt" "$r/data" "$r/opt/kestal" "$r/pc/old" "$r/pc/new" "$work/package/lib"

# A host program with the shared libraries it needs, at their own paths.
add_program() {
  local program=$1 dest=$2 lib
  cp "$program" "$r/$dest"
  for lib in $(ldd "$program" | grep -oE '/[^ ]+\.so[^ ]*'); do
    [ -e "$r$lib" ] && continue
    mkdir -p "$r$(dirname "$lib")"
    cp -L "$lib" "$r$lib"
  done
}

cp "$busybox_root/bin/busybox" "$r/bin/busybox"
ln -s busybox "$r/bin/sh"
vm_add_modules "$kdir" "$r" virtio_pci virtio_blk dm-mod dm-log-writes dm-snapshot \
  crc32c_generic ext4 crc32_generic f2fs ubi lzo deflate zstd ubifs nandsim
# nandsim takes the flash's geometry as parameters: /init loads it itself.
nandsim=$(grep '/nandsim\.ko$' "$r/etc/modules.load")
mv "$r$nandsim" "$r/pc/nandsim.ko"
sed -i '/\/nandsim\.ko$/d' "$r/etc/modules.load"
for tool in dmsetup mkfs.ext4 e2fsck mkfs.f2fs fsck.f2fs ubiattach ubimkvol ubirmvol; do
  add_program "$(PATH=/usr/sbin:/sbin:$PATH command -v "$tool")" "sbin/$tool"
done
add_program "$supervisor" opt/kestal/kestal-supervisor
cp "$src/engine.sh" "$r/opt/kestal/kestal-dpi-inner"
cp "$root/demo/m01_load" "$src/config" "$r/opt/kestal/"
cp "$src/init.sh" "$r/init"
cp "$src/check.sh" "$src/mark.sh" "$src/updates.sh" "$r/pc/"
gcc -static -O2 -Wall -Wextra -Werror -o "$r/pc/replay_log" "$src/replay_log.c" ||
  vm_die "cannot build replay_log"
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$r/pc/unsafe_rename.so" "$src/unsafe_rename.c" ||
  vm_die "cannot build unsafe_rename.so"

# The files before and after the updates. The package has an engine, a file
# of 256 KiB, and files in subdirectories.
head -c 65536 /dev/urandom >"$r/pc/old/init.bin"
head -c 2048 /dev/urandom >"$r/pc/old/m01_sig.bin"
head -c 81920 /dev/urandom >"$r/pc/new/init.bin"
head -c 3072 /dev/urandom >"$r/pc/new/m01_sig.bin"
cp "$src/engine.sh" "$work/package/kestal-dpi-inner"
head -c 262144 /dev/urandom >"$work/package/engine.dat"
head -c 49152 /dev/urandom >"$work/package/lib/libdpi.so"
mkdir -p "$work/package/rules"
printf 'allow all\n' >"$work/package/rules/base.rules"
package_files=(kestal-dpi-inner engine.dat lib/libdpi.so rules/base.rules)
(cd "$work/package" && md5sum "${package_files[@]}") >"$r/pc/new/unpack.md5"
tar -czf "$r/pc/new/unpack.tgz" -C "$work/package" --owner=0 --group=0 "${package_files[@]}"
printf '{"version":"4.9.08.2","plugindata":1}' >"$r/pc/new/record.1"
printf '{"version":"4.9.08.2","plugindata":1,"luadata":1}' >"$r/pc/new/record.2"
printf '{"version":"4.9.08.2","plugindata":1,"luadata":1,"sigdata":1}' >"$r/pc/new/record.3"
vm_make_initramfs "$r" "$work/initramfs.gz"

# The flash VMs: the big-endian board's image (busybox, the uClibc-ng
# supervisor and what it needs at run time), with this run's files, the
# replayer built static for the board, and the overlay's lower layer /rom,
# whose data/ holds the old init.bin and m01_sig.bin as a firmware image would.
prepare_flash() {
  local board=$root/build-board-mips fr=$work/flash-root toolchain
  [ -d "$board/root" ] && [ -e "$board/vmlinux" ] ||
    vm_die "build-board-mips is missing (make build-board-mips)"
  apt_install qemu-system-mips
  cp -a "$board/root" "$fr"
  cp "$src/flash-init.sh" "$fr/init"
  mkdir -p "$fr/opt/kestal" "$fr/rom/data"
  cp "${KESTAL_POWERCUT_BOARD_SUPERVISOR:-$fr/board/sup-dynamic}" "$fr/opt/kestal/kestal-supervisor"
  cp "$src/engine.sh" "$fr/opt/kestal/kestal-dpi-inner"
  cp "$root/demo/m01_load" "$src/config" "$fr/opt/kestal/"
  rm -rf "$fr/pc"
  cp -a "$r/pc" "$fr/pc"
  cp "$r/pc/old/init.bin" "$r/pc/old/m01_sig.bin" "$fr/rom/data/"
  printf '%s\n' "$flash_layout" >"$fr/pc/flash-layout"
  toolchain=$(bash "$root/scripts/setup-uclibc.sh" mips)
  # shellcheck disable=SC1091  # written by setup-uclibc.sh
  . "$toolchain/toolchain.env"
  "$BIN/$TRIPLE-gcc" -static -O2 -Wall -Wextra -Werror -o "$fr/pc/replay_log" "$src/replay_log.c" ||
    vm_die "cannot build replay_log for the board"
  "$BIN/$TRIPLE-gcc" -shared -fPIC -O2 -Wall -Wextra -Werror -o "$fr/pc/unsafe_rename.so" "$src/unsafe_rename.c" ||
    vm_die "cannot build unsafe_rename.so for the board"
  vm_make_initramfs "$fr" "$work/flash-initramfs.gz"
  flash_kernel=$(readlink -f "$board/vmlinux")
}
[ ${#flash_fs[@]} -eq 0 ] || prepare_flash
if [ "${V:-0}" != 1 ]; then
  trap - EXIT
  exec 1>&3 2>&4 3>&- 4>&-
fi

# A flash VM: the board with its kernel, the flash initramfs and ARGS.
# Malta's boot loader hands the kernel at most 256 bytes of command line,
# its own initrd words included: APPEND stays short.
flash_qemu() {  # SECONDS LOG APPEND ARGS...
  local seconds=$1 log=$2 append=$3; shift 3
  vm_run_qemu mips "$seconds" "$log" -M malta -cpu 24Kf -m 256 -nic none -vga none \
    -kernel "$flash_kernel" -initrd "$work/flash-initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 $append" "$@"
}

# Record on an erased flash, then replay and check; the check's console is
# the file system's console log (its record's beside it).
flash_run() {
  local fs=$1
  local image=$work/$fs-flash.img flashlog=$work/$fs-flash.log rc=0
  head -c "$flash_size" /dev/zero | tr '\000' '\377' >"$image"
  : >"$flashlog"
  local option=""
  [ "${KESTAL_POWERCUT_UNSAFE:-0}" = 1 ] && option=:unsafe
  [ "${KESTAL_POWERCUT_OVERLAY_COPYUP:-0}" = 1 ] && [ "$fs" = overlay ] && option=:copyup
  flash_qemu 1200 "$work/$fs.record.log" "kestal=$fs:record$option $flash_parts" \
    -drive "if=pflash,driver=blklogwrites,file.driver=file,file.filename=$image,log.driver=file,log.filename=$flashlog,log-sector-size=512" ||
    rc=$?
  rm -f "$image"
  if ! tr -d '\r' <"$work/$fs.record.log" | grep -q '^PCRECORDED'; then
    { echo "PCERR $fs the recording did not finish (qemu status $rc); its console is in $work/$fs.record.log"
      tr -d '\r' <"$work/$fs.record.log" | tail -n 30; } >"$work/$fs.console.log"
    return 1
  fi
  flash_qemu "${KESTAL_POWERCUT_FLASH_SECONDS:-5400}" "$work/$fs.console.log" \
    "kestal=$fs:check:${KESTAL_POWERCUT_FLASH_FROM:-p130} $flash_ram" \
    -drive "file=$flashlog,if=none,format=raw,id=log,readonly=on" -device virtio-blk-pci,drive=log
}

# A disk VM: fresh disks, the recording and the replay in one boot. A task
# blocked for two minutes in the guest's kernel panics it (hung_task_panic),
# which ends the VM at once rather than at its time limit.
disk_vm() {  # FS
  local fs=$1 disk drives=() unsafe=""
  [ "${KESTAL_POWERCUT_UNSAFE:-0}" = 1 ] && unsafe=" kestal.unsafe=1"
  for disk in data log replay cow; do
    rm -f "$work/$fs-$disk.img"
  done
  truncate -s 128M "$work/$fs-data.img" "$work/$fs-replay.img"
  truncate -s 512M "$work/$fs-log.img"
  truncate -s 128M "$work/$fs-cow.img"
  for disk in data log replay cow; do
    drives+=(-drive "file=$work/$fs-$disk.img,format=raw,if=virtio,cache=unsafe")
  done
  vm_run_qemu x86_64 1800 "$work/$fs.console.log" -accel tcg -cpu max -m 768 -smp 1 \
    -kernel "$kdir/vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 sysctl.kernel.hung_task_panic=1 kestal.fs=$fs kestal.cuts=${KESTAL_POWERCUT_NAND_CUTS:-8}$unsafe" "${drives[@]}"
}

# Under TCG an ext4 mount of a replayed state has been seen to block for
# good, once in many runs, although the same state, booted again, mounted
# cleanly thirty times in a row: the guest hung (its kernel or the
# emulation), not because of the state.
# A hung VM is therefore run once more, from a new recording; its console is
# kept, and a second hang fails the file system as any unfinished VM does.
disk_run() {  # FS
  local fs=$1 rc=0
  disk_vm "$fs" || rc=$?
  if grep -q 'Kernel panic.*hung_task' "$work/$fs.console.log"; then
    mv "$work/$fs.console.log" "$work/$fs.hung.console.log"
    echo "powercut: a task hung in the $fs VM's kernel (console in $work/$fs.hung.console.log); the VM runs once more" >&2
    rc=0
    disk_vm "$fs" || rc=$?
  fi
  return "$rc"
}

# One VM (on the flash, a pair in turn) per file system, side by side.
declare -A pids=()
for fs in "${flash_fs[@]}"; do
  flash_run "$fs" &
  pids[$fs]=$!
done
for fs in "${disk_fs[@]}"; do
  disk_run "$fs" &
  pids[$fs]=$!
done

status=0
: >"$work/results.tsv"
for fs in $filesystems; do
  rc=0
  wait "${pids[$fs]}" || rc=$?
  rm -f "$work/$fs"-*.img
  log=$work/$fs.console.log
  tr -d '\r' <"$log" >"$log.tmp" && mv "$log.tmp" "$log"
  grep -E '^(PCERR|PCV) ' "$log" | sed 's/^/powercut: /' >&2 || true
  if ! grep -q '^PCDONE' "$log" || grep -q '^PCERR' "$log" || [ "$(grep -c '^PCR ' "$log")" -ne 4 ]; then
    echo "powercut: the $fs VM did not finish (qemu status $rc); console in $log" >&2
    tail -n 30 "$log" >&2
    status=1
    continue
  fi
  while read -r _ name path states violations; do
    # The NAND's few random cuts may all fall in other updates: a path
    # without a sample says so, and is neither passed nor failed.
    if [ "$name" = ubifs-nand ] && [ "$states" -eq 0 ]; then
      printf 'powercut %-7s %s  states %4d  (no sample: the cuts fell elsewhere)\n' "$name" "$path" "$states"
      printf '%s\t%s\t%s\t%s\n' "$name" "$path" "$states" - >>"$work/results.tsv"
      continue
    fi
    printf 'powercut %-7s %s  states %4d  violations %3d\n' "$name" "$path" "$states" "$violations"
    printf '%s\t%s\t%s\t%s\n' "$name" "$path" "$states" "$violations" >>"$work/results.tsv"
    [ "$violations" -eq 0 ] || status=1
    # A recording that broke leaves next to nothing to replay: no proof.
    # Each path runs twice; on JFFS2 the removal of the record is a few
    # writes, and the NAND's cuts are a few samples.
    case $name in ext4|f2fs) least=10 ;; ubifs-nand) least=0 ;; *) least=2 ;; esac
    if [ "$states" -lt "$least" ]; then
      echo "powercut: $name $path gave only $states states; the recording is broken" >&2
      status=1
    fi
  done < <(grep '^PCR ' "$log")
done
echo "powercut: $((SECONDS - started)) s" >&2
exit "$status"
