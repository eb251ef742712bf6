# SPDX-License-Identifier: MIT
# CMake toolchain file: cross build for mipsel (little-endian MIPS32, o32 ABI)
# with Debian's mipsel-linux-gnu cross toolchain, run under qemu-user.
#
#   scripts/setup-mipsel.sh                    # toolchain, qemu, sysroot
#   cmake -S . -B build-mipsel \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
#   cmake --build build-mipsel && ctest --test-dir build-mipsel
#
# The sysroot (KESTAL_MIPSEL_SYSROOT, default <repo>/build-mipsel/sysroot,
# also settable through the environment variable of the same name) is the one
# scripts/setup-mipsel.sh builds:
#   lib/      symlinks to /usr/mipsel-linux-gnu/lib (glibc + ld.so.1)
#   usr/      cJSON (libcjson1, libcjson-dev) and googletest (libgtest-dev)
#             for mipsel, unpacked
#
# The compiler keeps its own built-in sysroot (/usr/mipsel-linux-gnu for libc
# and libstdc++); CMAKE_SYSROOT is deliberately not set, since the unpacked
# directory has no C library headers or crt files of its own.  cJSON is found
# through CMAKE_FIND_ROOT_PATH:
#   * find_package(cJSON CONFIG): works because setup-mipsel.sh rewrites
#     Debian's config files, which hard-code /usr, into relocatable ones.
#     With the unpatched files configuration stops with "imported target
#     cjson references the file /usr/lib/mipsel-linux-gnu/libcjson.so.1.7.15
#     but this file does not exist".
#   * pkg-config libcjson: PKG_CONFIG_LIBDIR/PKG_CONFIG_SYSROOT_DIR point at
#     the sysroot, so the host's libcjson.pc is never used.
#
# Tests and custom commands run through qemu-mipsel-static -L <sysroot>: the
# emulated loader finds lib/ld.so.1, libc.so.6 and, in its default search
# path usr/lib/mipsel-linux-gnu, libcjson.so.1, so no LD_LIBRARY_PATH is
# needed.  A plain host shell does the same with
#   qemu-mipsel-static -L build-mipsel/sysroot build-mipsel/<program>
# (or QEMU_LD_PREFIX=build-mipsel/sysroot).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT DEFINED KESTAL_MIPSEL_SYSROOT)
  if(DEFINED ENV{KESTAL_MIPSEL_SYSROOT})
    set(_kestal_sysroot_default "$ENV{KESTAL_MIPSEL_SYSROOT}")
  else()
    get_filename_component(_kestal_sysroot_default
      "${CMAKE_CURRENT_LIST_DIR}/../build-mipsel/sysroot" ABSOLUTE)
  endif()
  set(KESTAL_MIPSEL_SYSROOT "${_kestal_sysroot_default}" CACHE PATH
    "mipsel sysroot made by scripts/setup-mipsel.sh (libc links + cJSON)")
endif()
get_filename_component(KESTAL_MIPSEL_SYSROOT "${KESTAL_MIPSEL_SYSROOT}" ABSOLUTE
  BASE_DIR "${CMAKE_SOURCE_DIR}")
# try_compile() projects re-read this file with a fresh cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTAL_MIPSEL_SYSROOT)

if(NOT EXISTS "${KESTAL_MIPSEL_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR
    "mipsel sysroot not found at ${KESTAL_MIPSEL_SYSROOT}: "
    "run scripts/setup-mipsel.sh (or pass -DKESTAL_MIPSEL_SYSROOT=<dir>)")
endif()

set(CMAKE_FIND_ROOT_PATH "${KESTAL_MIPSEL_SYSROOT}" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's library directory is a default loader path on the target, so
# it must not end up as a build-tree RUNPATH naming a path of this machine.
list(APPEND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
  "${KESTAL_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu")

set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${KESTAL_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${KESTAL_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KESTAL_MIPSEL_SYSROOT}")

find_program(KESTAL_QEMU_MIPSEL qemu-mipsel-static qemu-mipsel)
if(KESTAL_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTAL_QEMU_MIPSEL};-L;${KESTAL_MIPSEL_SYSROOT}")
else()
  message(WARNING "qemu-mipsel-static not found: cross-built tests cannot run "
                  "(scripts/setup-mipsel.sh installs it)")
endif()
