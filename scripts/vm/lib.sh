# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared tooling for the full-system VMs (sourced, not run):
#   . scripts/vm/lib.sh
#
# Kernels come from Debian's .debs, unpacked into the cache and never
# installed; initramfs images are plain newc cpio archives; qemu-system runs
# under TCG with a time limit and the guest's console in a log file.
#
# The cache, apt and build routines they use are scripts/lib.sh's, sourced
# here.
#
#   vm_debian_kernel ARCH FLAVOUR      newest linux-image-6.1.0-NN-FLAVOUR of ARCH,
#                                      unpacked and depmod-ed once; prints its
#                                      directory: vmlinuz, kver, lib/modules/KVER
#   vm_fetch_deb_root ARCH PKG...      the packages of ARCH unpacked into one root
#                                      (cached by names and versions); prints it
#   vm_fetch_source DIR PACKAGE [VERSION]
#                                      Debian's source package, through a deb-src
#                                      list of our own (/etc/apt stays untouched),
#                                      checked against its .dsc and unpacked into
#                                      DIR/src/tree; prints the .dsc's path
#   vm_add_modules KDIR ROOT MOD...    copies MODs and what they depend on from a
#                                      vm_debian_kernel directory into ROOT, and
#                                      appends their load order to
#                                      ROOT/etc/modules.load (one path a line)
#   vm_make_initramfs ROOT OUT         gzip'd newc cpio of ROOT, with /dev/console
#                                      and /dev/null, and scripts/vm/guest.sh as
#                                      /lib/vm-guest.sh
#   vm_run_qemu SYSTEM SECONDS LOG ARGS...
#                                      qemu-system-SYSTEM ARGS with no display,
#                                      monitor or reboot, the serial console on
#                                      LOG; killed after SECONDS (status 124)
#
# Functions end the calling script with a message on failure.

VM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

vm_log() { printf 'vm: %s\n' "$*" >&2; }
vm_die() { printf 'vm: %s\n' "$*" >&2; exit 1; }

# shellcheck source=../lib.sh
. "$VM_LIB_DIR/../lib.sh"

