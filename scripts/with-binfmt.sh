#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command where MIPS programs can be executed directly, as on the
# device, without touching this machine's binfmt_misc.
#
#   scripts/with-binfmt.sh CMD [ARG]...     runs CMD there; its exit status
#   scripts/with-binfmt.sh --probe [ARCH]...  only checks that it can be had:
#                                           a static program of each ARCH
#                                           (mips, mipsel; default both) runs
#
# CMD runs in a private user and mount namespace whose uid and gid maps are
# the identity over the whole range (file ownership inside is what it is
# outside, so tests that chown to other users stay meaningful). There a
# binfmt_misc instance of its own is mounted at /proc/sys/fs/binfmt_misc and
# Debian's qemu-user-static entries for mips and mipsel are registered in it
# (flags OPF: the emulator is opened at registration, so it is found inside
# any sandbox started later; P keeps argv[0]). A MIPS program then runs
# through qemu-user when executed; QEMU_LD_PREFIX names where its loader and
# libraries are.
#
# Kernels from 6.7 on give each user namespace its own binfmt_misc. Where the
# kernel refuses (older kernel, user namespaces disabled), the script says so
# on stderr and exits with status 125 without running CMD, so that the caller
# can fall back to running the emulator in front of the binary itself.
# Needs root (the identity map of the whole range is written from outside).
set -uo pipefail

readonly kUnavailable=125
readonly kEntries=(qemu-mips qemu-mipsel)

unavailable() {
  echo "with-binfmt: binfmt_misc cannot be had in a user namespace here: $*" >&2
  exit "$kUnavailable"
}

# Inside the namespaces: mount binfmt_misc, register the entries, run CMD.
if [ "${1:-}" = --inside ]; then
  shift
  bm=/proc/sys/fs/binfmt_misc
  err=$(mount -t binfmt_misc binfmt_misc "$bm" 2>&1) ||
    unavailable "mounting binfmt_misc failed (a kernel before 6.7 shares the host's): $err"
  for entry in "${kEntries[@]}"; do
    conf=/usr/lib/binfmt.d/$entry.conf
    [ -r "$conf" ] || unavailable "$conf is missing (apt-get install qemu-user-static)"
    if [ ! -e "$bm/$entry" ]; then
      err=$( { tr -d '\n' <"$conf" >"$bm/register"; } 2>&1) || unavailable "registering $entry failed: $err"
    fi
  done
  exec "$@"
fi

[ $# -gt 0 ] || { echo "usage: scripts/with-binfmt.sh CMD [ARG]... | --probe [ARCH]..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || unavailable "needs root to map the whole uid range"

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
work=$(mktemp -d "${TMPDIR:-/tmp}/with-binfmt-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkfifo "$work/go"

if [ "$1" = --probe ]; then
  # A program of each byte order asked for, executed directly, must run.
  shift
  [ $# -gt 0 ] || set -- mips mipsel
  probes=()
  for arch in "$@"; do
    case $arch in mips|mipsel) ;; *) echo "with-binfmt: no entry for $arch" >&2; exit 2 ;; esac
    cc=$arch-linux-gnu-gcc
    command -v "$cc" >/dev/null || unavailable "$cc is missing for the probe"
    printf 'int main(void){return 0;}\n' | "$cc" -static -x c -o "$work/probe-$arch" - ||
      unavailable "cannot build the $arch probe"
    probes+=("$work/probe-$arch")
  done
  set -- sh -c 'for p in "$@"; do "$p" || exit 1; done' sh "${probes[@]}"
fi

# unshare makes the namespaces and then waits, in the new user namespace
# still without a map, until the maps are written from here.
unshare --user --mount --propagation private -- \
  bash -c 'read -r _ <"$1"; shift; exec "$@"' _ "$work/go" bash "$self" --inside "$@" &
pid=$!
own_ns=$(readlink /proc/self/ns/user)
for _ in $(seq 500); do
  ns=$(readlink "/proc/$pid/ns/user" 2>/dev/null) || break
  [ "$ns" != "$own_ns" ] && break
  sleep 0.01
done
if [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$own_ns" ] ||
   ! echo "0 0 4294967295" 2>/dev/null >"/proc/$pid/uid_map" ||
   ! echo "0 0 4294967295" 2>/dev/null >"/proc/$pid/gid_map"; then
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unavailable "cannot create a user namespace with an identity map (unshare --user refused?)"
fi
echo go >"$work/go"
wait "$pid"
