#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prepare a Debian 12 host for the mipsel cross build of kestal-supervisor.
#
#   scripts/setup-mipsel.sh [SYSROOT]      (default: build-mipsel/sysroot)
#
# 1. Installs the cross toolchain and qemu-user when missing.
# 2. Builds SYSROOT, the one directory both the compiler side and qemu use:
#      SYSROOT/lib/*        -> symlinks to /usr/mipsel-linux-gnu/lib/* (the
#                              mipsel glibc shipped with the cross toolchain,
#                              incl. lib/ld.so.1 and libc.so.6)
#      SYSROOT/usr/...      <- libcjson1, libcjson-dev and libgtest-dev for
#                              mipsel, unpacked with dpkg-deb -x (not installed)
#    so `qemu-mipsel-static -L SYSROOT prog` finds the loader, libc and
#    libcjson.so.1 (in usr/lib/mipsel-linux-gnu, a default loader path).
#
# These packages are *unpacked*, never installed as libcjson1:mipsel etc.:
# the mipsel archive can lag the amd64 libc6 by a security update, and a
# multiarch install would then want a libc6:mipsel that clashes with the
# installed libc6:amd64.  The mipsel architecture is only registered with
# dpkg so that `apt-get download` can see the mipsel package lists.
#
# Idempotent: packages are checked first, the sysroot carries a stamp file.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SYSROOT=${1:-build-mipsel/sysroot}
case $SYSROOT in /*) ;; *) SYSROOT=$REPO_ROOT/$SYSROOT ;; esac
CACHE_DIR=$(dirname "$SYSROOT")/deb-cache
CROSS_LIB=/usr/mipsel-linux-gnu/lib
STAMP=$SYSROOT/.kestal-sysroot.stamp
SYSROOT_LAYOUT=3   # bump when the layout below changes

HOST_PACKAGES=(gcc-mipsel-linux-gnu g++-mipsel-linux-gnu qemu-user-static
               binutils-mipsel-linux-gnu)
# googletest (static libs + relocatable CMake config) lets the test suite be
# cross-built too; its binaries then run under qemu through ctest.
MIPSEL_DEBS=(libcjson1:mipsel libcjson-dev:mipsel libgtest-dev:mipsel)

if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
    die "this script needs a Debian-based host (apt-get and dpkg not found)"
fi

# --- 1. host packages -----------------------------------------------------
apt_install "${HOST_PACKAGES[@]}"
for t in mipsel-linux-gnu-gcc mipsel-linux-gnu-g++ mipsel-linux-gnu-readelf qemu-mipsel-static; do
    command -v "$t" >/dev/null || die "$t is still missing after installing the packages"
done
if [ ! -e "$CROSS_LIB/ld.so.1" ] || [ ! -e "$CROSS_LIB/libc.so.6" ]; then
    die "$CROSS_LIB has no ld.so.1/libc.so.6 (libc6-mipsel-cross missing?)"
fi

# --- 2. sysroot -------------------------------------------------------------
cross_libc_ver=$(dpkg-query -W -f='${Version}' libc6-mipsel-cross 2>/dev/null || echo unknown)
want_stamp="layout=$SYSROOT_LAYOUT libc6-mipsel-cross=$cross_libc_ver"
if [ -f "$STAMP" ] && [ "$(head -n1 "$STAMP")" = "$want_stamp" ] \
   && [ -e "$SYSROOT/usr/lib/mipsel-linux-gnu/libcjson.so.1" ]; then
    log "sysroot up to date: $SYSROOT"
    exit 0
fi

apt_add_arch mipsel
debs=()
for p in "${MIPSEL_DEBS[@]}"; do
    ver=$(apt_candidate "$p")
    [ -n "$ver" ] || { apt_update; ver=$(apt_candidate "$p"); }
    [ -n "$ver" ] || die "apt has no mipsel package $p; check the Debian mirror"
    deb=$(deb_download "${p%%:*}" mipsel "$ver" "$CACHE_DIR")
    debs+=("$deb")
done

log "building $SYSROOT"
rm -rf "$SYSROOT"
mkdir -p "$SYSROOT/lib" "$SYSROOT/usr/lib/mipsel-linux-gnu"
for f in "$CROSS_LIB"/*; do
    ln -s "$f" "$SYSROOT/lib/$(basename "$f")"
done
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$SYSROOT" || die "dpkg-deb -x $deb failed"
done
[ -e "$SYSROOT/usr/lib/mipsel-linux-gnu/libcjson.so.1" ] \
    || die "libcjson.so.1 missing from the unpacked packages"

# Debian's cJSON CMake package config hard-codes /usr (IMPORTED_LOCATION
# /usr/lib/mipsel-linux-gnu/libcjson.so.1.7.15, include dir /usr/include).
# Unpacked into a sysroot that makes find_package(cJSON CONFIG) abort on the
# missing library, or pick up the host's /usr/include.  Make the files
# relocatable: every path is derived from where the config file sits
# (<prefix>/lib/mipsel-linux-gnu/cmake/cJSON -> <prefix> is four levels up).
# The .pc file needs no change: PKG_CONFIG_SYSROOT_DIR prefixes its paths.
CJSON_CMAKE_DIR=$SYSROOT/usr/lib/mipsel-linux-gnu/cmake/cJSON
if [ -d "$CJSON_CMAKE_DIR" ]; then
    # shellcheck disable=SC2016  # CMake code, expanded by CMake
    prefix_from_here='get_filename_component(_kestal_cjson_prefix "${CMAKE_CURRENT_LIST_DIR}/../../../.." ABSOLUTE)'
    sed -i -e "1i $prefix_from_here" \
           -e 's|"/usr/include"|"${_kestal_cjson_prefix}/include"|g' \
        "$CJSON_CMAKE_DIR/cJSONConfig.cmake"
    sed -i -e "s|^set(_IMPORT_PREFIX \"/usr\")|$prefix_from_here\nset(_IMPORT_PREFIX \"\${_kestal_cjson_prefix}\")|" \
           -e 's|"/usr/include"|"${_IMPORT_PREFIX}/include"|g' \
        "$CJSON_CMAKE_DIR/cjson.cmake"
    sed -i -e 's|"/usr/lib/|"${_IMPORT_PREFIX}/lib/|g' "$CJSON_CMAKE_DIR"/cjson-*.cmake
    if grep -n '"/usr' "$CJSON_CMAKE_DIR"/*.cmake; then
        die "could not make the cJSON CMake config relocatable (lines above still name /usr)"
    fi
fi

{
    echo "$want_stamp"
    for deb in "${debs[@]}"; do basename "$deb"; done
} >"$STAMP"
log "sysroot ready: $SYSROOT"
log "run mipsel programs with: qemu-mipsel-static -L $SYSROOT PROGRAM"
