#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds, once per source version and configuration, a static big-endian MIPS
# busybox for the mips board (Debian has no big-endian MIPS port, so no
# busybox-static to download):
#
#   scripts/vm/board-busybox.sh       prints the path of the cached busybox
#
# Source: Debian's busybox source package, fetched through a private deb-src
# list (the URIs, suites and keys of the system's own sources; /etc/apt stays
# untouched) and checked against its .dsc. Configuration: defconfig, static,
# without tc (which no longer builds against current kernel headers).
set -euo pipefail

LAYOUT=1
CROSS=mips-linux-gnu
OPTIONS=(STATIC=y TC=n FEATURE_TC_INGRESS=n)
HOST_PACKAGES=("gcc-$CROSS" "binutils-$CROSS" "libc6-dev-mips-cross" make dpkg-dev bzip2 xz-utils)

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
apt_install "${HOST_PACKAGES[@]}"
CACHE_ROOT=$(cache_root)

# The source version apt would fetch is the binary package's: the key needs
# no download.
SOURCE_VERSION=$(apt_candidate busybox-static)
[ -n "$SOURCE_VERSION" ] || die "apt knows no busybox-static"
key_text=$(printf '%s\n' "layout=$LAYOUT" "busybox=$SOURCE_VERSION" \
  "gcc=$(dpkg-query -W -f='${Version}' "gcc-$CROSS")" \
  "libc=$(dpkg-query -W -f='${Version}' libc6-dev-mips-cross)" "options=${OPTIONS[*]}")
KEY=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
OUT=$CACHE_ROOT/board-busybox-mips-$KEY
# WORK/out: busybox, its .config, the key and the build's duration.
build_busybox() {
  WORK=$1
  started=$SECONDS

  # --- the source, through a deb-src list of our own ---------------------------
  DSC=$(vm_fetch_source "$WORK" busybox "$SOURCE_VERSION")

  # --- the build ----------------------------------------------------------------
  log "building busybox $(sed -n 's/^Version: //p' "$DSC") for big-endian MIPS (a minute or two)"
  SRC=$WORK/src/tree
  BMAKE=(make -C "$SRC" CROSS_COMPILE="$CROSS-" -j "$(nproc)")
  "${BMAKE[@]}" defconfig >"$WORK/build.log" 2>&1 || die "defconfig failed"
  kconfig_set "$SRC/.config" CONFIG_ "${OPTIONS[@]}"
  # yes ends by SIGPIPE when oldconfig is done; only oldconfig's status counts.
  { yes '' || true; } | "${BMAKE[@]}" oldconfig >>"$WORK/build.log" 2>&1 || die "oldconfig failed"
  grep -qx 'CONFIG_STATIC=y' "$SRC/.config" || die "CONFIG_STATIC did not hold"
  nice -n 10 "${BMAKE[@]}" busybox >>"$WORK/build.log" 2>&1 || die "busybox build failed: $(tail -n 20 "$WORK/build.log")"
  mkdir -p "$WORK/out"
  cp "$SRC/busybox" "$SRC/.config" "$WORK/out/"
  printf '%s\n' "$key_text" >"$WORK/out/key.txt"
  echo "$((SECONDS - started))" >"$WORK/out/build-seconds"
  log "busybox built in $((SECONDS - started)) s: $OUT/busybox"
}

# Another build of the same busybox finishes first.
cached_build "$OUT" busybox board-busybox-mips build_busybox
echo "$OUT/busybox"
