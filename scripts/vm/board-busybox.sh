#!/usr/bin/env bash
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

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
is_installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
missing=()
for p in "${HOST_PACKAGES[@]}"; do is_installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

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
mkdir -p "$WORK/lists/partial" "$WORK/src" "$WORK/parts"
: >"$WORK/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" \
    >>"$WORK/parts/debian.sources"
done
source_parts=$WORK/parts
if [ ! -s "$WORK/parts/debian.sources" ]; then
  source_parts=/dev/null
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^deb (.*)$/deb-src \1/p' "$f" >>"$WORK/sources.list"
  done
fi
apt_private=(-o Dir::Etc::SourceList="$WORK/sources.list" -o Dir::Etc::SourceParts="$source_parts"
             -o Dir::State::Lists="$WORK/lists" -o APT::Sandbox::User=root -o Acquire::Retries=3)
apt-get "${apt_private[@]}" update -qq >"$WORK/apt.log" 2>&1 || die "apt-get update (deb-src) failed: $(tail -n 5 "$WORK/apt.log")"
(cd "$WORK/src" && apt-get "${apt_private[@]}" source --download-only -qq "busybox=$SOURCE_VERSION") >>"$WORK/apt.log" 2>&1 ||
  (cd "$WORK/src" && apt-get "${apt_private[@]}" source --download-only -qq busybox) >>"$WORK/apt.log" 2>&1 ||
  die "apt-get source busybox failed: $(tail -n 5 "$WORK/apt.log")"
DSC=$(ls "$WORK"/src/busybox_*.dsc | head -n 1)
awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF==3 {print $1 "  " $3}' "$DSC" >"$WORK/sums"
[ -s "$WORK/sums" ] || die "no SHA-256 checksums in $DSC"
(cd "$WORK/src" && sha256sum --quiet -c "$WORK/sums") || die "busybox source does not match $DSC"
(cd "$WORK/src" && dpkg-source --no-check -x "$(basename "$DSC")" tree) >>"$WORK/apt.log" 2>&1 || die "dpkg-source -x failed"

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
