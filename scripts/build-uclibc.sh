#!/usr/bin/env bash
# Builds the supervisor for a uClibc-ng MIPS device, as its own SDK would:
#
#   scripts/build-uclibc.sh uclibc-mipsel|uclibc-mips[-static]
#
# into build-NAME/ with cmake/sdk-toolchain.cmake and the toolchain that
# scripts/setup-uclibc.sh makes (cached). The dynamic build needs libc.so.0
# and libcjson.so.1 at run time, as on the device; it also builds the preload
# shims, the fake program and the unpack stand-in of the end-to-end tests for
# that machine. The static build needs nothing at all.
# build-NAME/sysroot points at the sysroot, for qemu's -L and QEMU_LD_PREFIX.
set -euo pipefail

name=${1:-}
case $name in
  uclibc-mipsel|uclibc-mips) static=OFF ;;
  uclibc-mipsel-static|uclibc-mips-static) static=ON ;;
  *) echo "usage: build-uclibc.sh uclibc-mipsel|uclibc-mips[-static]" >&2; exit 2 ;;
esac
arch=${name#uclibc-}
arch=${arch%-static}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-$name

toolchain=$(bash "$root/scripts/setup-uclibc.sh" "$arch")
# shellcheck disable=SC1091  # written by setup-uclibc.sh
. "$toolchain/toolchain.env"
cjson_lib=$SYSROOT/usr/lib/libcjson.so
[ "$static" = ON ] && cjson_lib=$SYSROOT/usr/lib/libcjson.a

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/sdk-toolchain.cmake" \
  -DKESTAL_TARGET_TRIPLE="$TRIPLE" -DKESTAL_TOOLCHAIN_PREFIX="$BIN" -DKESTAL_SDK_SYSROOT="$SYSROOT" \
  -DKESTAL_CJSON_INCLUDE="$SYSROOT/usr/include" -DKESTAL_CJSON_LIB="$cjson_lib" \
  -DKESTAL_STATIC="$static" -DKESTAL_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
ln -sfn "$SYSROOT" "$build/sysroot"
