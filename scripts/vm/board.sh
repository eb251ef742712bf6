#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The board in a box: the uClibc-ng builds of the supervisor (and, on the
# little-endian board, the static musl build) on an emulated Malta board
# (qemu-system-mips[el]) with a real kernel and busybox as init and userland.
#
#   scripts/vm/board.sh mipsel|mips image    builds the board into build-board-ARCH/
#   scripts/vm/board.sh mipsel|mips run      boots it, runs the scenarios
#                                            (tests/board/run.sh), prints the
#                                            figures and one summary line, and
#                                            writes build-board-ARCH/result
#   scripts/vm/board.sh mipsel|mips shell    boots it with a shell on this
#                                            terminal (poweroff -f ends it)
#
# mipsel runs Debian's 4kc-malta kernel (virtio-pci, virtio-blk and ext4 as
# modules in the image) and Debian's busybox-static; mips runs the kernel and
# busybox of scripts/vm/board-kernel.sh and board-busybox.sh, built once and
# cached. The image holds busybox, both supervisor builds (build-uclibc-ARCH
# and build-uclibc-ARCH-static, made by make; on mipsel also
# build-musl-mipsel-static as /board/sup-musl), the uClibc-ng loader, libc.so.0,
# libcjson.so.1 and ld.so.cache for the dynamic one, the end-to-end suite's
# fake program and m01_load stand-in built static against uClibc-ng, and the
# scenario runner. /data is ext4 on a virtio disk made fresh for every boot.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=lib.sh
. "$ROOT/scripts/vm/lib.sh"

ARCH=${1:-}
MODE=${2:-run}
case $ARCH in
  mipsel|mips) ;;
  *) vm_die "usage: board.sh mipsel|mips image|run|shell" ;;
esac
OUT=$ROOT/build-board-$ARCH
RUN_LIMIT=${KESTAL_BOARD_TIMEOUT:-420}   # seconds for a whole boot and run

# No network card and no graphics: the board needs neither, and Malta's
# default ones want ROMs (ipxe-qemu, seabios) that qemu-system-mips does not
# pull in without its recommended packages.
qemu_args() {  # KERNEL INITRD DISK BOARD
  printf '%s\n' -M malta -cpu 24Kf -m 256 -nic none -vga none -kernel "$1" -initrd "$2" \
    -append "console=ttyS0 rdinit=/init quiet panic=-1 board=$4" \
    -drive "file=$3,if=none,format=raw,id=data" -device virtio-blk-pci,drive=data
}

build_image() {
  apt_install "qemu-system-mips" e2fsprogs cpio gzip kmod
  command -v "qemu-system-$ARCH" >/dev/null || vm_die "qemu-system-$ARCH is missing after installing qemu-system-mips"
  local started=$SECONDS kernel busybox kdir=""
  if [ "$ARCH" = mipsel ]; then
    kdir=$(vm_debian_kernel mipsel 4kc-malta)
    kernel=$kdir/vmlinuz
    busybox=$(vm_fetch_deb_root mipsel busybox-static)/bin/busybox
  else
    kernel=$(bash "$ROOT/scripts/vm/board-kernel.sh")
    busybox=$(bash "$ROOT/scripts/vm/board-busybox.sh")
  fi
  [ -f "$kernel" ] && [ -f "$busybox" ] || vm_die "no kernel or busybox for $ARCH"

  local shared=$ROOT/build-uclibc-$ARCH static=$ROOT/build-uclibc-$ARCH-static sysroot
  [ -x "$shared/kestal-supervisor" ] && [ -x "$static/kestal-supervisor" ] ||
    vm_die "build-uclibc-$ARCH or build-uclibc-$ARCH-static is missing (make uclibc-$ARCH uclibc-$ARCH-static)"
  sysroot=$(readlink -f "$shared/sysroot")
  local toolchain
  toolchain=$(bash "$ROOT/scripts/setup-uclibc.sh" "$ARCH")
  # shellcheck disable=SC1091  # written by setup-uclibc.sh
  . "$toolchain/toolchain.env"
  local cc=$BIN/$TRIPLE-gcc

  mkdir -p "$OUT"
  local root=$OUT/root
  rm -rf "$root"
  mkdir -p "$root/bin" "$root/board" "$root/lib" "$root/usr/lib" "$root/etc"
  cp "$busybox" "$root/bin/busybox"
  cp "$ROOT/tests/board/init" "$root/init"
  cp "$ROOT/tests/board/run.sh" "$root/board/run.sh"
  chmod 0755 "$root/init" "$root/bin/busybox"
  # The test programs, static against uClibc-ng: they need nothing of the image.
  local prog
  for prog in tests/harness/fake_prog.c:fake_prog tests/harness/unpack_tool.c:m01_load tests/board/board_probe.c:board_probe; do
    "$cc" -static -Os -Wall -Wextra -Werror -o "$root/board/${prog#*:}" "$ROOT/${prog%%:*}" ||
      vm_die "cannot build ${prog%%:*} for $ARCH"
  done
  cp "$shared/kestal-supervisor" "$root/board/sup-dynamic"
  cp "$static/kestal-supervisor" "$root/board/sup-static"
  # OpenWrt's C library: the static musl build runs every scenario as well.
  if [ "$ARCH" = mipsel ]; then
    [ -x "$ROOT/build-musl-mipsel-static/kestal-supervisor" ] ||
      vm_die "build-musl-mipsel-static is missing (make musl-mipsel-static)"
    cp "$ROOT/build-musl-mipsel-static/kestal-supervisor" "$root/board/sup-musl"
  fi
  # What the dynamic build needs at run time, as on the device.
  cp -L "$sysroot/lib/ld-uClibc.so.0" "$sysroot/lib/libc.so.0" "$root/lib/"
  cp -L "$sysroot/usr/lib/libcjson.so.1" "$root/usr/lib/"
  cp "$sysroot/etc/ld.so.cache" "$root/etc/"
  if [ -n "$kdir" ]; then
    vm_add_modules "$kdir" "$root" virtio_pci virtio_blk crc32c_generic ext4
  fi
  vm_make_initramfs "$root" "$OUT/initramfs.cpio.gz"
  ln -sfn "$kernel" "$OUT/vmlinux"
  vm_log "board-$ARCH image ready in $((SECONDS - started)) s: $OUT/vmlinux, $OUT/initramfs.cpio.gz"
}

