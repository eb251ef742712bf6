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

die() { printf 'board-busybox: %s\n' "$*" >&2; exit 1; }
log() { printf 'board-busybox: %s\n' "$*" >&2; }

CACHE_ROOT=${KESTAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestal-supervisor}
LAYOUT=1
CROSS=mips-linux-gnu
OPTIONS=(STATIC=y TC=n FEATURE_TC_INGRESS=n)
HOST_PACKAGES=("gcc-$CROSS" "binutils-$CROSS" "libc6-dev-mips-cross" make dpkg-dev bzip2 xz-utils)

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vm_apt_install "${HOST_PACKAGES[@]}"

# The source version apt would fetch is the binary package's: the key needs
# no download.
SOURCE_VERSION=$(apt-cache policy busybox-static 2>/dev/null | awk '/Candidate:/ {print $2}')
[ -n "$SOURCE_VERSION" ] && [ "$SOURCE_VERSION" != "(none)" ] || die "apt knows no busybox-static"
key_text=$(printf '%s\n' "layout=$LAYOUT" "busybox=$SOURCE_VERSION" \
  "gcc=$(dpkg-query -W -f='${Version}' "gcc-$CROSS")" \
  "libc=$(dpkg-query -W -f='${Version}' libc6-dev-mips-cross)" "options=${OPTIONS[*]}")
KEY=$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
OUT=$CACHE_ROOT/board-busybox-mips-$KEY
if [ -f "$OUT/busybox" ]; then echo "$OUT/busybox"; exit 0; fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.lock-board-busybox-mips"
flock 9
if [ -f "$OUT/busybox" ]; then echo "$OUT/busybox"; exit 0; fi

WORK=$(mktemp -d "$CACHE_ROOT/.build-board-busybox-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
started=$SECONDS

# --- the source, through a deb-src list of our own ---------------------------
DSC=$(vm_fetch_source "$WORK" busybox "$SOURCE_VERSION")

# --- the build ----------------------------------------------------------------
log "building busybox $(sed -n 's/^Version: //p' "$DSC") for big-endian MIPS (a minute or two)"
SRC=$WORK/src/tree
BMAKE=(make -C "$SRC" CROSS_COMPILE="$CROSS-" -j "$(nproc)")
"${BMAKE[@]}" defconfig >"$WORK/build.log" 2>&1 || die "defconfig failed"
for o in "${OPTIONS[@]}"; do
  name=CONFIG_${o%%=*} value=${o#*=}
  sed -i -E "/^(# )?$name(=| is not set)/d" "$SRC/.config"
  if [ "$value" = n ]; then echo "# $name is not set"; else echo "$name=$value"; fi >>"$SRC/.config"
done
# yes ends by SIGPIPE when oldconfig is done; only oldconfig's status counts.
{ yes '' || true; } | "${BMAKE[@]}" oldconfig >>"$WORK/build.log" 2>&1 || die "oldconfig failed"
grep -qx 'CONFIG_STATIC=y' "$SRC/.config" || die "CONFIG_STATIC did not hold"
nice -n 10 "${BMAKE[@]}" busybox >>"$WORK/build.log" 2>&1 || die "busybox build failed: $(tail -n 20 "$WORK/build.log")"
mkdir -p "$WORK/out"
cp "$SRC/busybox" "$SRC/.config" "$WORK/out/"
printf '%s\n' "$key_text" >"$WORK/out/key.txt"
echo "$((SECONDS - started))" >"$WORK/out/build-seconds"
rm -rf "$OUT"
mv "$WORK/out" "$OUT"
log "busybox ready in $((SECONDS - started)) s: $OUT/busybox"
echo "$OUT/busybox"
