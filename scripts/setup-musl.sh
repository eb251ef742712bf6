#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds, once per version and configuration, a musl sysroot for a MIPS board
# (OpenWrt's C library) and the compiler wrappers that build against it.
#
#   scripts/setup-musl.sh mipsel|mips       prints the toolchain directory
#
# The toolchain directory (cached outside the clone, see KESTAL_CACHE_DIR) holds
#   sysroot/        musl installed with prefix /usr and its loader in /lib
#                   (lib/ld-musl-ARCH.so.1, a relative link to usr/lib/libc.so),
#                   the kernel headers, and cJSON built from Debian's source
#                   package (libcjson.so.1 and libcjson.a)
#   bin/ARCH-musl-gcc, bin/ARCH-musl-g++
#                   Debian's cross compilers with the glibc paths cut off
#   c++-overlay/    libstdc++'s glibc-only tests made to fit musl
#   toolchain.env   TRIPLE, SYSROOT, BIN and LOADER for the caller
#
# musl comes from Debian's `musl` source package (with Debian's patches),
# fetched through the private deb-src list of scripts/vm/lib.sh and checked
# against its .dsc; it is configured for the cross compiler's default ABI
# (o32, hard float) and built in about a minute. The result is keyed by every
# version and option that goes into it, as the uClibc-ng sysroots are.
set -euo pipefail
# shellcheck source=sysroot-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sysroot-lib.sh"

ARCH=${1:-}
case $ARCH in
  mipsel|mips) ;;
  *) die "usage: setup-musl.sh mipsel|mips" ;;
esac
CROSS=$ARCH-linux-gnu
CACHE_ROOT=$(cache_root)
LAYOUT=2   # bump whenever a change here changes what the script produces
# Hard float, as the cross compiler's default: the loader is ld-musl-ARCH.so.1
# (a soft-float musl names it ld-musl-ARCH-sf.so.1).
LOADER=/lib/ld-musl-$ARCH.so.1
MUSL_CONFIGURE=(--target="$CROSS" --prefix=/usr --syslibdir=/lib --disable-wrapper --enable-shared --enable-static)
MUSL_CFLAGS=-Os
HOST_PACKAGES=("gcc-$CROSS" "g++-$CROSS" "binutils-$CROSS" "linux-libc-dev-$ARCH-cross"
               qemu-user-static make dpkg-dev)

apt_install "${HOST_PACKAGES[@]}"
GCC_VERSION=$("$CROSS-gcc" -dumpfullversion)
# The source package's version decides the key: apt's candidate for the
# binary package of the same source.
MUSL_DEB_VERSION=$(apt_candidate musl-dev)
[ -n "$MUSL_DEB_VERSION" ] || { apt_update; MUSL_DEB_VERSION=$(apt_candidate musl-dev); }
[ -n "$MUSL_DEB_VERSION" ] || die "apt knows no musl version"
MUSL_VERSION=${MUSL_DEB_VERSION%-*}

# --- the key -----------------------------------------------------------------
key_text=$(printf '%s\n' "layout=$LAYOUT" "arch=$ARCH" "musl=$MUSL_DEB_VERSION" \
  "gcc=$(dpkg-query -W -f='${Version}' "gcc-$CROSS")" "g++=$(dpkg-query -W -f='${Version}' "g++-$CROSS")" \
  "headers=$(dpkg-query -W -f='${Version}' "linux-libc-dev-$ARCH-cross")" \
  "options=${MUSL_CONFIGURE[*]} CFLAGS=$MUSL_CFLAGS")
