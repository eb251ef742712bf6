#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the real supervisor binary on the demo engine inside a private sandbox:
# its /tmp and /data are folders under the build tree, so nothing outside the
# checkout changes. Ends by itself after about 30 s; Ctrl-C ends it at once.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
run="$build/demo-run"
prog="$run/prog" tmp="$run/tmp" data="$run/data"

rm -rf "$run"
mkdir -p "$prog" "$tmp" "$data" "$run/pkg"
cp "$build/kestal-supervisor" "$prog/"
cp "$build/demo/demo-engine" "$prog/kestal-dpi-inner"
cp "$root/demo/m01_load" "$root/demo/config" "$prog/"
cp "$build/demo/demo-engine" "$run/pkg/kestal-dpi-inner"
tar -czf "$prog/demo-update.tgz" -C "$run/pkg" kestal-dpi-inner

sandbox=(bwrap --ro-bind /usr /usr --ro-bind /etc /etc --dev /dev --proc /proc)
for link in bin lib lib32 lib64 libx32 sbin; do
  [ -L "/$link" ] && sandbox+=(--symlink "$(readlink "/$link")" "/$link")
done
sandbox+=(--bind "$tmp" /tmp --bind "$data" /data --bind "$prog" /opt/kestal
          --unshare-pid --die-with-parent --chdir /)

pid=""
finish() {
  trap - INT TERM EXIT
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
}
trap 'finish; echo; echo "[demo] interrupted; sandbox stopped"; exit 130' INT TERM
trap finish EXIT

show_record() {
  if [ -f "$data/.bootchk" ]; then echo "[demo] boot-check record /data//.bootchk: $(cat "$data/.bootchk")"
  else echo "[demo] boot-check record /data//.bootchk: none"; fi
}

cat <<'TXT'
[demo] The supervisor runs from /opt/kestal with its demo engine as kestal-dpi-inner.
[demo] Story: a normal exit and its restart after 10 s, an update (exit 130) that
[demo] switches to plugin mode, and a failed plugin boot (exit 129) that falls back.
[demo] Supervisor messages follow as they happen:
TXT
"${sandbox[@]}" /opt/kestal/kestal-supervisor &
pid=$!

last=""
for _ in $(seq 1 26); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
  now=$(cat "$data/.bootchk" 2>/dev/null || true)
  if [ "$now" != "$last" ]; then show_record; last=$now; fi
done
finish
pid=""

echo "[demo] done. Run file /tmp/.uci/kestal-supervisor.run:"
sed 's/^/    /' "$tmp/.uci/kestal-supervisor.run"
show_record
echo "[demo] installed under /data: $(ls "$data" | tr '\n' ' ')"
