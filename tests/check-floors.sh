#!/bin/sh
# SPDX-License-Identifier: MIT
# The source tree's floors: every include of the project's own headers runs
# downwards. src/files/ includes nothing of the supervisor's or of
# kestal-status's; src/status/ nothing of the supervisor's; within
# src/supervisor/ a file includes only its own floor's header or lower ones
# (the floors are drawn in doc/design.md). Prints each include that runs
# back up, and fails when there is one.
# Usage: check-floors.sh SOURCE_DIR
set -eu
src=$1/src

# The floor of a file of src/supervisor/, by its name without the suffix.
floor() {
  case $1 in
    clock) echo 0 ;;
    state) echo 1 ;;
    launcher|event_wait|watchdog|state_file) echo 2 ;;
    run_dir_guard) echo 3 ;;
    loop) echo 4 ;;
    startup) echo 5 ;;
    *) echo unknown ;;
  esac
}

bad=0
say_bad() { echo "check-floors: $*"; bad=1; }

for file in "$src"/files/* "$src"/status/*; do
  if grep -n '#include "supervisor/' "$file" >/dev/null; then say_bad "$file includes the supervisor's headers"; fi
done
for file in "$src"/files/*; do
  if grep -n '#include "status/' "$file" >/dev/null; then say_bad "$file includes kestal-status's headers"; fi
done

for file in "$src"/supervisor/*; do
  name=$(basename "$file"); name=${name%.*}
  own=$(floor "$name")
  [ "$own" != unknown ] || { say_bad "$file has no floor (tests/check-floors.sh, doc/design.md)"; continue; }
  for included in $(sed -n 's|^#include "supervisor/\([a-z_]*\)\.h"|\1|p' "$file"); do
    [ "$included" = "$name" ] && continue
    theirs=$(floor "$included")
    # Leaves of floor 2 know only the records and the clock, not each other.
    if [ "$theirs" = unknown ] || [ "$theirs" -gt "$own" ] || { [ "$own" -eq 2 ] && [ "$theirs" -eq 2 ]; }; then
      say_bad "$file (floor $own) includes supervisor/$included.h (floor $theirs)"
    fi
  done
done
[ "$bad" -eq 0 ] && echo "check-floors: every include runs downwards"
exit "$bad"