KEY=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
TOOLCHAIN=$CACHE_ROOT/musl-$MUSL_VERSION-$ARCH-$KEY
# WORK/out: the toolchain, built in the work directory WORK.
build_toolchain() {
  WORK=$1
  SYSROOT=$WORK/out/sysroot
  mkdir -p "$SYSROOT/usr/include" "$WORK/out/bin"
  started=$SECONDS

  # --- musl ------------------------------------------------------------------------
  log "building musl $MUSL_DEB_VERSION for $ARCH"
  DSC=$(vm_fetch_source "$WORK/musl" musl "$MUSL_DEB_VERSION")
  [ "$(sed -n 's/^Version: //p' "$DSC")" = "$MUSL_DEB_VERSION" ] || die "the archive's musl source is not $MUSL_DEB_VERSION"
  SRC=$WORK/musl/src/tree
  (cd "$SRC" && CC="$CROSS-gcc" CROSS_COMPILE="$CROSS-" CFLAGS="$MUSL_CFLAGS" ./configure "${MUSL_CONFIGURE[@]}") \
    >"$WORK/build.log" 2>&1 || die "musl configure failed: $(tail -n 5 "$WORK/build.log")"
  make -C "$SRC" -j "$(nproc)" >>"$WORK/build.log" 2>&1 || die "musl build failed: $(tail -n 20 "$WORK/build.log")"
  make -C "$SRC" DESTDIR="$SYSROOT" install >>"$WORK/build.log" 2>&1 || die "musl install failed"
  # musl links its loader to /usr/lib/libc.so by absolute path, which qemu's -L
  # would resolve on this machine: make it relative to the sysroot.
  ln -sfn ../usr/lib/libc.so "$SYSROOT$LOADER"
  [ -e "$SYSROOT$LOADER" ] && [ -f "$SYSROOT/usr/lib/crt1.o" ] || die "no loader or start files in $SYSROOT"

  # Only the kernel's own headers: the rest of /usr/CROSS/include is glibc.
  for d in asm asm-generic linux mtd; do
    cp -a "/usr/$CROSS/include/$d" "$SYSROOT/usr/include/"
  done

  # --- compiler wrappers -----------------------------------------------------------
  CXX_INCLUDE=/usr/$CROSS/include/c++/$(basename "$(ls -d /usr/"$CROSS"/include/c++/*/ | tail -n 1)")
  ORIGINAL_OS_DEFINES=$CXX_INCLUDE/$CROSS/bits/os_defines.h
  [ -f "$ORIGINAL_OS_DEFINES" ] || die "no libstdc++ headers under $CXX_INCLUDE"
  grep -q '__GLIBC_PREREQ' "$ORIGINAL_OS_DEFINES" ||
    die "libstdc++'s os_defines.h ($GCC_VERSION) no longer tests __GLIBC_PREREQ: review the overlay"
  # libstdc++'s Linux header tests glibc's version with __GLIBC_PREREQ, which
  # musl does not define; for musl every such test is false.
  OVERLAY=$WORK/out/c++-overlay
  mkdir -p "$OVERLAY/bits"
  cat >"$OVERLAY/bits/os_defines.h" <<'EOF'
/* libstdc++'s glibc version tests, answered for musl. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
#include_next <bits/os_defines.h>
EOF

  FINAL=$TOOLCHAIN
  for driver in gcc:0 g++:1; do
    sysroot_write_wrapper "$WORK/out/bin" "$ARCH-musl-${driver%:*}" "${driver%:*}" "${driver#*:}" "$FINAL/sysroot" "$CROSS" \
      musl "$LOADER" "$FINAL/c++-overlay"
  done

  # --- cJSON from Debian's source package ----------------------------------------
  # The wrapper names its final directory, which does not exist yet: build with
  # a copy that points into the work tree.
  sed "s|$FINAL|$WORK/out|g" "$WORK/out/bin/$ARCH-musl-gcc" >"$WORK/cc" && chmod 0755 "$WORK/cc"
  CJSON_VERSION=$(sysroot_build_cjson "$WORK" "$SYSROOT" "$WORK/cc" "$CROSS")

  {
    echo "TRIPLE=$ARCH-musl"
    echo "SYSROOT=$FINAL/sysroot"
    echo "BIN=$FINAL/bin"
    echo "LOADER=$LOADER"
    echo "MUSL_VERSION=$MUSL_DEB_VERSION"
    echo "CJSON_VERSION=$CJSON_VERSION"
  } >"$WORK/out/toolchain.env"
  printf '%s\n' "$key_text" >"$WORK/out/key.txt"
  log "toolchain built in $((SECONDS - started)) s: $TOOLCHAIN"
}

# Another build of the same toolchain, under make -j, finishes first.
cached_build "$TOOLCHAIN" toolchain.env "musl-$ARCH" build_toolchain
echo "$TOOLCHAIN"
