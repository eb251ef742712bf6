#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts replayed at the block level (make powercut).
#
# For each file system (ext4 with default options, f2fs), one VM under
# qemu-system-x86_64 (TCG) with Debian's own kernel: the real supervisor takes
# four updates (exit 130 with a package of several files, 131, 132, then 129
# in plugin mode) on a /data whose every block write is recorded by the
# kernel's dm-log-writes target; then the device is rebuilt as it stood after
# each logged write, and each of those states is mounted and checked (see
# tests/powercut/init.sh and check.sh). Prints one line per file system and
# update path:
#   powercut ext4 130  states N  violations M
# and exits 1 when a state broke a rule or a VM did not finish.
#
# Usage: scripts/vm/powercut.sh [BUILD]   (default: build; needs BUILD/kestal-supervisor)
#   KESTAL_POWERCUT_FS="ext4"          only the file systems named; "ubifs"
#                                      (not run by default) is UBIFS on a
#                                      simulated NAND (nandsim), cut 8 times by
#                                      UBIFS's own power-cut emulation: sampled
#                                      cuts, not a replay of every state, and
#                                      about 10 minutes
#   KESTAL_POWERCUT_SUPERVISOR=BINARY  record with another build of the
#                                      supervisor (an older commit, to compare)
# The kernel, busybox and the .debs are cached (scripts/vm/lib.sh); the
# initramfs is rebuilt each run in BUILD/powercut/, with the consoles' logs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
# shellcheck source=lib.sh
. "$root/scripts/vm/lib.sh"

supervisor=${KESTAL_POWERCUT_SUPERVISOR:-$build/kestal-supervisor}
[ -x "$supervisor" ] || vm_die "$supervisor missing; build first (make build)"
filesystems=${KESTAL_POWERCUT_FS:-ext4 f2fs}
src=$root/tests/powercut
work=$build/powercut
started=$SECONDS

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
cp "$root/demo/m01_load" "$root/demo/config" "$r/opt/kestal/"
cp "$src/init.sh" "$r/init"
cp "$src/check.sh" "$r/pc/check.sh"
gcc -static -O2 -Wall -Wextra -Werror -o "$r/pc/replay_log" "$src/replay_log.c" ||
  vm_die "cannot build replay_log"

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
if [ "${V:-0}" != 1 ]; then
  trap - EXIT
  exec 1>&3 2>&4 3>&- 4>&-
fi

# One VM per file system, side by side.
declare -A pids=()
for fs in $filesystems; do
  for disk in data log replay cow; do
    rm -f "$work/$fs-$disk.img"
  done
  truncate -s 128M "$work/$fs-data.img" "$work/$fs-replay.img"
  truncate -s 512M "$work/$fs-log.img"
  truncate -s 128M "$work/$fs-cow.img"
  drives=()
  for disk in data log replay cow; do
    drives+=(-drive "file=$work/$fs-$disk.img,format=raw,if=virtio,cache=unsafe")
  done
  vm_run_qemu x86_64 1800 "$work/$fs.console.log" -accel tcg -cpu max -m 768 -smp 1 \
    -kernel "$kdir/vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 kestal.fs=$fs" "${drives[@]}" &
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
    printf 'powercut %-5s %s  states %4d  violations %3d\n' "$name" "$path" "$states" "$violations"
    printf '%s\t%s\t%s\t%s\n' "$name" "$path" "$states" "$violations" >>"$work/results.tsv"
    [ "$violations" -eq 0 ] || status=1
    # A recording that broke leaves next to nothing to replay: no proof.
    if [ "$states" -lt 10 ]; then
      echo "powercut: $name $path gave only $states states; the recording is broken" >&2
      status=1
    fi
  done < <(grep '^PCR ' "$log")
done
echo "powercut: $((SECONDS - started)) s" >&2
exit "$status"
