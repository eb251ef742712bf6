#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark against runit and s6: memory, idle wake-ups, restart overhead,
# start-up and stripped sizes, side by side in one run.
#
#   scripts/bench.sh [--quick]          (run by `make bench`, after the builds)
#
# Installs runit and s6 when missing (their run-time daemons stay off: no
# runit-run, no init integration). Their mipsel binaries are only downloaded
# and unpacked under build-mipsel/peers, never installed. The table is
# printed, written to build/bench/bench.tsv and put into doc/benchmark.md between
# the bench markers, with the date and the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
. scripts/lib.sh

BUILD=${BUILD:-build}
MIPSEL_BUILD=build-mipsel
OUT=$BUILD/bench
PEERS=$MIPSEL_BUILD/peers
CACHE=$MIPSEL_BUILD/deb-cache
PEER_DEBS=(runit s6 libskarnet2.13)

mkdir -p "$OUT"

bash scripts/step.sh bench-peers "$OUT/peers.log" bash scripts/setup.sh runit s6

# --- the peers' mipsel binaries, unpacked -----------------------------------
mkdir -p "$CACHE" "$PEERS"
for p in "${PEER_DEBS[@]}"; do
  ver=$(apt_candidate "$p:mipsel")
  [ -n "$ver" ] || die "apt has no $p:mipsel (run scripts/setup-mipsel.sh first)"
  deb=$(deb_download "$p" mipsel "$ver" "$CACHE")
  dpkg-deb -x "$deb" "$PEERS"
done

# --- stripped sizes -----------------------------------------------------------
# One line per binary: metric, contender, bytes, unit. A copy is stripped, so
# installed files are left alone; Debian's are stripped already.
stripped_size() {  # STRIP FILE
  local copy
  copy=$(mktemp)
  "$1" -o "$copy" "$2"
  stat -c %s "$copy"
  rm -f "$copy"
}

first_existing() {  # PATTERN...: the first path that exists
  local p
  for p in "$@"; do [ -e "$p" ] && { readlink -f "$p"; return; }; done
  die "none of $* exists"
}

sizes=$OUT/sizes.tsv
: >"$sizes"
for arch in x86_64 mipsel; do
  if [ $arch = x86_64 ]; then
    strip="strip"; root=; sysroot=; ours=$BUILD/kestal-supervisor; triplet=x86_64-linux-gnu
  else
    strip=mipsel-linux-gnu-strip; root=$PEERS; sysroot=$MIPSEL_BUILD/sysroot
    ours=$MIPSEL_BUILD/kestal-supervisor; triplet=mipsel-linux-gnu
  fi
  cjson=$(first_existing "$sysroot/usr/lib/$triplet/libcjson.so.1")
  skarnet=$(first_existing "$root/usr/lib/$triplet/libskarnet.so.2.13" "$root/lib/$triplet/libskarnet.so.2.13")
  ours_size=$(stripped_size $strip "$ours")
  runsv=$(stripped_size $strip "$root/usr/bin/runsv")
  runsvdir=$(stripped_size $strip "$root/usr/bin/runsvdir")
  supervise=$(stripped_size $strip "$root/usr/bin/s6-supervise")
  svscan=$(stripped_size $strip "$root/usr/bin/s6-svscan")
  libskarnet=$(stripped_size $strip "$skarnet")
  libcjson=$(stripped_size $strip "$cjson")
  {
    printf 'size %s: the one supervising binary, B\tkestal-supervisor\t%s\tB\n' $arch "$ours_size"
    printf 'size %s: the one supervising binary, B\trunit\t%s\tB\n' $arch "$runsv"
    printf 'size %s: the one supervising binary, B\ts6\t%s\tB\n' $arch "$supervise"
    printf 'size %s: binaries + own libraries, B\tkestal-supervisor\t%s\tB\n' $arch $((ours_size + libcjson))
    printf 'size %s: binaries + own libraries, B\trunit\t%s\tB\n' $arch $((runsv + runsvdir))
    printf 'size %s: binaries + own libraries, B\ts6\t%s\tB\n' $arch $((supervise + svscan + libskarnet))
  } >>"$sizes"
done

# --- the run ------------------------------------------------------------------
log "running the benchmark (about 5 minutes)"
"$BUILD/bench/kestal_bench" "$@" --sizes "$sizes" --tsv "$OUT/bench.tsv" | tee "$OUT/bench.txt"

# --- doc/benchmark.md ---------------------------------------------------------------------
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="$(uname -m), ${cpu:-unknown CPU}, $(nproc) cores, Linux $(uname -r)"
section=$OUT/readme-section.md
{
  echo "<!-- bench:begin (scripts/bench.sh writes this section) -->"
  echo "Latest run: $(date -u '+%Y-%m-%d %H:%M UTC'), $machine."
  echo
  echo '```'
  cat "$OUT/bench.txt"
  echo '```'
  echo "<!-- bench:end -->"
} >"$section"
if grep -q "<!-- bench:begin" doc/benchmark.md; then
  awk -v section="$section" '
    /<!-- bench:begin/ { while ((getline line < section) > 0) print line; skip = 1; next }
    /<!-- bench:end -->/ { skip = 0; next }
    !skip' doc/benchmark.md >doc/benchmark.md.new
  mv doc/benchmark.md.new doc/benchmark.md
  log "doc/benchmark.md updated"
fi
