#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the stripped size and the text/data/bss of each binary given
# (the supervisor's and kestal-status's builds).
# Usage: scripts/size-report.sh BINARY...
set -euo pipefail
printf '%-60s %10s %8s %6s %6s  %s\n' binary stripped text data bss needs
for bin in "$@"; do
  machine=$(readelf -h "$bin" | sed -n 's/.*Machine: *//p')
  case $machine in
    *MIPS*) readelf -h "$bin" | grep -q 'big endian' && tools=mips-linux-gnu- || tools=mipsel-linux-gnu- ;;
    *) tools= ;;
  esac
  stripped=$(mktemp)
  "${tools}strip" -o "$stripped" "$bin"
  read -r text data bss _ < <("${tools}size" "$stripped" | tail -n 1)
  needs=$("${tools}readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ -n "$needs" ] || needs="nothing (static)"
  printf '%-60s %10s %8s %6s %6s  %s\n' "$bin ($machine)" "$(stat -c %s "$stripped")" "$text" "$data" "$bss" "$needs"
  rm -f "$stripped"
done
