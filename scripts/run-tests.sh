#!/usr/bin/env bash
# Runs every test suite and ends with one line of counts over all of them:
#   host      unit, end-to-end, library and packaging checks of BUILD
#   asan      the same against the sanitizer build
#   mipsel    unit tests cross-built and run under qemu-user, the library check
#   mipsel-e2e  the host end-to-end suite driving the mipsel binary under qemu-user
# Usage: scripts/run-tests.sh BUILD ASAN_BUILD MIPSEL_BUILD
set -uo pipefail

host=${1:-build} asan=${2:-build-asan} mipsel=${3:-build-mipsel}
root=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0

# ctest in DIR with the given extra arguments; adds its counts to the totals.
suite() {
  local name=$1 dir=$2; shift 2
  local log
  log=$(mktemp)
  echo "=== $name"
  ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 300 "$@" 2>&1 | tee "$log" |
    grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)'
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "run-tests: $name ran no tests" >&2
    failed=$((failed + 1))
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  passed=$((passed + t - f)) failed=$((failed + f))
}

suite host "$host"
suite asan "$asan"

# The emulator must work here; a machine where it cannot run fails the run.
sysroot=$root/$mipsel/sysroot
if ! qemu-mipsel-static -L "$sysroot" "$root/$mipsel/tests/unit_tests" --gtest_list_tests >/dev/null 2>&1; then
  echo "run-tests: qemu-mipsel-static cannot run the mipsel build on this machine; the device build is untested" >&2
  failed=$((failed + 1))
else
  suite mipsel "$mipsel"
  KESTAL_SUPERVISOR_UNDER_TEST=$root/$mipsel/kestal-supervisor \
  KESTAL_SUPERVISOR_LAUNCHER="$(command -v qemu-mipsel-static) -L $sysroot -0 {argv0}" \
  KESTAL_SLEEP_SHIM_UNDER_TEST=$root/$mipsel/tests/e2e/e2e_sleep_shim.so \
  KESTAL_FORK_SHIM_UNDER_TEST=$root/$mipsel/tests/e2e/e2e_fork_shim.so \
    suite mipsel-e2e "$host" -L e2e
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
