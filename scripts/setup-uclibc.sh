#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds, once per version and configuration, a uClibc-ng sysroot for a MIPS
# board and the compiler wrappers that build against it.
#
#   scripts/setup-uclibc.sh mipsel|mips       prints the toolchain directory
#
# The toolchain directory (cached outside the clone, see KESTAL_CACHE_DIR) holds
#   sysroot/        uClibc-ng installed with RUNTIME_PREFIX=/ and DEVEL_PREFIX=/usr/,
#                   the kernel headers, cJSON built from Debian's source package
#                   (libcjson.so.1 and libcjson.a), and an ld.so.cache of its own
#   bin/ARCH-uclibc-gcc, bin/ARCH-uclibc-g++
#                   Debian's cross compilers with the glibc paths cut off
#   toolchain.env   TRIPLE, SYSROOT and BIN for the caller
#
# Everything comes from Debian's packages: uclibc-source (uClibc-ng 1.0.35),
# the cross compilers and kernel headers, and the cjson source package,
# fetched through a private deb-src list so that /etc/apt stays untouched.
# A build takes a few minutes per byte order on two cores; the result is keyed
# by every version and option that goes into it, so a rerun, or CI on the same
# machine, finds it ready.
set -euo pipefail
# shellcheck source=sysroot-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sysroot-lib.sh"

ARCH=${1:-}
case $ARCH in
  mipsel) ENDIAN=LITTLE; NOT_ENDIAN=BIG ;;
  mips) ENDIAN=BIG; NOT_ENDIAN=LITTLE ;;
  *) die "usage: setup-uclibc.sh mipsel|mips" ;;
esac
CROSS=$ARCH-linux-gnu
CACHE_ROOT=$(cache_root)
LAYOUT=2   # bump whenever a change here changes what the script produces

# The C library options. Threads and wide characters are there for
# libstdc++'s headers, not for the supervisor: <memory> reaches pthread.h,
# <string_view> and <cstdlib> reach the wide-character functions. The
# cross compilers default to o32, mips32r2, hard float and legacy NaN, so the
# library is built with its FPU support to match.
UCLIBC_OPTIONS=(
  "ARCH_${ENDIAN}_ENDIAN=y" "ARCH_WANTS_${ENDIAN}_ENDIAN=y"
  "ARCH_${NOT_ENDIAN}_ENDIAN=n" "ARCH_WANTS_${NOT_ENDIAN}_ENDIAN=n"
  "HAVE_SHARED=y" "HAS_NO_THREADS=n" "UCLIBC_HAS_THREADS_NATIVE=y"
  "UCLIBC_HAS_WCHAR=y" "UCLIBC_HAS_LOCALE=n" "UCLIBC_HAS_FPU=y"
  "RUNTIME_PREFIX=\"/\"" "DEVEL_PREFIX=\"/usr/\""
)
HOST_PACKAGES=(uclibc-source "gcc-$CROSS" "g++-$CROSS" "binutils-$CROSS" "linux-libc-dev-$ARCH-cross"
               qemu-user-static make xz-utils dpkg-dev patch)

apt_install "${HOST_PACKAGES[@]}"

TARBALLS=(/usr/src/uClibc-ng-*.tar.*)
[ -f "${TARBALLS[0]}" ] || die "uclibc-source installed no uClibc-ng tarball: nothing matches /usr/src/uClibc-ng-*.tar.*"
TARBALL=${TARBALLS[0]}
UCLIBC_VERSION=$(basename "$TARBALL" | sed -E 's/^uClibc-ng-(.*)\.tar\..*$/\1/')
GCC_VERSION=$("$CROSS-gcc" -dumpfullversion)

# --- the key -----------------------------------------------------------------
key_text=$(printf '%s\n' "layout=$LAYOUT" "arch=$ARCH" \
  "uclibc=$(dpkg-query -W -f='${Version}' uclibc-source) $(sha256sum "$TARBALL" | cut -c1-64)" \
  "gcc=$(dpkg-query -W -f='${Version}' "gcc-$CROSS")" "g++=$(dpkg-query -W -f='${Version}' "g++-$CROSS")" \
  "headers=$(dpkg-query -W -f='${Version}' "linux-libc-dev-$ARCH-cross")" \
  "options=${UCLIBC_OPTIONS[*]}")
