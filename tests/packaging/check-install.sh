#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the install rules and the service files.
#
#   tests/packaging/check-install.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree. The tree is installed twice into
# a temporary directory: with --prefix, and with DESTDIR and prefix /usr as
# package builds do. Each time the binaries must be there (the supervisor in
# its program directory lib/kestal, kestal-status in bin), stripped and free
# of the C++ runtime, and the sample config and the manual pages must be in
# place. Then the init script and the systemd units (the supervisor's, and the
# textfile route's timer and its service) are checked, and every path that
# they, the cron line and the OpenWrt package name must be one that the
# install with prefix /usr laid out.
set -u

fail() {
	echo "check-install: FAIL: $*" >&2
	exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$1
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build directory"
root=$(cd "$(dirname "$0")/../.." && pwd)

tmp=$(mktemp -d) || fail "cannot make a temporary directory"
trap 'rm -rf "$tmp"' EXIT INT TERM

check_tree() { # $1: installed prefix, $2: how it was installed
	for bin in "$1/lib/kestal/kestal-supervisor" "$1/bin/kestal-status"; do
		check_binary "$bin" "$2"
	done
	check_files "$1" "$2"
}

check_binary() { # $1: installed binary, $2: how it was installed
	bin=$1 how=$2
	[ -f "$bin" ] && [ -x "$bin" ] || fail "$how: $bin missing or not executable"
	if command -v readelf >/dev/null 2>&1; then
		readelf -S -W "$bin" >"$tmp/sections" 2>&1 || fail "$how: readelf cannot read $bin"
		! grep -q '\.symtab' "$tmp/sections" || fail "$how: $bin is not stripped (it has .symtab)"
		readelf -d -W "$bin" >"$tmp/dynamic" 2>&1 || fail "$how: readelf -d failed on $bin"
		! grep -q 'NEEDED.*libstdc++' "$tmp/dynamic" ||
			fail "$how: $bin needs libstdc++; the device has no C++ runtime"
	else
		file "$bin" | grep -q ', stripped' || fail "$how: $bin is not stripped"
	fi
}

check_files() { # $1: installed prefix, $2: how it was installed
	config=$1/lib/kestal/config
	[ -f "$config" ] || fail "$2: $config missing"
	grep -q '"__watch"' "$config" || fail "$2: $config has no __watch section"
	cmp -s "$config" "$root/packaging/config.sample" || fail "$2: $config differs from packaging/config.sample"

	for man in "$1/share/man/man8/kestal-supervisor.8" "$1/share/man/man1/kestal-status.1"; do
		[ -f "$man" ] || fail "$2: $man missing"
	done
}

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "cmake --install --prefix failed"; }
check_tree "$tmp/prefix" "--prefix"

DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "cmake --install with DESTDIR failed"; }
check_tree "$tmp/stage/usr" "DESTDIR"

if command -v groff >/dev/null 2>&1; then
	for page in "$root/doc/kestal-supervisor.8" "$root/doc/kestal-status.1"; do
		warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
		[ -z "$warnings" ] || fail "manual page $page renders with warnings: $warnings"
	done
fi

init=$root/packaging/openwrt/kestal-supervisor/files/kestal-supervisor.init
sh -n "$init" || fail "$init has syntax errors"

# The paths the service files and the OpenWrt package name, against the
# install with prefix /usr.
stage=$tmp/stage
installed() { # $1: absolute path on the device, $2: who names it
	[ -e "$stage$1" ] || fail "$2 names $1, which the install with prefix /usr does not lay out"
}
unit=$root/packaging/systemd/kestal-supervisor.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -n "$exec_start" ] || fail "$unit has no ExecStart"
installed "$exec_start" "$unit's ExecStart"
# The textfile route's timer unit and cron line run the installed kestal-status.
textfile_unit=$root/packaging/systemd/kestal-status-textfile.service
cron=$root/packaging/prometheus/kestal-status-textfile.cron
for file in "$textfile_unit" "$cron"; do
	paths=$(grep -v '^#' "$file" | grep -oE '/usr/[A-Za-z0-9/_.-]+')
	[ -n "$paths" ] || fail "$file names no program under /usr"
	for path in $paths; do installed "$path" "$file"; done
done
prog=$(sed -n 's/^PROG=//p' "$init")
[ -n "$prog" ] || fail "$init has no PROG"
installed "$prog" "$init's PROG"
for path in $(grep -oE '/usr/[A-Za-z0-9/_.-]+' "$init"); do
	installed "$path" "$init"
done
makefile=$root/packaging/openwrt/kestal-supervisor/Makefile
grep -E '^\s*\$\(INSTALL_(BIN|CONF|DATA)\) \$\(PKG_INSTALL_DIR\)' "$makefile" >"$tmp/rules"
[ -s "$tmp/rules" ] || fail "$makefile installs nothing from PKG_INSTALL_DIR"
while read -r _ from to; do
	from=${from#\$(PKG_INSTALL_DIR)} to=${to#\$(1)}
	installed "$from" "$makefile"
	case $to in */) to=$to$(basename "$from") ;; esac
	[ "$to" = "$from" ] || fail "$makefile puts $from at $to on the device; the install lays it out at $from"
done <"$tmp/rules"

if command -v systemd-analyze >/dev/null 2>&1; then
	# ExecStart is pointed at the binary just installed, so that it is
	# checked for real; everything else is verified as shipped.
	mkdir -p "$tmp/unit" || fail "cannot make $tmp/unit"
	sed "s|^ExecStart=/usr/lib/kestal/kestal-supervisor|ExecStart=$tmp/prefix/lib/kestal/kestal-supervisor|" \
		"$unit" >"$tmp/unit/kestal-supervisor.service" || fail "cannot copy $unit"
	grep -q "^ExecStart=$tmp/prefix/lib/kestal/kestal-supervisor\$" "$tmp/unit/kestal-supervisor.service" ||
		fail "$unit does not start /usr/lib/kestal/kestal-supervisor"
	systemd-analyze verify --man=no "$tmp/unit/kestal-supervisor.service" >"$tmp/verify" 2>&1 ||
		{ cat "$tmp/verify" >&2; fail "systemd-analyze verify rejects $unit"; }
	! grep -q 'kestal-supervisor' "$tmp/verify" || { cat "$tmp/verify" >&2; fail "systemd-analyze verify warns about $unit"; }
	sed "s|^ExecStart=/usr/bin/kestal-status |ExecStart=$tmp/prefix/bin/kestal-status |" \
		"$textfile_unit" >"$tmp/unit/kestal-status-textfile.service" || fail "cannot copy $textfile_unit"
	grep -q "^ExecStart=$tmp/prefix/bin/kestal-status " "$tmp/unit/kestal-status-textfile.service" ||
		fail "$textfile_unit does not start /usr/bin/kestal-status"
	cp "$root/packaging/systemd/kestal-status-textfile.timer" "$tmp/unit/" || fail "cannot copy the timer unit"
	systemd-analyze verify --man=no "$tmp/unit/kestal-status-textfile.timer" "$tmp/unit/kestal-status-textfile.service" \
		>"$tmp/verify" 2>&1 || { cat "$tmp/verify" >&2; fail "systemd-analyze verify rejects the textfile units"; }
	! grep -q 'kestal-status' "$tmp/verify" || { cat "$tmp/verify" >&2; fail "systemd-analyze verify warns about the textfile units"; }
else
	echo "check-install: systemd-analyze not found, unit not verified"
fi

echo "check-install: ok"
