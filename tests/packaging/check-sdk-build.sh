#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with the README's SDK commands, exactly as written there, in a
# directory laid out as an OpenWrt SDK's staging_dir:
#
#   tests/packaging/check-sdk-build.sh OUT
#
#   OUT/staging_dir/toolchain-mipsel_24kc_gcc-VERSION_musl/
#       bin/mipsel-openwrt-linux-musl-{gcc,g++,strip,...}
#                      a compiler that knows its own C library, as OpenWrt's
#                      does (Debian's mipsel cross compiler with the musl
#                      sysroot's paths), and binutils under the SDK's names
#       include/, lib/ musl's headers and the kernel's, musl's libc.so, libc.a,
#                      start files and loader
#   OUT/staging_dir/target-mipsel_24kc_musl/usr/
#       include/cjson/cJSON.h, lib/libcjson.so*, lib/libcjson.a
#
# all made from the musl sysroot of scripts/setup-musl.sh (cached). The
# README's blocks between "<!-- sdk-build:begin -->" and its end marker (the
# shared build and its install) and "<!-- sdk-static:begin -->" (the static
# build) run in a copy of the files an SDK package copies (as OpenWrt's
# Build/Prepare does), with STAGING_DIR set. Then the results are checked:
# MIPS, little-endian, musl's loader, only the C library and cJSON needed,
# the install stripped and where the packages expect it, and kestal-status
# runs under qemu-user. Exit status 0 when all holds.
set -euo pipefail

die() { printf 'check-sdk-build: FAIL: %s\n' "$*" >&2; exit 1; }
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
# shellcheck source=../../scripts/sysroot-lib.sh
. "$root/scripts/sysroot-lib.sh"

toolchain=$(bash "$root/scripts/setup-musl.sh" mipsel)
# shellcheck disable=SC1091  # written by setup-musl.sh
. "$toolchain/toolchain.env"
cross=mipsel-linux-gnu
sdk_triple=mipsel-openwrt-linux-musl

# --- the staging_dir ---------------------------------------------------------------
rm -rf "$out/staging_dir" "$out/tree"
staging=$out/staging_dir
tc=$staging/toolchain-mipsel_24kc_gcc-$("$cross-gcc" -dumpfullversion)_musl
target=$staging/target-mipsel_24kc_musl
mkdir -p "$tc/bin" "$tc/lib" "$target/usr/include" "$target/usr/lib"
cp -a "$SYSROOT/usr/include" "$tc/"
rm -rf "$tc/include/cjson"
cp -a "$SYSROOT"/usr/lib/*.o "$SYSROOT"/usr/lib/*.a "$SYSROOT/usr/lib/libc.so" "$tc/lib/"
rm -f "$tc/lib/libcjson.a"
ln -s libc.so "$tc/lib/$(basename "$LOADER")"
cp -a "$toolchain/c++-overlay" "$tc/"
for driver in gcc:0 g++:1; do
  sysroot_write_wrapper "$tc/bin" "$sdk_triple-${driver%:*}" "${driver%:*}" "${driver#*:}" "$tc" "$cross" \
    musl "$LOADER" "$tc/c++-overlay" ""
done
for tool in ar as ld nm objcopy objdump ranlib readelf strip; do
  ln -s "$(command -v "$cross-$tool")" "$tc/bin/$sdk_triple-$tool"
done
cp -a "$SYSROOT/usr/include/cjson" "$target/usr/include/"
cp -a "$SYSROOT"/usr/lib/libcjson.* "$target/usr/lib/"

# --- the README's commands -----------------------------------------------------------
readme_block() {  # MARKER: the lines of the fenced block after <!-- MARKER:begin -->
  awk -v m="<!-- $1:begin" 'index($0, m) == 1 {on = 1; next}
    on && /^```/ {if (fenced) exit; fenced = 1; next}
    on && fenced {print}' "$root/README.md"
}
mkdir -p "$out/tree"
cp -a "$root/CMakeLists.txt" "$root/cmake" "$root/src" "$root/doc" "$root/packaging" "$out/tree/"
for block in sdk-build sdk-static; do
  readme_block "$block" >"$out/$block.sh"
  [ -s "$out/$block.sh" ] || die "README.md has no fenced block after <!-- $block:begin"
  echo "check-sdk-build: running README.md's $block block in $out/tree:"
  sed 's/^/  /' "$out/$block.sh"
  (cd "$out/tree" && STAGING_DIR=$staging PATH=$PATH bash -euo pipefail "$out/$block.sh") ||
    die "README.md's $block block failed"
done

# --- what it built -------------------------------------------------------------------
readelf=$cross-readelf
check_mips_musl() {  # BINARY STATIC(0|1)
  local bin=$1
  [ -x "$bin" ] || die "$bin missing"
  "$readelf" -h "$bin" | grep -q 'MIPS' || die "$bin is not a MIPS binary"
  "$readelf" -h "$bin" | grep -q 'little endian' || die "$bin is not little-endian"
  if [ "$2" = 1 ]; then
    ! "$readelf" -d "$bin" | grep -q NEEDED || die "$bin is not static"
  else
    "$readelf" -l "$bin" | grep -qF "[Requesting program interpreter: $LOADER]" || die "$bin does not ask for $LOADER"
    sh "$root/tests/check-needed-libs.sh" "$bin" "$readelf" || die "$bin needs more than the C library and cJSON"
  fi
}
stage=$out/tree/stage
for bin in "$stage/usr/lib/kestal/kestal-supervisor" "$stage/usr/bin/kestal-status"; do
  check_mips_musl "$bin" 0
  ! "$readelf" -S -W "$bin" | grep -q '\.symtab' || die "$bin was installed unstripped"
done
[ -f "$stage/usr/lib/kestal/config" ] || die "no config installed in /usr/lib/kestal"
for bin in kestal-supervisor kestal-status; do
  check_mips_musl "$out/tree/build-sdk-static/$bin" 1
done

# kestal-status reads only: a run file that is not there is "not running" (3).
status=0
LD_LIBRARY_PATH=$target/usr/lib qemu-mipsel-static -L "$tc" "$stage/usr/bin/kestal-status" "$out/none.run" \
  >"$out/status.txt" 2>&1 || status=$?
[ "$status" = 3 ] || die "the shared kestal-status ended with $status: $(cat "$out/status.txt")"
status=0
qemu-mipsel-static "$out/tree/build-sdk-static/kestal-status" "$out/none.run" >"$out/status.txt" 2>&1 || status=$?
[ "$status" = 3 ] || die "the static kestal-status ended with $status: $(cat "$out/status.txt")"
echo "check-sdk-build: ok (the README's SDK commands in $staging)"
