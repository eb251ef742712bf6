#!/bin/sh
# SPDX-License-Identifier: MIT
# The rpcd exec plugin (packaging/openwrt/.../files/kestal.rpcd) run as rpcd
# runs it, by the device's shell (busybox sh) and by /bin/sh: "kestal list"
# with no input must print the method signature, "kestal call status" with
# the arguments' JSON on stdin must print one JSON object and end with
# status 0, for a supervisor that is down (no run file; the last run's state
# left behind, with a name that needs escaping) and for a kestal-status that
# prints no report (a refused run file). kestal-status is the one built here,
# pointed at run files in a temporary directory. Then the ACL file grants
# reading that method and nothing else, and the package installs both.
# Usage: check-rpcd.sh SOURCE_DIR KESTAL_STATUS
set -eu
src=$1
binary=$2
files=$src/packaging/openwrt/kestal-supervisor/files
plugin=$files/kestal.rpcd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "check-rpcd: FAIL: $*" >&2
	exit 1
}

# JSON_TEXT | json_check PYTHON_EXPRESSION: the text must be one JSON value v
# for which the expression holds.
json_check() {
	/usr/bin/python3 -c 'import json, sys
v = json.loads(sys.stdin.read())
sys.exit(0 if eval(sys.argv[1]) else 1)' "$1"
}

# kestal-status on the run file $work/NAME.run, as the plugin runs it.
for name in none lastrun refused; do
	printf '#!/bin/sh\nexec %s "$@" %s\n' "$binary" "$work/$name.run" >"$work/status-$name"
	chmod +x "$work/status-$name"
done
printf '/usr/lib/kestal\n' >"$work/lastrun.run"
cat >"$work/lastrun.state" <<'STATE'
{"version":1,"pid":4242,"started":1,"started_mono":1,"pass":1,"mode":"normal","programs":[{"name":"kestal-dpi-inner","pid":0,"endings":2},{"name":"we\"ird\\name","pid":0,"endings":0}]}
STATE
ln -s lastrun.run "$work/refused.run"

for shell in "busybox sh" /bin/sh; do
	# shellcheck disable=SC2086  # "busybox sh" is two words
	out=$($shell "$plugin" list </dev/null) || fail "$shell: list ended with status $?"
	printf '%s' "$out" | json_check 'v == {"status": {}}' || fail "$shell: list printed $out"

	for case in none lastrun refused; do
		# shellcheck disable=SC2086
		out=$(echo '{}' | KESTAL_STATUS="$work/status-$case" $shell "$plugin" call status) ||
			fail "$shell: call status ($case) ended with status $?"
		case $case in
		none) expect='v["supervisor"]["name"] == "none" and v["programs"] == [] and v["supervisor"].get("running") is not True' ;;
		lastrun) expect='[p["name"] for p in v["programs"]] == ["kestal-dpi-inner", "we\"ird\\name"] and v["programs"][0]["endings"] == 2 and not v["programs"][0]["up"]' ;;
		refused) expect='v["status"] == 2 and v["error"].endswith("refused.run: refused: the run file is a symbolic link")' ;;
		esac
		printf '%s' "$out" | json_check "isinstance(v, dict) and ($expect)" ||
			fail "$shell: call status ($case) printed $out"
	done

	# shellcheck disable=SC2086
	if out=$($shell "$plugin" call other </dev/null 2>&1); then fail "$shell: call other succeeded"; fi
	[ -z "$out" ] || fail "$shell: call other printed $out"
done

json_check 'v == {"kestal": {"description": v["kestal"]["description"], "read": {"ubus": {"kestal": ["status"]}}}}' \
	<"$files/kestal.acl.json" || fail "the ACL file grants more or other than reading kestal's status"

makefile=$src/packaging/openwrt/kestal-supervisor/Makefile
grep -qE '^\s*\$\(INSTALL_BIN\) \./files/kestal\.rpcd \$\(1\)/usr/libexec/rpcd/kestal$' "$makefile" ||
	fail "$makefile does not install the plugin as /usr/libexec/rpcd/kestal"
grep -qE '^\s*\$\(INSTALL_DATA\) \./files/kestal\.acl\.json \$\(1\)/usr/share/rpcd/acl\.d/kestal\.json$' "$makefile" ||
	fail "$makefile does not install the ACL file into /usr/share/rpcd/acl.d/"
[ -x "$plugin" ] || fail "$plugin is not executable"
echo "check-rpcd: list, call status and the ACL file answer as rpcd wants them"
