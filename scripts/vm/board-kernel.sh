#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds, once per source version and configuration, a big-endian MIPS Malta
# kernel for the mips board (Debian ships no big-endian MIPS port):
#
#   scripts/vm/board-kernel.sh        prints the path of the cached vmlinux
#
# Source: Debian's linux-source-6.1. Configuration: malta_defconfig turned
# big-endian, with no modules and of networking only Unix sockets (the
# watchdog's notify socket; no IP, which also drops netfilter, IPVS, wireless
# and NFS), no SCSI/ATA, USB, sound, framebuffer, DRM or VT;
# built in: initramfs, devtmpfs, tmpfs, ext4 on virtio-blk over PCI, the 8250
# console, and event tracing (the board run reads the task_newtask event to
# see the supervisor's clone flags); for the flash power-cut runs, the Malta
# NOR flash (CFI, Intel command set, partitions from the device tree or the
# command line), a RAM-backed MTD device, JFFS2, UBI, UBIFS and overlayfs.
# The result is cached outside the clone, keyed by the source package, the
# compiler and the configuration below.
set -euo pipefail

LAYOUT=1   # bump whenever a change here changes what the script produces
CROSS=mips-linux-gnu

# Options over malta_defconfig: NAME=y|n|VALUE.
OPTIONS=(
  CPU_BIG_ENDIAN=y CPU_LITTLE_ENDIAN=n CPU_MIPS32_R2=y
  MODULES=n NET=y UNIX=y INET=n WIRELESS=n WLAN=n NETDEVICES=n BT=n NFC=n
  BLK_DEV_INITRD=y RD_GZIP=y
  DEVTMPFS=y DEVTMPFS_MOUNT=n TMPFS=y PROC_FS=y SYSFS=y
  PCI=y VIRTIO_MENU=y VIRTIO=y VIRTIO_PCI=y VIRTIO_PCI_LEGACY=y VIRTIO_BLK=y
  EXT4_FS=y EXT4_USE_FOR_EXT2=y EXT2_FS=n BLK_DEV_RAM=n PROC_KCORE=n
  SERIAL_8250=y SERIAL_8250_CONSOLE=y
  FTRACE=y TRACING=y FTRACE_SYSCALLS=y FUNCTION_TRACER=n DYNAMIC_FTRACE=n
  SCSI=n ATA=n MD=n USB_SUPPORT=n SOUND=n FB=n DRM=n VT=n INPUT=n HID=n
  I2C=n SPI=n HWMON=n THERMAL=n WATCHDOG=n MEDIA_SUPPORT=n NEW_LEDS=n
  BTRFS_FS=n XFS_FS=n REISERFS_FS=n JFS_FS=n GFS2_FS=n OCFS2_FS=n NILFS2_FS=n
  QUOTA=n ISO9660_FS=n UDF_FS=n MSDOS_FS=n VFAT_FS=n NTFS_FS=n HFS_FS=n HFSPLUS_FS=n
  CRAMFS=n SQUASHFS=n ROMFS_FS=n SYSV_FS=n UFS_FS=n MINIX_FS=n EFS_FS=n BEFS_FS=n
  AUTOFS_FS=n FUSE_FS=n FSCACHE=n NLS=n
  MTD=y MTD_OF_PARTS=y MTD_CMDLINE_PARTS=y MTD_CFI=y MTD_CFI_INTELEXT=y
  MTD_PHYSMAP=y MTD_PHYSMAP_OF=y MTD_MTDRAM=y MTD_UBI=y JFFS2_FS=y UBIFS_FS=y OVERLAY_FS=y
  DEBUG_INFO_NONE=y DEBUG_INFO=n KALLSYMS_ALL=n MAGIC_SYSRQ=n SECURITY=n
  CRYPTO_MANAGER_DISABLE_TESTS=y
)
HOST_PACKAGES=(linux-source-6.1 "gcc-$CROSS" "binutils-$CROSS" make flex bison bc xz-utils)

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
apt_install "${HOST_PACKAGES[@]}"
CACHE_ROOT=$(cache_root)

TARBALL=/usr/src/linux-source-6.1.tar.xz
[ -f "$TARBALL" ] || die "linux-source-6.1 installed no $TARBALL"
key_text=$(printf '%s\n' "layout=$LAYOUT" \
  "source=$(dpkg-query -W -f='${Version}' linux-source-6.1)" \
  "gcc=$(dpkg-query -W -f='${Version}' "gcc-$CROSS")" \
  "binutils=$(dpkg-query -W -f='${Version}' "binutils-$CROSS")" \
  "options=${OPTIONS[*]}")
KEY=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
OUT=$CACHE_ROOT/board-kernel-mips-6.1-$KEY
# WORK/out: vmlinux, its .config, the key and the build's duration.
build_kernel() {
  WORK=$1
  started=$SECONDS
  log "building a big-endian Malta kernel (about 10-15 minutes on two cores)"
  tar -xf "$TARBALL" -C "$WORK"
  SRC=$WORK/linux-source-6.1
  KMAKE=(make -C "$SRC" ARCH=mips CROSS_COMPILE="$CROSS-" -j "$(nproc)")
  "${KMAKE[@]}" malta_defconfig >"$WORK/build.log" 2>&1 || die "malta_defconfig failed"
  kconfig_set "$SRC/.config" CONFIG_ "${OPTIONS[@]}"
  "${KMAKE[@]}" olddefconfig >>"$WORK/build.log" 2>&1 || die "olddefconfig failed"
  for o in "${OPTIONS[@]}"; do   # what the board needs must have held
    case $o in
      CPU_BIG_ENDIAN=y|UNIX=y|BLK_DEV_INITRD=y|DEVTMPFS=y|TMPFS=y|VIRTIO_PCI=y|VIRTIO_BLK=y|EXT4_FS=y|SERIAL_8250_CONSOLE=y|FTRACE_SYSCALLS=y|\
      MTD_PHYSMAP_OF=y|MTD_CFI_INTELEXT=y|MTD_CMDLINE_PARTS=y|MTD_MTDRAM=y|MTD_UBI=y|JFFS2_FS=y|UBIFS_FS=y|OVERLAY_FS=y)
        grep -qx "CONFIG_$o" "$SRC/.config" || die "CONFIG_$o did not hold after olddefconfig" ;;
      MODULES=n|INET=n)
        ! grep -q "^CONFIG_${o%=n}=y" "$SRC/.config" || die "CONFIG_${o%=n} is still set" ;;
    esac
  done
  nice -n 10 "${KMAKE[@]}" vmlinux >>"$WORK/build.log" 2>&1 || die "kernel build failed: $(tail -n 20 "$WORK/build.log")"
  mkdir -p "$WORK/out"
  cp "$SRC/vmlinux" "$SRC/.config" "$WORK/out/"
  printf '%s\n' "$key_text" >"$WORK/out/key.txt"
  echo "$((SECONDS - started))" >"$WORK/out/build-seconds"
  log "kernel built in $((SECONDS - started)) s: $OUT/vmlinux"
}

# Another build of the same kernel finishes first.
cached_build "$OUT" vmlinux board-kernel-mips build_kernel
echo "$OUT/vmlinux"
