# SPDX-License-Identifier: MIT
# CMake toolchain file for a vendor or distribution SDK (OpenWrt, Buildroot,
# a board vendor's), any Linux target, big- or little-endian:
#
#   cmake -S . -B build-dev -DCMAKE_TOOLCHAIN_FILE=cmake/sdk-toolchain.cmake \
#         -DKESTAL_TARGET_TRIPLE=mipsel-openwrt-linux-musl \
#         -DKESTAL_SDK_SYSROOT=$STAGING_DIR/target-mipsel_24kc_musl \
#         -DBUILD_TESTING=OFF -DKESTAL_BUILD_DEMO=OFF
#
# The compilers are <triple>-gcc and <triple>-g++ from PATH (or set
# KESTAL_TOOLCHAIN_PREFIX to their directory). They know where their own C
# library lies: an SDK's compiler is configured with it (OpenWrt's has its
# headers and start files under staging_dir/toolchain-*), so this file sets
# no CMAKE_SYSROOT, which would take that away from it. KESTAL_SDK_SYSROOT is
# where the SDK stages the libraries that packages build against (OpenWrt's
# staging_dir/target-*): cJSON is looked for there, through
# CMAKE_FIND_ROOT_PATH as OpenWrt's own CMake support does, and pkg-config
# looks there alone. Give -DKESTAL_CJSON_INCLUDE=<dir> -DKESTAL_CJSON_LIB=<file>
# when cJSON lies elsewhere.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT KESTAL_TARGET_TRIPLE)
  message(FATAL_ERROR "set KESTAL_TARGET_TRIPLE, e.g. mipsel-openwrt-linux-musl")
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${KESTAL_TARGET_TRIPLE}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTAL_TARGET_TRIPLE KESTAL_SDK_SYSROOT KESTAL_TOOLCHAIN_PREFIX)

set(_kestal_prefix "")
if(KESTAL_TOOLCHAIN_PREFIX)
  set(_kestal_prefix "${KESTAL_TOOLCHAIN_PREFIX}/")
endif()
set(CMAKE_C_COMPILER "${_kestal_prefix}${KESTAL_TARGET_TRIPLE}-gcc")
set(CMAKE_CXX_COMPILER "${_kestal_prefix}${KESTAL_TARGET_TRIPLE}-g++")

if(KESTAL_SDK_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${KESTAL_SDK_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${KESTAL_SDK_SYSROOT}/usr/lib/pkgconfig:${KESTAL_SDK_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KESTAL_SDK_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
