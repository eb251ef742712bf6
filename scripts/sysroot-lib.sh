# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared steps of the cached C library sysroots (sourced, not run) used by
# scripts/setup-uclibc.sh and scripts/setup-musl.sh:
#
#   sysroot_write_wrapper OUT NAME DRIVER CPLUSPLUS SYSROOT CROSS LIBC LOADER OVERLAY [USR]
#                                      a compiler wrapper OUT/NAME around
#                                      CROSS-DRIVER that compiles and links
#                                      against SYSROOT alone, its headers in
#                                      SYSROOT/USR/include and its libraries
#                                      in SYSROOT/USR/lib (USR "/usr" unless
#                                      given; see below)
#   sysroot_build_cjson WORK SYSROOT CC CROSS
#                                      cJSON from Debian's source package, built
#                                      with CC into SYSROOT/usr (libcjson.so.1
#                                      and libcjson.a); prints its version
#
# Functions end the calling script with a message on failure. scripts/lib.sh
# (the cache and apt routines) comes with scripts/vm/lib.sh.
# shellcheck source=vm/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/vm/lib.sh"

# Debian's cross gcc searches /usr/CROSS/include and /usr/CROSS/lib (glibc)
# before any --sysroot, so the wrappers turn the default paths off and name
# every directory and start file themselves. OVERLAY (a directory, or "")
# comes first in the include path: the edited libstdc++ headers that make
# Debian's glibc-configured C++ headers fit the other C library. The wrapper
# names the SYSROOT it will be used with, which need not exist yet.
#
# The wrappers link fixed-address executables (-no-pie), as an SDK's
# compiler for a small board does, so they compile for one too: Debian's
# cross gcc makes position-independent code by default, which on MIPS sets
# up $gp in every function and loads every address and call target from
# the GOT. With -mplt, fixed-address code calls the C library and cJSON
# through PLT entries, which both C libraries' loaders bind. A caller's
# -fPIC or -fPIE comes later and still wins (cJSON's shared library).
sysroot_write_wrapper() {
  local out=$1 name=$2 driver=$3 cplusplus=$4 sysroot=$5 cross=$6 libc=$7 loader=$8 overlay=$9 usr=${10-/usr}
  local cxx_include gcc_include libgcc gcc_libdir includes=""
  cxx_include=/usr/$cross/include/c++/$(basename "$(ls -d /usr/"$cross"/include/c++/*/ | tail -n 1)")
  gcc_include=$("$cross-gcc" -print-file-name=include)
  libgcc=$("$cross-gcc" -print-libgcc-file-name)
  gcc_libdir=$(dirname "$libgcc")
  [ -n "$overlay" ] && includes="-isystem $overlay "
  [ "$cplusplus" = 1 ] && includes+="-isystem $cxx_include -isystem $cxx_include/$cross -isystem $cxx_include/backward "
  includes+="-isystem $gcc_include -isystem $sysroot$usr/include"
  cat >"$out/$name" <<EOF
#!/bin/sh
# $cross-$driver against the $libc sysroot beside this directory.
sysroot=$sysroot
link=1 static=0 shared=0
for arg in "\$@"; do
  case \$arg in
    -c|-S|-E|-M|-MM) link=0 ;;
    -static) static=1 ;;
    -shared) shared=1 ;;
  esac
done
set -- -nostdinc $includes -fno-pie -mplt "\$@"
[ \$link = 1 ] || exec $cross-$driver "\$@"
lib=\$sysroot$usr/lib
if [ \$shared = 1 ]; then
  first="\$lib/crti.o $gcc_libdir/crtbeginS.o" last="$gcc_libdir/crtendS.o \$lib/crtn.o"
elif [ \$static = 1 ]; then
  first="-no-pie \$lib/crt1.o \$lib/crti.o $gcc_libdir/crtbeginT.o" last="$gcc_libdir/crtend.o \$lib/crtn.o"
else
  first="-no-pie -Wl,-dynamic-linker,$loader \$lib/crt1.o \$lib/crti.o $gcc_libdir/crtbegin.o"
  last="$gcc_libdir/crtend.o \$lib/crtn.o"
fi
exec $cross-$driver --sysroot=\$sysroot -nostdlib -L\$lib -L\$sysroot/lib \$first "\$@" \\
  -Wl,--start-group -lc $libgcc -Wl,--end-group \$last
EOF
  chmod 0755 "$out/$name"
}

sysroot_build_cjson() {
  local work=$1 sysroot=$2 cc=$3 cross=$4
  local dir=$work/cjson dsc version so_version
  dsc=$(vm_fetch_source "$dir" cjson)
  version=$(sed -n 's/^Version: //p' "$dsc")
  so_version=$(sed -n -E 's/^project\(cJSON[^)]*VERSION ([0-9.]+).*/\1/p' "$dir/src/tree/CMakeLists.txt")
  [ -n "$so_version" ] || so_version=1.7.15
  (cd "$dir/src/tree" &&
    "$cc" -Os -std=c89 -fPIC -c cJSON.c -o cJSON.o &&
    "$cc" -shared -Wl,-soname,libcjson.so.1 -o "libcjson.so.$so_version" cJSON.o &&
    "$cross-ar" rcs libcjson.a cJSON.o) >>"$dir/apt.log" 2>&1 ||
    vm_die "cJSON build failed: $(tail -n 5 "$dir/apt.log")"
  mkdir -p "$sysroot/usr/include/cjson" "$sysroot/usr/lib"
  cp "$dir/src/tree/cJSON.h" "$sysroot/usr/include/cjson/"
  install -m 0755 "$dir/src/tree/libcjson.so.$so_version" "$sysroot/usr/lib/"
  ln -sf "libcjson.so.$so_version" "$sysroot/usr/lib/libcjson.so.1"
  ln -sf libcjson.so.1 "$sysroot/usr/lib/libcjson.so"
  install -m 0644 "$dir/src/tree/libcjson.a" "$sysroot/usr/lib/"
  printf '%s\n' "$version"
}
