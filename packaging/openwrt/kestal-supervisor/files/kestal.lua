-- SPDX-License-Identifier: MIT
-- Collector for OpenWrt's prometheus-node-exporter-lua: the supervisor's
-- state, as `kestal-status -p` prints it in Prometheus's text format, handed
-- to the exporter sample by sample through its metric() helper, so that
-- every board shows on the fleet's dashboards with no daemon of its own.
-- Installed as /usr/lib/lua/prometheus-collectors/kestal.lua.
--
-- The label values come escaped as the format wants them, and the
-- exporter's printer writes them as it gets them: they are passed on as
-- they are. KESTAL_STATUS names another kestal-status (tests).

local status = os.getenv("KESTAL_STATUS") or "/usr/bin/kestal-status"

-- The end of a quoted label value that starts at `i`: the closing quote,
-- past escaped characters.
local function closing_quote(line, i)
  while true do
    local c = line:sub(i, i)
    if c == "" then return nil end
    if c == '"' then return i end
    i = i + (c == "\\" and 2 or 1)
  end
end

-- name{key="value",...} value; nil for a line that is none.
local function parse_sample(line)
  local name, at = line:match("^([%w_:]+)()")
  if not name then return nil end
  local labels = {}
  if line:sub(at, at) == "{" then
    at = at + 1
    while line:sub(at, at) ~= "}" do
      local key, first = line:match('^([%w_]+)="()', at)
      local last = first and closing_quote(line, first)
      if not last then return nil end
      labels[key] = line:sub(first, last - 1)
      at = last + 1
      if line:sub(at, at) == "," then at = at + 1 end
    end
    at = at + 1
  end
  local value = line:match("^%s+(%S+)", at)
  if not value then return nil end
  return name, labels, value
end

local function scrape()
  local pipe = io.popen(status .. " -p 2>/dev/null")
  if not pipe then return end
  local outputs = {}
  for line in pipe:lines() do
    local typed, mtype = line:match("^# TYPE ([%w_:]+) (%a+)$")
    if typed then
      outputs[typed] = metric(typed, mtype)
    elseif line:sub(1, 1) ~= "#" and line ~= "" then
      local name, labels, value = parse_sample(line)
      local output = name and outputs[name]
      if output then output(labels, value) end
    end
  end
  pipe:close()
end

return { scrape = scrape }
