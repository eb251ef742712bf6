#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds with the README's SDK commands, exactly as written there, in a
# directory laid out as an OpenWrt SDK after `./scripts/feeds install cJSON`
# and `make package/cJSON/compile`:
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
#                      what OpenWrt's cJSON package stages (its
#                      Build/InstallDev), and nothing more:
#       include/cjson/cJSON.h
#       lib/libcjson.so.X.Y.Z, libcjson.so.1, libcjson.so (the links)
#       lib/pkgconfig/libcjson.pc
#                      cJSON's own, with /usr turned into the staging
#                      directory's as the package does; no libcjson.a, no
#                      CMake package files
#   OUT/dl/cJSON-X.Y.Z.tar.gz
#                      the release tarball the package was built from
#
# the compiler and library made from the musl sysroot of scripts/setup-musl.sh
# (cached), cJSON's source from Debian's source package of the same version
# (fetched once, cached). Every fenced block of the README that follows a
# "<!-- sdk-NAME:begin" marker runs, in a copy of the files an SDK package
# copies (as OpenWrt's Build/Prepare does), with STAGING_DIR set: sdk-build
# (the shared build and its install) and sdk-static (the static build) at
# least. Then the results are checked: cJSON found where each block is meant
# to find it (the shared build through libcjson.pc, the static one compiled
# from the tarball), no tests built, MIPS, little-endian, musl's loader, only
# the C library and cJSON needed, the install stripped and where the packages
# expect it, and kestal-status runs under qemu-user. Exit status 0 when all
# holds.
set -euo pipefail

die() { printf 'check-sdk-build: FAIL: %s\n' "$*" >&2; exit 1; }
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
# shellcheck source=../../scripts/sysroot-lib.sh
. "$root/scripts/sysroot-lib.sh"

# The host's pkg-config reads the staged libcjson.pc, as on a real SDK's host.
apt_install pkg-config
toolchain=$(bash "$root/scripts/setup-musl.sh" mipsel)
# shellcheck disable=SC1091  # written by setup-musl.sh
. "$toolchain/toolchain.env"
cross=mipsel-linux-gnu
sdk_triple=mipsel-openwrt-linux-musl

# --- the staging_dir ---------------------------------------------------------------
rm -rf "$out/staging_dir" "$out/dl" "$out/tree"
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

# --- cJSON, as OpenWrt's cJSON package leaves it ----------------------------------
# Debian's source of the library in the musl sysroot, Debian's patches applied:
# the tree as a release tarball (top directory cJSON-X.Y.Z), and the template
# of libcjson.pc.
cjson_release=${CJSON_VERSION%%-*}
cjson_fetch() {  # WORK
  vm_fetch_source "$1/fetch" cjson "$CJSON_VERSION" >/dev/null
  mkdir -p "$1/out"
  cp "$1/fetch/src/tree/library_config/libcjson.pc.in" "$1/out/"
  tar -C "$1/fetch/src" --exclude=tree/debian --exclude=tree/.pc --transform "s,^tree,cJSON-$cjson_release," \
    -czf "$1/out/cJSON-$cjson_release.tar.gz" tree
}
cjson_source=$(cache_root)/cjson-source-$CJSON_VERSION
cached_build "$cjson_source" "cJSON-$cjson_release.tar.gz" cjson-source cjson_fetch
mkdir -p "$out/dl" "$target/usr/include/cjson" "$target/usr/lib/pkgconfig"
cp "$cjson_source/cJSON-$cjson_release.tar.gz" "$out/dl/"
cp "$SYSROOT/usr/include/cjson/cJSON.h" "$target/usr/include/cjson/"
cp -a "$SYSROOT"/usr/lib/libcjson.so* "$target/usr/lib/"
# As cJSON's install fills it in for the prefix /usr, then as the package's
# Build/InstallDev rewrites it: /usr becomes the staging directory's.
sed -e 's,@CMAKE_INSTALL_FULL_LIBDIR@,/usr/lib,; s,@CMAKE_INSTALL_FULL_INCLUDEDIR@,/usr/include,' \
    -e "s,@PROJECT_VERSION@,$cjson_release," -e "s,/usr,$target/usr,g" \
    "$cjson_source/libcjson.pc.in" >"$target/usr/lib/pkgconfig/libcjson.pc"
! grep -q @ "$target/usr/lib/pkgconfig/libcjson.pc" || die "libcjson.pc.in has changed: $(grep @ "$target/usr/lib/pkgconfig/libcjson.pc")"
[ ! -e "$target/usr/lib/libcjson.a" ] || die "the staging directory has a libcjson.a, which OpenWrt's never has"

# --- the README's commands -----------------------------------------------------------
readme_block() {  # MARKER: the lines of the fenced block after <!-- MARKER:begin -->
  awk -v m="<!-- $1:begin" 'index($0, m) == 1 {on = 1; next}
    on && /^```/ {if (fenced) exit; fenced = 1; next}
    on && fenced {print}' "$root/README.md"
}
mkdir -p "$out/tree"
cp -a "$root/CMakeLists.txt" "$root/LICENSE" "$root/cmake" "$root/src" "$root/doc" "$root/packaging" "$out/tree/"
# Every SDK block of the README, in its order; the checks below read what
# sdk-build and sdk-static build.
mapfile -t blocks < <(sed -n 's/^<!-- \(sdk-[a-z0-9-]*\):begin.*/\1/p' "$root/README.md")
for block in sdk-build sdk-static; do
  printf '%s\n' "${blocks[@]}" | grep -qx "$block" || die "README.md has no <!-- $block:begin marker"
done
# Where each block's configure must have found cJSON (its "-- cJSON:" line):
# the shared build through the staged libcjson.pc, as in a real SDK; the
# static one compiled from the tarball in dl/, since nothing else offers
# cJSON's archive.
declare -A cjson_from=(
  [sdk-build]="^-- cJSON: $target/usr/lib/libcjson\.so, headers in $target/usr/include \(pkg-config: libcjson $cjson_release\)\$"
  [sdk-static]="^-- cJSON: compiled from .*/dl/cJSON-$cjson_release\.tar\.gz, version $cjson_release\$"
)
for block in "${blocks[@]}"; do
  readme_block "$block" >"$out/$block.sh"
  [ -s "$out/$block.sh" ] || die "README.md has no fenced block after <!-- $block:begin"
  echo "check-sdk-build: running README.md's $block block in $out/tree:"
  sed 's/^/  /' "$out/$block.sh"
  (cd "$out/tree" && STAGING_DIR=$staging PATH=$PATH bash -euo pipefail "$out/$block.sh") 2>&1 | tee "$out/$block.log" ||
    die "README.md's $block block failed"
  if [ -n "${cjson_from[$block]:-}" ]; then
    grep -qE -- "${cjson_from[$block]}" "$out/$block.log" ||
      die "README.md's $block block did not find cJSON as a real SDK offers it: $(grep -- '^-- cJSON' "$out/$block.log" || echo 'no -- cJSON: line')"
  fi
done
# The blocks turn the test suite off (the SDK has no GoogleTest, the copied
# tree no tests/).
tests=$(find "$out/tree" -name CTestTestfile.cmake)
[ -z "$tests" ] || die "a block configured the test suite: $tests"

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