vm_debian_kernel() {
  local arch=$1 flavour=$2 pkg version dir
  apt_install kmod
  apt_add_arch "$arch"
  pkg=$(apt-cache search --names-only "^linux-image-6\.1\.0-[0-9]+-${flavour}\$" 2>/dev/null |
        awk '{print $1}' | sort -V | tail -n 1)
  if [ -z "$pkg" ] || [ -z "$(apt_candidate "$pkg:$arch")" ]; then
    apt_update
    pkg=$(apt-cache search --names-only "^linux-image-6\.1\.0-[0-9]+-${flavour}\$" |
          awk '{print $1}' | sort -V | tail -n 1)
  fi
  [ -n "$pkg" ] || vm_die "apt offers no linux-image-6.1.0-NN-$flavour"
  version=$(apt_candidate "$pkg:$arch")
  [ -n "$version" ] || vm_die "apt has no $pkg for $arch"
  dir=$(cache_root)/kernel-$arch-$pkg-${version//:/_}
  cached_build "$dir" kver "kernel-$arch-$flavour" vm_unpack_kernel "$pkg" "$arch" "$version"
  printf '%s\n' "$dir"
}

# WORK/out: the kernel package unpacked, depmod-ed, with vmlinuz and kver.
vm_unpack_kernel() {
  local work=$1 pkg=$2 arch=$3 version=$4 deb kver out=$1/out
  local -a modules
  vm_log "unpacking $pkg $version ($arch)"
  deb=$(deb_download "$pkg" "$arch" "$version" "$(cache_root)/debs")
  dpkg-deb -x "$deb" "$out" || vm_die "dpkg-deb -x $deb failed"
  modules=("$out"/lib/modules/*/)
  [ -d "${modules[0]}" ] || vm_die "$deb holds no modules"
  kver=$(basename "${modules[0]}")
  depmod -b "$out" "$kver" || vm_die "depmod -b $out $kver failed"
  ln -s "boot/vmlinuz-$kver" "$out/vmlinuz"
  [ -e "$out/vmlinuz" ] || vm_die "$deb holds no boot/vmlinuz-$kver"
  printf '%s\n' "$kver" >"$out/kver"
  rm -f "$deb"
}

vm_fetch_deb_root() {
  local arch=$1; shift
  local p version key_text="" dir
  apt_add_arch "$arch"
  local -a pins=()
  for p in "$@"; do
    version=$(apt_candidate "$p:$arch")
    if [ -z "$version" ]; then apt_update; version=$(apt_candidate "$p:$arch"); fi
    [ -n "$version" ] || vm_die "apt has no $p for $arch"
    pins+=("$p=$version")
    key_text+="$p=$version "
  done
  dir=$(cache_root)/debroot-$arch-$(printf '%s' "$key_text" | sha256sum | cut -c1-12)
  cached_build "$dir" .complete "debroot-$arch" vm_unpack_debs "$arch" "$key_text" "${pins[@]}"
  printf '%s\n' "$dir"
}

# WORK/out: the packages PKG=VERSION of ARCH unpacked, with KEY_TEXT in .complete.
vm_unpack_debs() {
  local work=$1 arch=$2 key_text=$3 pin deb; shift 3
  mkdir -p "$work/out"
  for pin in "$@"; do
    deb=$(deb_download "${pin%%=*}" "$arch" "${pin#*=}" "$(cache_root)/debs")
    dpkg-deb -x "$deb" "$work/out" || vm_die "dpkg-deb -x $deb failed"
  done
  printf '%s\n' "$key_text" >"$work/out/.complete"
}

vm_fetch_source() {
  local dir=$1 package=$2 version=${3:-} f parts=/dev/null dsc
  mkdir -p "$dir/lists/partial" "$dir/src" "$dir/parts"
  # The URIs, suites and keys of the system's own sources, as deb-src.
  : >"$dir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" \
      >>"$dir/parts/debian.sources"
  done
  if [ -s "$dir/parts/debian.sources" ]; then
    parts=$dir/parts
  else
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n -E 's/^deb (.*)$/deb-src \1/p' "$f" >>"$dir/sources.list"
    done
  fi
  local -a apt_private=(-o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$parts"
                        -o Dir::State::Lists="$dir/lists" -o APT::Sandbox::User=root -o Acquire::Retries=3)
  apt-get "${apt_private[@]}" update -qq >"$dir/apt.log" 2>&1 ||
    vm_die "apt-get update (deb-src) failed: $(tail -n 5 "$dir/apt.log")"
  # The version asked for, else whatever the archive has now.
  { [ -n "$version" ] &&
      (cd "$dir/src" && apt-get "${apt_private[@]}" source --download-only -qq "$package=$version") >>"$dir/apt.log" 2>&1; } ||
    (cd "$dir/src" && apt-get "${apt_private[@]}" source --download-only -qq "$package") >>"$dir/apt.log" 2>&1 ||
    vm_die "apt-get source $package failed: $(tail -n 5 "$dir/apt.log")"
  dsc=$(ls "$dir/src/${package}"_*.dsc | head -n 1)
  # Every file the .dsc names must match its SHA-256.
  awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF==3 {print $1 "  " $3}' "$dsc" >"$dir/sums"
  [ -s "$dir/sums" ] || vm_die "no SHA-256 checksums in $dsc"
  (cd "$dir/src" && sha256sum --quiet -c "$dir/sums") || vm_die "$package source does not match $dsc"
  (cd "$dir/src" && dpkg-source --no-check -x "$(basename "$dsc")" tree) >>"$dir/apt.log" 2>&1 ||
    vm_die "dpkg-source -x $dsc failed"
  printf '%s\n' "$dsc"
}

vm_add_modules() {
  local kdir=$1 root=$2; shift 2
  local kver mod line path rel dest
  kver=$(cat "$kdir/kver")
  mkdir -p "$root/etc"
  touch "$root/etc/modules.load"
  for mod in "$@"; do
    modprobe -d "$kdir" -S "$kver" --show-depends "$mod" >"$root/.deps" 2>&1 ||
      vm_die "no module $mod in $kdir: $(cat "$root/.deps")"
    while read -r line; do
      case $line in insmod\ *) ;; *) continue ;; esac
      path=${line#insmod }
      path=${path%% *}
      rel=${path#"$kdir"/}
      # Compressed modules are stored plain: busybox insmod reads .ko only.
      dest=$root/${rel%.xz}
      dest=${dest%.zst}
      if [ ! -f "$dest" ]; then
        mkdir -p "$(dirname "$dest")"
        case $path in
          *.xz) xz -dc "$path" >"$dest" ;;
          *.zst) zstd -qdc "$path" >"$dest" ;;
          *) cp "$path" "$dest" ;;
        esac
      fi
      grep -qxF "/${dest#"$root"/}" "$root/etc/modules.load" || echo "/${dest#"$root"/}" >>"$root/etc/modules.load"
    done <"$root/.deps"
  done
  rm -f "$root/.deps"
}

vm_make_initramfs() {
  local root=$1 out=$2
  apt_install cpio
  mkdir -p "$root/dev" "$root/lib" "$root/proc" "$root/sys" "$root/tmp"
  [ -c "$root/dev/console" ] || mknod -m 600 "$root/dev/console" c 5 1 || vm_die "mknod $root/dev/console failed"
  [ -c "$root/dev/null" ] || mknod -m 666 "$root/dev/null" c 1 3 || vm_die "mknod $root/dev/null failed"
  cp "$VM_LIB_DIR/guest.sh" "$root/lib/vm-guest.sh"
  (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$out.tmp" ||
    vm_die "cpio of $root failed"
  mv "$out.tmp" "$out"
}

vm_run_qemu() {
  local system=$1 seconds=$2 log=$3; shift 3
  local qemu=qemu-system-$system
  command -v "$qemu" >/dev/null || vm_die "$qemu is missing"
  local rc=0
  timeout -k 10 "$seconds" "$qemu" -display none -monitor none -no-reboot -serial stdio "$@" \
    </dev/null >"$log" 2>&1 || rc=$?
  return "$rc"
}