KEY=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
TOOLCHAIN=$CACHE_ROOT/uclibc-ng-$UCLIBC_VERSION-$ARCH-$KEY
# WORK/out: the toolchain, built in the work directory WORK.
build_toolchain() {
  WORK=$1
  SYSROOT=$WORK/out/sysroot
  mkdir -p "$SYSROOT/usr/include" "$WORK/out/bin"
  started=$SECONDS

  # --- kernel headers ------------------------------------------------------------
  # Only the kernel's own directories: the rest of /usr/CROSS/include is glibc.
  KHEADERS=$WORK/kernel-headers
  mkdir -p "$KHEADERS"
  for d in asm asm-generic linux mtd; do
    cp -a "/usr/$CROSS/include/$d" "$KHEADERS/"
    cp -a "/usr/$CROSS/include/$d" "$SYSROOT/usr/include/"
  done

  # --- uClibc-ng -----------------------------------------------------------------
  log "building uClibc-ng $UCLIBC_VERSION for $ARCH (a few minutes)"
  tar -xf "$TARBALL" -C "$WORK"
  SRC=$WORK/uClibc-ng-$UCLIBC_VERSION
  make -C "$SRC" ARCH=mips defconfig >"$WORK/config.log" 2>&1 || die "defconfig failed: $(tail -n 5 "$WORK/config.log")"
  kconfig_set "$SRC/.config" "" "${UCLIBC_OPTIONS[@]}" "KERNEL_HEADERS=\"$KHEADERS\"" "CROSS_COMPILER_PREFIX=\"$CROSS-\""
  make -C "$SRC" ARCH=mips olddefconfig >>"$WORK/config.log" 2>&1 || die "olddefconfig failed"
  for option in "${UCLIBC_OPTIONS[@]}"; do
    name=${option%%=*} value=${option#*=}
    if [ "$value" = n ]; then
      grep -q "^$name=" "$SRC/.config" && die "option $name is still set after olddefconfig"
    else
      grep -qxF "$name=$value" "$SRC/.config" || die "option $name=$value did not hold after olddefconfig"
    fi
  done
  make -C "$SRC" ARCH=mips -j "$(nproc)" >"$WORK/build.log" 2>&1 || die "uClibc-ng build failed: $(tail -n 20 "$WORK/build.log")"
  make -C "$SRC" ARCH=mips PREFIX="$SYSROOT" install >>"$WORK/build.log" 2>&1 || die "uClibc-ng install failed"
  make -C "$SRC" ARCH=mips hostutils >>"$WORK/build.log" 2>&1 || die "uClibc-ng hostutils failed"
  [ -e "$SYSROOT/lib/ld-uClibc.so.0" ] && [ -e "$SYSROOT/lib/libc.so.0" ] || die "no loader or libc.so.0 in $SYSROOT/lib"

  # --- compiler wrappers -----------------------------------------------------------
  CXX_INCLUDE=/usr/$CROSS/include/c++/$(basename "$(ls -d /usr/"$CROSS"/include/c++/*/ | tail -n 1)")
  [ -d "$CXX_INCLUDE/$CROSS/bits" ] || die "no libstdc++ headers under $CXX_INCLUDE"

  # libstdc++'s configuration header describes glibc; uClibc-ng lacks these.
  OVERLAY=$WORK/out/c++-overlay
  mkdir -p "$OVERLAY/bits"
  cp "$CXX_INCLUDE/$CROSS/bits/c++config.h" "$OVERLAY/bits/c++config.h"
  for macro in _GLIBCXX_HAVE_AT_QUICK_EXIT _GLIBCXX_HAVE_QUICK_EXIT _GLIBCXX_HAVE_TIMESPEC_GET _GLIBCXX_USE_TMPNAM; do
    grep -qE "^#define $macro 1\$" "$OVERLAY/bits/c++config.h" \
      || die "libstdc++'s c++config.h ($GCC_VERSION) no longer defines $macro: review the overlay"
    sed -i -E "/^#define $macro 1\$/d" "$OVERLAY/bits/c++config.h"
  done

  FINAL=$TOOLCHAIN
  # The wrappers name their final place: they are moved there once complete.
  for driver in gcc:0 g++:1; do
    sysroot_write_wrapper "$WORK/out/bin" "$ARCH-uclibc-${driver%:*}" "${driver%:*}" "${driver#*:}" "$FINAL/sysroot" "$CROSS" \
      uClibc-ng /lib/ld-uClibc.so.0 "$FINAL/c++-overlay"
  done

  # --- cJSON from Debian's source package ----------------------------------------
  CC="$WORK/out/bin/$ARCH-uclibc-gcc"
  # The wrapper names its final directory, which does not exist yet: build with
  # a copy that points into the work tree.
  sed "s|$FINAL|$WORK/out|g" "$CC" >"$WORK/cc" && chmod 0755 "$WORK/cc"
  CJSON_VERSION=$(sysroot_build_cjson "$WORK" "$SYSROOT" "$WORK/cc" "$CROSS")

  # The loader's own cache; without one it would read this machine's
  # /etc/ld.so.cache (through qemu's prefix lookup) and call it corrupt.
  mkdir -p "$SYSROOT/etc"
  "$SRC/utils/ldconfig.host" -r "$SYSROOT" || die "ldconfig.host failed"

  {
    echo "TRIPLE=$ARCH-uclibc"
    echo "SYSROOT=$FINAL/sysroot"
    echo "BIN=$FINAL/bin"
    echo "UCLIBC_VERSION=$UCLIBC_VERSION"
    echo "CJSON_VERSION=$CJSON_VERSION"
  } >"$WORK/out/toolchain.env"
  printf '%s\n' "$key_text" >"$WORK/out/key.txt"
  log "toolchain built in $((SECONDS - started)) s: $TOOLCHAIN"
}

# Another build of the same toolchain, under make -j, finishes first.
cached_build "$TOOLCHAIN" toolchain.env "$ARCH" build_toolchain
echo "$TOOLCHAIN"
