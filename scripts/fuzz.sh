#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each for a bounded time over
# the committed corpus. Any crash, leak or sanitizer report fails the run.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
bash scripts/setup.sh clang libclang-rt-14-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $build -DCMAKE_BUILD_TYPE=Debug -DKESTAL_BUILD_TESTS=OFF -DKESTAL_WERROR=ON \
  -DKESTAL_BUILD_DEMO=OFF -DKESTAL_BUILD_FUZZERS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build $build -j "$(nproc)" --target config_fuzz boot_record_fuzz installer_fuzz status_fuzz >/dev/null

status=0
for target in config boot_record installer status; do
  work=$build/corpus-run/$target
  mkdir -p "$work"
  echo "fuzz: $target for ${secs}s"
  # New inputs go to the scratch directory; the committed corpus is only read.
  if ! (cd $build && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "./fuzz/${target}_fuzz" -max_total_time="$secs" -rss_limit_mb=1024 -max_len=65536 \
        -print_final_stats=0 "corpus-run/$target" "../fuzz/corpus/$target" >"corpus-run/$target.log" 2>&1); then
    echo "fuzz: $target FAILED"; tail -n 40 "$build/corpus-run/$target.log"; status=1
  else
    grep -E '^Done [0-9]+ runs' "$build/corpus-run/$target.log" | sed "s/^/fuzz: $target: /" || true
  fi
done
exit $status
