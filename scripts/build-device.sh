#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the supervisor for a MIPS device's own C library, as its SDK would:
#
#   scripts/build-device.sh uclibc-mipsel|uclibc-mips|musl-mipsel|musl-mips[-static]
#
# into build-NAME/ with cmake/sdk-toolchain.cmake and the toolchain that
# scripts/setup-uclibc.sh or scripts/setup-musl.sh makes (cached). The
# dynamic build needs the C library and libcjson.so.1 at run time, as on the
# device; it also builds the preload shims, the fake program and the unpack
# stand-in of the end-to-end tests for that machine. The static build needs
# nothing at all. build-NAME/sysroot points at the sysroot, for qemu's -L and
# QEMU_LD_PREFIX. The project's own builds turn warnings into errors.
set -euo pipefail

name=${1:-}
case $name in
  uclibc-mipsel|uclibc-mips|musl-mipsel|musl-mips) static=OFF ;;
  uclibc-mipsel-static|uclibc-mips-static|musl-mipsel-static|musl-mips-static) static=ON ;;
  *) echo "usage: build-device.sh uclibc-mipsel|uclibc-mips|musl-mipsel|musl-mips[-static]" >&2; exit 2 ;;
esac
libc=${name%%-*}
arch=${name#"$libc"-}
arch=${arch%-static}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-$name

toolchain=$(bash "$root/scripts/setup-$libc.sh" "$arch")
# shellcheck disable=SC1091  # written by setup-uclibc.sh / setup-musl.sh
. "$toolchain/toolchain.env"
# A tree configured with another toolchain (its key changed) starts afresh:
# CMake keeps the compilers and their implicit directories from the first run.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "KESTAL_TOOLCHAIN_PREFIX:UNINITIALIZED=$BIN" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cjson_lib=$SYSROOT/usr/lib/libcjson.so
[ "$static" = ON ] && cjson_lib=$SYSROOT/usr/lib/libcjson.a

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/sdk-toolchain.cmake" \
  -DKESTAL_TARGET_TRIPLE="$TRIPLE" -DKESTAL_TOOLCHAIN_PREFIX="$BIN" -DKESTAL_SDK_SYSROOT="$SYSROOT" \
  -DKESTAL_CJSON_INCLUDE="$SYSROOT/usr/include" -DKESTAL_CJSON_LIB="$cjson_lib" \
  -DKESTAL_STATIC="$static" -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
ln -sfn "$SYSROOT" "$build/sysroot"
