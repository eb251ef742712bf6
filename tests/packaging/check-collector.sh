#!/bin/sh
# SPDX-License-Identifier: MIT
# The node exporter's collector (packaging/openwrt/.../kestal.lua) run by
# lua5.1 the way prometheus-node-exporter-lua runs its collectors: a global
# metric(name, type, labels, value) that prints "# TYPE" and returns the
# printer of that metric's samples, then the collector's scrape(). Its input
# is a kestal-status -p of two programs, one with a name that needs escaping;
# its output must read back through Prometheus's own parser
# (python3-prometheus-client) with every sample.
# Usage: check-collector.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/kestal-status" <<'OUT'
#!/bin/sh
[ "$1" = -p ] || exit 2
cat <<'METRICS'
# HELP kestal_supervisor_up Whether the supervisor runs.
# TYPE kestal_supervisor_up gauge
kestal_supervisor_up{supervisor="kestal-supervisor"} 1
# HELP kestal_supervisor_segv_restarts_total Restarts after a SIGSEGV, all programs together.
# TYPE kestal_supervisor_segv_restarts_total counter
kestal_supervisor_segv_restarts_total{supervisor="kestal-supervisor"} 2
# HELP kestal_program_up Whether the program is up.
# TYPE kestal_program_up gauge
kestal_program_up{supervisor="kestal-supervisor",program="alpha"} 1
kestal_program_up{supervisor="kestal-supervisor",program="we\"ird}\nname"} 0
# HELP kestal_program_endings_total How often the program ended.
# TYPE kestal_program_endings_total counter
kestal_program_endings_total{supervisor="kestal-supervisor",program="alpha"} 0
kestal_program_endings_total{supervisor="kestal-supervisor",program="we\"ird}\nname"} 3
METRICS
OUT
chmod +x "$work/kestal-status"

# The exporter's side of the interface, as its main script defines it.
cat >"$work/exporter.lua" <<'LUA'
function output(line) io.write(line, "\n") end
function print_metric(name, labels, value)
  local text = ""
  if labels then
    local keys = {}
    for key in pairs(labels) do table.insert(keys, key) end
    table.sort(keys)
    for _, key in ipairs(keys) do text = text .. key .. '="' .. labels[key] .. '",' end
    if text ~= "" then text = "{" .. text:sub(1, -2) .. "}" end
  end
  output(name .. text .. " " .. value)
end
function metric(name, mtype, labels, value)
  output("# TYPE " .. name .. " " .. mtype)
  local printer = function(labels, value) print_metric(name, labels, value) end
  if value then printer(labels, value) end
  return printer
end
local collector = dofile(arg[1])
collector.scrape()
LUA

KESTAL_STATUS="$work/kestal-status" lua5.1 "$work/exporter.lua" \
  "$src/packaging/openwrt/kestal-supervisor/files/kestal.lua" >"$work/scrape.txt"

/usr/bin/python3 - "$work/scrape.txt" >"$work/samples.txt" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(family.type, s.name, labels, s.value)
PY

expected='gauge kestal_supervisor_up supervisor=kestal-supervisor 1.0
counter kestal_supervisor_segv_restarts_total supervisor=kestal-supervisor 2.0
gauge kestal_program_up program=alpha,supervisor=kestal-supervisor 1.0
gauge kestal_program_up program=we"ird}
name,supervisor=kestal-supervisor 0.0
counter kestal_program_endings_total program=alpha,supervisor=kestal-supervisor 0.0
counter kestal_program_endings_total program=we"ird}
name,supervisor=kestal-supervisor 3.0'
if [ "$(cat "$work/samples.txt")" != "$expected" ]; then
  echo "check-collector: the scrape read back as" >&2
  cat "$work/samples.txt" >&2
  echo "check-collector: from" >&2
  cat "$work/scrape.txt" >&2
  exit 1
fi
echo "check-collector: every sample came through the exporter's interface and the parser"
