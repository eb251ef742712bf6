#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Random supervision schedules played out against the supervisor of an older
# git revision (the reference) and this tree's, whose outcomes must not
# differ (tests/schedules/, doc/testing.md).
#
#   scripts/schedules.sh reference [REF]
#       builds the reference supervisor of git revision REF (default below),
#       with the project's own CMake options, and prints its path; it is
#       kept in the cache, keyed by the full commit id, and built again only
#       when missing there
#   scripts/schedules.sh run BUILD [REF] [OPTION...]
#       BUILD/tests/schedules/kestal-schedules --old REFERENCE --new
#       BUILD/kestal-supervisor OPTION... (--count, --first, --jobs, --policy,
#       --verbose, --dump); REF "tree" takes the tree's own binary as the old
#       one too: the control, where any difference is the harness's
#
# An empty REF is the default.
set -euo pipefail

# The revision whose supervisor the tree's is compared with.
default_ref=4e80b639b727adcf87f1c41694edb873889373e2

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

# WORK COMMIT: the supervisor of COMMIT, built from `git archive` in WORK,
# left in WORK/out.
build_reference() {
  local work=$1 commit=$2
  mkdir -p "$work/src" "$work/out"
  git -C "$root" archive "$commit" | tar -x -C "$work/src"
  cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON
  cmake --build "$work/build" -j "${JOBS:-2}" --target kestal-supervisor
  cp "$work/build/kestal-supervisor" "$work/out/kestal-supervisor"
  echo "$commit" >"$work/out/commit"
}

# Prints the reference binary of REF, built when the cache lacks it.
reference() {
  local ref=${1:-$default_ref} commit dir
  commit=$(git -C "$root" rev-parse --verify --quiet "$ref^{commit}") ||
    die "no commit $ref in this repository (a shallow clone lacks older revisions: git fetch --unshallow)"
  dir=$(cache_root)/schedules-reference-$commit
  cached_build "$dir" kestal-supervisor "schedules-reference-$commit" build_reference "$commit"
  printf '%s\n' "$dir/kestal-supervisor"
}

case ${1:-} in
  reference)
    reference "${2:-}"
    ;;
  run)
    [ $# -ge 2 ] || die "usage: schedules.sh run BUILD [REF] [OPTION...]"
    build=$2 ref=${3:-}
    shift $(($# >= 3 ? 3 : 2))
    driver=$build/tests/schedules/kestal-schedules
    [ -x "$driver" ] || die "$driver is missing (make build)"
    if [ "$ref" = tree ]; then
      old=$build/kestal-supervisor
    else
      old=$(reference "$ref")
    fi
    exec "$driver" --old "$old" --new "$build/kestal-supervisor" "$@"
    ;;
  *)
    die "usage: schedules.sh reference [REF] | run BUILD [REF] [OPTION...]"
    ;;
esac
