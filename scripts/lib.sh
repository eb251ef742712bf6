# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The routines every setup and build script shares (sourced, not run):
#   . scripts/lib.sh
#
#   cache_root                         the cache directory (KESTAL_CACHE_DIR, or
#                                      ~/.cache/kestal-supervisor), created
#   apt_install PKG...                 installs the host packages that are missing,
#                                      waiting for dpkg's lock when another
#                                      build holds it
#   apt_update                         apt-get update, once per script run
#   apt_add_arch ARCH                  lets apt see ARCH's package lists (nothing
#                                      of ARCH is installed)
#   apt_candidate PKG[:ARCH]           apt's candidate version, empty when none
#   deb_download PKG ARCH VERSION DIR  PKG:ARCH=VERSION's .deb in DIR (downloaded
#                                      when missing, older versions removed);
#                                      prints its path
#   cached_build DIR MARKER LOCK BUILD [ARG...]
#                                      DIR, built once: when DIR/MARKER is
#                                      missing, takes the lock LOCK, looks
#                                      again, runs BUILD WORK ARG... in a fresh
#                                      work directory beside DIR and moves
#                                      WORK/out to DIR; the work directory is
#                                      removed whatever happens (call it
#                                      plainly, not from `if` or `||`, so that
#                                      set -e holds in BUILD)
#   kconfig_set CONFIG PREFIX NAME=VALUE...
#                                      sets Kconfig options in the .config file
#                                      CONFIG (VALUE n: "is not set"); PREFIX
#                                      is "CONFIG_" or "" (uClibc-ng)
#
#   log TEXT...                        a line on stderr, prefixed with the
#                                      calling script's name
#   die TEXT...                        the same, then ends the script (status 1)
#
# Functions end the calling script with a message, prefixed with its name, on
# failure.

KESTAL_LIB_NAME=$(basename "$0" .sh)
log() { printf '%s: %s\n' "$KESTAL_LIB_NAME" "$*" >&2; }
die() { printf '%s: %s\n' "$KESTAL_LIB_NAME" "$*" >&2; exit 1; }

cache_root() {
  local root=${KESTAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestal-supervisor}
  mkdir -p "$root" || die "cannot create the cache directory $root"
  printf '%s\n' "$root"
}

LIB_SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  LIB_SUDO=(sudo)
fi
# Several builds may run apt at once (make -j): wait for dpkg's lock instead
# of failing.
LIB_APT=(-o DPkg::Lock::Timeout=900 -o Acquire::Retries=3)
LIB_APT_UPDATED=0

# apt-get ARG... as root, one at a time among our scripts: apt-get update
# fails at once on the lists' lock, which DPkg::Lock::Timeout does not cover.
# DEBIAN_FRONTEND goes through env, as sudo drops the caller's environment.
lib_apt_get() {
  flock "$(cache_root)/.lock-apt" "${LIB_SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${LIB_APT[@]}" "$@"
}

lib_need_root() {
  [ ${#LIB_SUDO[@]} -eq 0 ] || command -v sudo >/dev/null || die "need root or sudo to $*"
}

apt_update() {
  [ "$LIB_APT_UPDATED" -eq 1 ] && return 0
  lib_need_root "run apt-get update"
  lib_apt_get update -qq >/dev/null || die "apt-get update failed"
  LIB_APT_UPDATED=1
}

lib_is_installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }

apt_install() {
  local p missing=()
  for p in "$@"; do lib_is_installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  lib_need_root "install ${missing[*]}"
  apt_update
  log "installing ${missing[*]}"
  lib_apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    die "apt-get install ${missing[*]} failed"
}

apt_add_arch() {
  local arch=$1
  [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  log "dpkg --add-architecture $arch (package lists only; nothing of $arch is installed)"
  lib_need_root "add the architecture $arch"
  flock "$(cache_root)/.lock-apt" "${LIB_SUDO[@]}" dpkg --add-architecture "$arch" ||
    die "dpkg --add-architecture $arch failed"
  LIB_APT_UPDATED=0
  apt_update
}

apt_candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}' | grep -v '^(none)$' || true
}