# A fresh ext4 /data for every boot.
make_disk() {
  rm -f "$OUT/data.img"
  truncate -s 64M "$OUT/data.img"
  mkfs.ext4 -q -F -L data "$OUT/data.img" || vm_die "mkfs.ext4 failed"
}

run_board() {
  rm -f "$OUT/result" "$OUT/console.log"   # nothing of an earlier run is read as this one's
  [ -f "$OUT/initramfs.cpio.gz" ] && [ -e "$OUT/vmlinux" ] || vm_die "no board image (scripts/vm/board.sh $ARCH image)"
  make_disk
  local log=$OUT/console.log started=$SECONDS rc=0
  local -a args
  mapfile -t args < <(qemu_args "$OUT/vmlinux" "$OUT/initramfs.cpio.gz" "$OUT/data.img" run)
  vm_run_qemu "$ARCH" "$RUN_LIMIT" "$log" "${args[@]}" || rc=$?
  sed -i 's/\r$//' "$log"   # the serial console ends its lines with CR LF
  local wall=$((SECONDS - started)) passed=0 failed=0
  passed=$(grep -c '^board: result .* pass' "$log" || true)
  failed=$(grep -c '^board: result .* fail' "$log" || true)
  grep -E '^board: (booted|kernel|figure|FAIL)' "$log" >&2 || true
  if ! grep -q '^board: done ' "$log"; then
    echo "board-$ARCH: the run did not finish (qemu status $rc); the console's end:" >&2
    tail -n 30 "$log" >&2
    failed=$((failed + 1))
  else
    grep '^board: done ' "$log" >&2
  fi
  [ "$passed" -gt 0 ] || failed=$((failed + 1))
  echo "board-$ARCH: $wall s of wall time for boot and scenarios; console in $log" >&2
  printf 'passed %d failed %d seconds %d\n' "$passed" "$failed" "$wall" >"$OUT/result"
  [ "$failed" -eq 0 ]
}

shell_board() {
  [ -f "$OUT/initramfs.cpio.gz" ] && [ -e "$OUT/vmlinux" ] || vm_die "no board image (scripts/vm/board.sh $ARCH image)"
  make_disk
  local -a args
  mapfile -t args < <(qemu_args "$OUT/vmlinux" "$OUT/initramfs.cpio.gz" "$OUT/data.img" shell)
  echo "board-$ARCH: qemu-system-$ARCH ${args[*]} -display none -serial mon:stdio -no-reboot" >&2
  echo "board-$ARCH: Ctrl-A X leaves qemu; poweroff -f in the guest ends it" >&2
  exec "qemu-system-$ARCH" "${args[@]}" -display none -serial mon:stdio -no-reboot
}

case $MODE in
  image) build_image ;;
  run) run_board ;;
  shell) shell_board ;;
  *) vm_die "usage: board.sh mipsel|mips image|run|shell" ;;
esac
