#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the test configurations of tests/configurations (all of them, in the
# list's order, or those named), prints one line per configuration (passed,
# failed and skipped tests, seconds) and then, as the last line, the total
# over them in the form `tests: N passed, M failed` (CI reads it). The trees
# they need must be built (make test-NAME builds them first).
#
# Usage: BUILD=build scripts/run-tests.sh [--build] [NAME...]
#   --build                           also builds the trees, beside the runs
#                                     (make test): see below
#   BUILD                             the host tree (default build)
#   KESTAL_TEST_ONLY="host busybox"   the names, when none are given
#   V=1                               also prints each configuration's log
#   KESTAL_TEST_JOBS=N                ctest's parallel tests (default 8)
#
# Each row of tests/configurations says how its configuration runs: a way
# below (run_WAY), with environment words before it. What each configuration
# covers is in doc/testing.md. About the MIPS ones: qemu-user runs the
# launcher's clone(CLONE_VM|CLONE_VFORK) as a plain fork, shows every emulated
# process under the emulator's name (so killall cannot find a program by its
# own), and the cases pass restart delays through sleep shims; on the boards
# the kernel's trace shows the clone flags, busybox killall finds programs by
# name and delays are real.
#
# A configuration's output goes to BUILD/test-logs/NAME.log; when tests fail,
# the failed ones and their output are printed above its line.
#
# With --build the trees are built here, one build step at a time (the
# Makefile's build-T, each printing its line), in the order in which the
# configurations of the list first need them, at a lower priority than the
# tests, while the configurations whose trees are ready run: each time, the
# first configuration of the list whose trees are all built. The tests mostly
# wait and the builds compute, so on a cold cache the two together take about
# the longer of them, not their sum. A build step that fails fails the
# configurations that need it, and the others still run.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
host=${BUILD:-build}
case $host in /*) ;; *) host=$root/$host ;; esac
logs=$host/test-logs
mkdir -p "$logs"

total_passed=0 total_failed=0
# Counts of the configuration that is running; ctest_in adds to them.
passed=0 failed=0 skipped=0 log=/dev/null
# Words put in front of ctest, such as env NAME=VALUE... (a caller sets a
# local runner of its own).
runner=()
# Tests run in parallel well beyond the cores: the end-to-end cases spend
# their time waiting (restart delays, watchdog intervals, a program's run),
# not computing. On 2 cores, the host configuration's cases kept the cores
# busy for 12 of its 78 seconds at 8 jobs; the emulated MIPS ones, for about
# a third of theirs. Each case's waits are its own, so running more of them
# together changes what none of them sees.
jobs=${KESTAL_TEST_JOBS:-8}

# ctest in DIR with the given extra arguments (and the caller's environment).
ctest_in() {
  local dir=$1; shift
  local out
  out=$(mktemp)
  "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@" >"$out" 2>&1
  cat "$out" >>"$log"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "run-tests: ${runner[*]} ctest in $dir $* ran no tests" >>"$log"
    failed=$((failed + 1))
  else
    local f t s
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    s=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$out")
    passed=$((passed + t - f - s)) failed=$((failed + f)) skipped=$((skipped + s))
  fi
  rm -f "$out"
}

# A check outside ctest that failed counts as one failed test.
fail() {
  echo "run-tests: $*" | tee -a "$log" >&2
  failed=$((failed + 1))
}

# Whether programs of ARCH can run directly here (scripts/with-binfmt.sh),
# found out once per ARCH; the reason when they cannot.
declare -A binfmt_state=() binfmt_reason=()
binfmt_usable() {
  local arch=$1
  if [ -z "${binfmt_state[$arch]:-}" ]; then
    if binfmt_reason[$arch]=$(bash "$root/scripts/with-binfmt.sh" --probe "$arch" 2>&1 | tail -n 1); then
      binfmt_state[$arch]=yes
    else
      binfmt_state[$arch]=no
    fi
  fi
  [ "${binfmt_state[$arch]}" = yes ]
}

# mips_e2e ARCH BINARY SYSROOT SHIMS FIXTURES
#
# The host build's end-to-end suite driving a supervisor built for MIPS:
#   ARCH      mips or mipsel (the byte order; qemu-ARCH-static)
#   BINARY    the supervisor binary (kestal-status beside it is tested with it)
#   SYSROOT   where its loader and libraries are (and the fixtures')
#   SHIMS     a directory holding e2e_sleep_shim.so and e2e_fork_shim.so built
#             for it, or "" for a binary that cannot take preload shims (a
#             static one): the cases that need them are skipped
#   FIXTURES  a directory holding e2e_fake_prog and e2e_unpack_tool built for
#             the same target (a cross build's tests/harness)
#
# Inside scripts/with-binfmt.sh the binary, the fake programs and the m01_load
# stand-in are MIPS programs executed directly, as on the device. Where
# binfmt_misc cannot be had, the binary runs under qemu-ARCH-static as a
# launcher and its children are this machine's programs; the log says so.
mips_e2e() {
  local arch=$1 binary=$2 sysroot=$3 shims=$4 fixtures=$5
  local -a env=(KESTAL_SUPERVISOR_UNDER_TEST="$binary" KESTAL_STATUS_UNDER_TEST="$(dirname "$binary")/kestal-status")
  if [ -n "$shims" ]; then
    env+=(KESTAL_SLEEP_SHIM_UNDER_TEST="$shims/e2e_sleep_shim.so" KESTAL_FORK_SHIM_UNDER_TEST="$shims/e2e_fork_shim.so")
  else
    env+=(KESTAL_E2E_NO_SHIMS=1)
  fi
  if binfmt_usable "$arch"; then
    env+=(KESTAL_E2E_SYSROOT="$sysroot"
          KESTAL_FAKE_PROG_UNDER_TEST="$fixtures/e2e_fake_prog"
          KESTAL_UNPACK_TOOL_UNDER_TEST="$fixtures/e2e_unpack_tool")
    echo "run-tests: $binary and its children run through binfmt_misc (scripts/with-binfmt.sh)" >>"$log"
    local -a runner=(env "${env[@]}" bash "$root/scripts/with-binfmt.sh")
    ctest_in "$host" -L e2e
  else
    echo "run-tests: $arch: binfmt_misc cannot be had here (${binfmt_reason[$arch]});" \
         "the end-to-end suite runs the binary under qemu-$arch-static with this machine's programs as children" >>"$log"
    local -a runner=(env "${env[@]}" KESTAL_SUPERVISOR_LAUNCHER="$(command -v "qemu-$arch-static") -L $sysroot -0 {argv0}")
    ctest_in "$host" -L e2e
  fi
}

# The tree of a name in the list's BUILDS column: host or build-NAME.
tree() { if [ "$1" = host ]; then echo "$host"; else echo "$root/build-$1"; fi; }

# ctest TREE [ARG...]
run_ctest() { local dir; dir=$(tree "$1"); shift; ctest_in "$dir" "$@"; }

run_mipsel() {
  local build
  build=$(tree mipsel)
  # The emulator must work here; a machine where it cannot run fails the run.
  if ! qemu-mipsel-static -L "$build/sysroot" "$build/tests/unit_tests" --gtest_list_tests >/dev/null 2>&1; then
    fail "qemu-mipsel-static cannot run the mipsel build on this machine; the device build is untested"
    return
  fi
  ctest_in "$build"
  mips_e2e mipsel "$build/kestal-supervisor" "$build/sysroot" "$build/tests/harness" "$build/tests/harness"
}

# uClibc-ng, the device's C library, and musl, OpenWrt's
# (build-LIBC-ARCH[-static], made by scripts/build-device.sh): the shared
# build with its library check, its own shims and fixtures; the static build,
# which cannot take shims, with the shared build's fixtures. The
# configuration's name says which.
run_device() {
  local libc=${name%%-*}
  local arch=${name#"$libc"-}
  arch=${arch%-static}
  local shared
  shared=$(tree "$libc-$arch")
  local sysroot
  sysroot=$(readlink -f "$shared/sysroot")
  if [ ! -x "$(tree "$name")/kestal-supervisor" ] || [ ! -f "$sysroot/usr/lib/libcjson.so.1" ]; then
    fail "build-$name or its sysroot is missing (make test-$name builds them)"
    return
  fi
  if [ "$name" = "$libc-$arch" ]; then
    ctest_in "$shared"
    mips_e2e "$arch" "$shared/kestal-supervisor" "$sysroot" "$shared/tests/harness" "$shared/tests/harness"
  else
    mips_e2e "$arch" "$(tree "$name")/kestal-supervisor" "$sysroot" "" "$shared/tests/harness"
  fi
}

# The README's SDK blocks in an OpenWrt-like staging_dir: one test.
run_sdk() {
  if bash "$root/tests/packaging/check-sdk-build.sh" "$host/sdk" >>"$log" 2>&1; then
    passed=$((passed + 1))
  else
    fail "the README's SDK blocks failed in an OpenWrt-like staging_dir (tests/packaging/check-sdk-build.sh; log $log)"
  fi
}

# A board boots, runs its scenarios and powers off; each scenario and
# variant counts as one test, the clone-path proof as one per variant. Its
# figures go to the log (and the console's, build-board-ARCH/console.log).
run_board() {
  local arch=${name#board-}
  local result
  result=$(tree "$name")/result
  rm -f "$result"
  bash "$root/scripts/vm/board.sh" "$arch" run >>"$log" 2>&1
  if [ ! -f "$result" ]; then
    fail "$name did not run (make test-$name builds its image)"
    return
  fi
  local p f
  read -r _ p _ f _ <"$result"
  passed=$((passed + p)) failed=$((failed + f))
}

# One test per file system and update path: passed when no replayed state of
# it broke a rule, skipped when the NAND's sampled cuts gave it no state. A VM
# that cannot be had or did not finish fails the run.
run_powercut() {
  local out rc=0 line
  out=$(KESTAL_POWERCUT_WORK=$name bash "$root/scripts/vm/powercut.sh" "$host" 2>>"$log") || rc=$?
  printf '%s\n' "$out" >>"$log"
  while read -r line; do
    if [[ $line =~ ^powercut\ .*\ violations\ +0$ ]]; then passed=$((passed + 1))
    elif [[ $line =~ ^powercut\ .*\(no\ sample: ]]; then skipped=$((skipped + 1))
    elif [[ $line == powercut\ * ]]; then failed=$((failed + 1))
    fi
  done <<<"$out"
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    fail "scripts/vm/powercut.sh failed (status $rc); the consoles are in $host/$name/"
  fi
}

# schedules N: N random supervision schedules from number 1, two at a time,
# played out against the reference revision's supervisor (built once into
# the cache by scripts/schedules.sh) and the host build's. Each schedule is
# one test: failed when the two outcomes differ, skipped when the machine
# was too slow to judge it.
run_schedules() {
  local count=${1:-24} out rc=0 summary
  out=$(bash "$root/scripts/schedules.sh" run "$host" "" --count "$count" --first 1 --jobs 2 2>>"$log") || rc=$?
  printf '%s\n' "$out" >>"$log"
  summary=$(grep -E '^schedules: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' <<<"$out" | tail -n 1)
  if [ -z "$summary" ]; then
    fail "scripts/schedules.sh ended without its summary (status $rc)"
    return
  fi
  local p f s
  read -r _ p _ f _ s _ <<<"${summary//,/}"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then fail "scripts/schedules.sh failed (status $rc)"; fi
}

# The rows of tests/configurations: NAME BUILDS RUN...
mapfile -t rows < <(grep -E '^[a-z]' "$root/tests/configurations")
declare -A known=()
for row in "${rows[@]}"; do known[${row%% *}]=1; done

build_trees=0
if [ "${1:-}" = --build ]; then build_trees=1; shift; fi
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || read -ra wanted <<<"${KESTAL_TEST_ONLY:-}"
for name in "${wanted[@]}"; do
  [ -n "${known[$name]:-}" ] || { echo "run-tests: no configuration $name in tests/configurations" >&2; exit 2; }
done

# The rows to run, in the list's order.
pending=()
for row in "${rows[@]}"; do
  name=${row%% *}
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  pending+=("$row")
done

# The build step of a tree of the BUILDS column.
step_of() { if [ "$1" = host ]; then echo build; else echo "build-$1"; fi; }
# The build steps of a row, "" for none.
steps_of() {
  local builds=$1 t out=()
  [ "$builds" = - ] && return
  for t in ${builds//,/ }; do out+=("$(step_of "$t")"); done
  echo "${out[*]}"
}

# --build: the steps in order of first need, built one at a time by a
# process of its own (its own session, so that it goes down with this run
# whichever way the run ends); each finished step leaves STATE/STEP holding
# ok or failed. A step's prerequisites that are built already are not made
# again (make -o), so each step prints its own line once.
step_state=
builder_pid=
if [ "$build_trees" = 1 ]; then
  step_state=$(mktemp -d)
  order=()
  declare -A ordered=()
  for row in "${pending[@]}"; do
    read -r _ builds _ <<<"$row"
    for step in $(steps_of "$builds"); do
      [ -n "${ordered[$step]:-}" ] || { ordered[$step]=1; order+=("$step"); }
    done
  done
  export step_state root host
  # shellcheck disable=SC2016  # expanded by the builder's shell
  setsid nice -n 10 bash -c '
    unset MAKEFLAGS MFLAGS MAKELEVEL
    done_steps=(setup)   # made by make test before this
    for step in "$@"; do
      if make -C "$root" --no-print-directory BUILD="$host" "${done_steps[@]/#/-o}" "$step" </dev/null; then
        echo ok >"$step_state/$step.tmp"
      else
        echo failed >"$step_state/$step.tmp"
      fi
      mv "$step_state/$step.tmp" "$step_state/$step"
      done_steps+=("$step")
    done' builder "${order[@]}" &
  builder_pid=$!
  trap '[ -z "$builder_pid" ] || kill -TERM -- "-$builder_pid" 2>/dev/null; rm -rf "$step_state"' EXIT
fi

# Whether every step of a row has finished (always, without --build); the
# failed ones in $failed_steps, which the row's run reads.
failed_steps=
row_ready() {
  local builds=$1 step
  failed_steps=
  [ "$build_trees" = 1 ] || return 0
  for step in $(steps_of "$builds"); do
    [ -f "$step_state/$step" ] || return 1
    [ "$(cat "$step_state/$step")" = ok ] || failed_steps+=" $step"
  done
  return 0
}

# Runs one row and prints its line.
run_row() {
  local row=$1 builds run
  read -r name builds run <<<"$row"
  read -ra words <<<"$run"
  assignments=()
  while [[ ${words[0]:-} == *=* ]]; do assignments+=("${words[0]}"); words=("${words[@]:1}"); done
  passed=0 failed=0 skipped=0 log=$logs/$name.log
  : >"$log"
  started=$SECONDS
  for a in "${assignments[@]}"; do export "${a?}"; done
  if [ -n "$failed_steps" ]; then
    fail "$name: not run, a build step it needs failed:$failed_steps"
  elif declare -F "run_${words[0]:-}" >/dev/null; then
    "run_${words[0]}" "${words[@]:1}"
  else
    fail "$name: no way to run \"${words[0]:-}\" (tests/configurations)"
  fi
  for a in "${assignments[@]}"; do unset "${a%%=*}"; done
  if [ "${V:-0}" = 1 ]; then
    cat "$log"
  elif [ "$failed" -gt 0 ]; then
    # The failed tests' output, without the lines of passing ones.
    grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* (Passed|\*\*\*Skipped))' "$log" >&2
  fi
  printf '%-21s passed %4d  failed %3d  skipped %3d  %5d s\n' \
    "$name" "$passed" "$failed" "$skipped" $((SECONDS - started))
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
}

# Each time, the first pending row whose trees are built; a wait when none is.
while [ ${#pending[@]} -gt 0 ]; do
  picked=-1
  for i in "${!pending[@]}"; do
    read -r _ builds _ <<<"${pending[$i]}"
    if row_ready "$builds"; then picked=$i; break; fi
  done
  if [ "$picked" -lt 0 ]; then
    if [ -z "$(jobs -rp)" ]; then
      # The builder ended without finishing every step (it was killed).
      for row in "${pending[@]}"; do
        failed_steps=" (the build process ended early)"
        run_row "$row"
      done
      break
    fi
    sleep 1
    continue
  fi
  row=${pending[$picked]}
  pending=("${pending[@]:0:$picked}" "${pending[@]:$((picked + 1))}")
  run_row "$row"
done
[ -z "$builder_pid" ] || wait "$builder_pid" 2>/dev/null

echo "tests: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