deb_download() {
  local pkg=$1 arch=$2 version=$3 dir=$4
  local deb=$dir/${pkg}_${version//:/%3a}_$arch.deb
  if [ ! -s "$deb" ]; then
    mkdir -p "$dir" || die "cannot create $dir"
    rm -f "$dir/${pkg}"_*_"$arch".deb
    log "downloading $pkg:$arch $version"
    # Sandbox user root: the directory need not be readable by _apt.
    (cd "$dir" && apt-get "${LIB_APT[@]}" download -qq -o APT::Sandbox::User=root "$pkg:$arch=$version") >/dev/null \
      || die "apt-get download $pkg:$arch=$version failed"
    [ -s "$deb" ] || die "apt-get download $pkg:$arch did not produce $deb"
  fi
  printf '%s\n' "$deb"
}

# Removes a finished build's work tree without waiting for it: a kernel's
# tree is some 70 000 files, and on a machine whose disk is busy their
# removal was seen to take 13 minutes. The tree is renamed out of the way at
# once and removed behind the next steps, at idle I/O priority; trees that a
# stopped run left behind go the same way at the next build.
discard_tree() {
  local tree=$1 trash
  trash=$(dirname "$tree")/.trash-$(basename "$tree")
  if ! mv "$tree" "$trash" 2>/dev/null; then
    rm -rf "$tree"
    return
  fi
  remove_behind "$trash"
}

# rm -rf in the background, at idle I/O priority where that can be had.
remove_behind() {
  # shellcheck disable=SC2016  # $1 is the inner shell's
  (setsid sh -c 'ionice -c 3 nice rm -rf "$1" 2>/dev/null || rm -rf "$1"' _ "$1" </dev/null >/dev/null 2>&1 &)
}

cached_build() {
  local dir=$1 marker=$2 lock=$3 build=$4; shift 4
  local parent fd work traps rc=0
  [ -e "$dir/$marker" ] && return 0
  parent=$(dirname "$dir")
  mkdir -p "$parent" || die "cannot create $parent"
  exec {fd}>"$parent/.lock-$lock"
  flock "$fd" || die "cannot lock $parent/.lock-$lock"
  if [ ! -e "$dir/$marker" ]; then
    local left
    for left in "$parent"/.trash-.build-"$lock"-*; do
      [ -d "$left" ] && remove_behind "$left"
    done
    work=$(mktemp -d "$parent/.build-$lock-XXXXXX") || die "cannot create a work directory in $parent"
    # The work directory goes on every way out, an interrupt included; the
    # caller's own traps come back afterwards. In a subshell (a caller's
    # $(...)) what `trap -p` lists are its parent's traps, which do not run
    # there: set again, they would run when the subshell ends.
    traps=
    [ "$BASH_SUBSHELL" -gt 0 ] || traps=$(trap -p EXIT INT TERM)
    # shellcheck disable=SC2064  # $work is fixed now
    trap "rm -rf '$work'" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # The build runs as a job of its own, under set -e even inside $(...),
    # so that its status can be tested while set -e holds within it (called
    # from `||` or `if` it would run with set -e switched off). Its output
    # goes to stderr: the caller's stdout carries the result's path.
    (set -e; "$build" "$work" "$@") >&2 &
    wait "$!" || rc=$?
    [ "$rc" -eq 0 ] || die "building $dir failed (status $rc)"
    [ -e "$work/out/$marker" ] || die "building $dir left no $marker"
    rm -rf "$dir"
    mv "$work/out" "$dir" || die "cannot move the finished build to $dir"
    discard_tree "$work"
    trap - EXIT INT TERM
    eval "$traps"
  fi
  exec {fd}>&-
}

kconfig_set() {
  local config=$1 prefix=$2 option name value; shift 2
  for option in "$@"; do
    name=$prefix${option%%=*} value=${option#*=}
    sed -i -E "/^(# )?$name(=| is not set)/d" "$config" || die "cannot edit $config"
    if [ "$value" = n ]; then echo "# $name is not set"; else echo "$name=$value"; fi >>"$config"
  done
}
