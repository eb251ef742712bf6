#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the real supervisor binary on the demo engine inside a private sandbox,
# laid out as the package installs it: the program directory /usr/lib/kestal
# and /usr/bin/kestal-status. Its /tmp and /data are folders under the build
# tree, so nothing outside the checkout changes. demo/story.sh tells the story
# inside; this script ends with its status (0: the whole story was seen).
# About 45 s; Ctrl-C ends it at once.
#
#   demo/run-demo.sh [BUILD [RUNDIR]]    defaults: build, BUILD/demo-run
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
run=${2:-$build/demo-run}
prog="$run/prog" tmp="$run/tmp" data="$run/data"

rm -rf "$run"
mkdir -p "$prog" "$tmp" "$data" "$run/pkg"
cp "$build/kestal-supervisor" "$prog/"
cp "$build/demo/demo-engine" "$prog/kestal-dpi-inner"
cp "$root/demo/m01_load" "$root/demo/config" "$prog/"
cp "$build/demo/demo-engine" "$run/pkg/kestal-dpi-inner"
tar -czf "$prog/demo-update.tgz" -C "$run/pkg" kestal-dpi-inner

# /usr is this machine's, read-only, but for the two places the package
# fills: /usr/lib and /usr/bin are rebuilt on tmpfs (the entries of /usr/lib
# bound one by one, those of /usr/bin as links into a read-only view of it)
# and made read-only again once the demo's files are in.
sandbox=(bwrap --ro-bind /usr /usr --ro-bind /usr/bin /run/host-usr-bin --tmpfs /usr/lib --tmpfs /usr/bin)
for entry in /usr/lib/*; do
  if [ -L "$entry" ]; then sandbox+=(--symlink "$(readlink "$entry")" "$entry")
  else sandbox+=(--ro-bind "$entry" "$entry"); fi
done
for entry in /usr/bin/*; do
  sandbox+=(--symlink "/run/host-usr-bin/${entry##*/}" "$entry")
done
sandbox+=(--ro-bind "$prog" /usr/lib/kestal --ro-bind "$build/kestal-status" /usr/bin/kestal-status
          --remount-ro /usr/lib --remount-ro /usr/bin)
sandbox+=(--ro-bind /etc /etc --dev /dev --proc /proc)
for link in bin lib lib32 lib64 libx32 sbin; do
  [ -L "/$link" ] && sandbox+=(--symlink "$(readlink "/$link")" "/$link")
done
sandbox+=(--bind "$tmp" /tmp --bind "$data" /data --ro-bind "$root/demo/story.sh" /run/demo-story.sh
          --unshare-pid --unshare-net --die-with-parent --chdir /)

pid=""
finish() {
  trap - INT TERM EXIT
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
}
trap 'finish; echo; echo "[demo] interrupted; sandbox stopped"; exit 130' INT TERM
trap finish EXIT

"${sandbox[@]}" /bin/bash /run/demo-story.sh &
pid=$!
rc=0
wait "$pid" || rc=$?
pid=""
exit "$rc"
