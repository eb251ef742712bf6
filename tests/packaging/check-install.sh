#!/bin/sh
# Checks the install rules and the service files.
#
#   tests/packaging/check-install.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree. The tree is installed twice into
# a temporary directory: with --prefix, and with DESTDIR and prefix /usr as
# package builds do. Each time the binary must be there, stripped and free
# of the C++ runtime, and the sample config and the manual page must be in
# place. Then the init script and the systemd unit are checked.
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
	for bin in "$1/sbin/kestal-supervisor" "$1/bin/kestal-status"; do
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
	config=$1/share/kestal-supervisor/config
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

unit=$root/packaging/systemd/kestal-supervisor.service
if command -v systemd-analyze >/dev/null 2>&1; then
	# ExecStart is pointed at the binary just installed, so that it is
	# checked for real; everything else is verified as shipped.
	mkdir -p "$tmp/unit" || fail "cannot make $tmp/unit"
	sed "s|^ExecStart=/usr/lib/kestal/kestal-supervisor|ExecStart=$tmp/prefix/sbin/kestal-supervisor|" \
		"$unit" >"$tmp/unit/kestal-supervisor.service" || fail "cannot copy $unit"
	grep -q "^ExecStart=$tmp/prefix/sbin/kestal-supervisor\$" "$tmp/unit/kestal-supervisor.service" ||
		fail "$unit does not start /usr/lib/kestal/kestal-supervisor"
	systemd-analyze verify --man=no "$tmp/unit/kestal-supervisor.service" >"$tmp/verify" 2>&1 ||
		{ cat "$tmp/verify" >&2; fail "systemd-analyze verify rejects $unit"; }
	! grep -q 'kestal-supervisor' "$tmp/verify" || { cat "$tmp/verify" >&2; fail "systemd-analyze verify warns about $unit"; }
else
	echo "check-install: systemd-analyze not found, unit not verified"
fi

echo "check-install: ok"
