# SPDX-License-Identifier: MIT
# cJSON compiled into the binaries from its source, included from the
# top-level CMakeLists.txt when KESTAL_CJSON_SOURCE is set:
#
#   -DKESTAL_CJSON_SOURCE=DIR       a directory holding cJSON.c and cJSON.h
#                                   (or one directory below it)
#   -DKESTAL_CJSON_SOURCE=FILE      a release tarball (.tar.gz, .tar.xz, ...)
#                                   of it, as an SDK's download directory holds
#                                   it (OpenWrt: dl/cJSON-X.Y.Z.tar.gz)
#
# For a static build where the SDK stages only cJSON's shared library
# (OpenWrt's cJSON package stages libcjson.so*, never libcjson.a), or a
# shared build that should need only the C library. A tarball is unpacked
# into the build tree, again when it changes. cJSON.c becomes the static
# library kestal_cjson, compiled with the binaries' own size flags (each
# function in a section of its own: the link keeps only what the binaries
# call), without their warning flags (the code is cJSON's). Sets
# KESTAL_CJSON_INCLUDE (the header as <cjson/cJSON.h>) and KESTAL_CJSON_LIB.

set(_kestal_cjson_unpacked "${CMAKE_BINARY_DIR}/cjson-source")
if(IS_DIRECTORY "${KESTAL_CJSON_SOURCE}")
  set(_kestal_cjson_root "${KESTAL_CJSON_SOURCE}")
elseif(EXISTS "${KESTAL_CJSON_SOURCE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTAL_CJSON_SOURCE}")
  file(SHA256 "${KESTAL_CJSON_SOURCE}" _kestal_cjson_hash)
  set(_kestal_cjson_stamp "${_kestal_cjson_unpacked}.sha256")
  set(_kestal_cjson_unpacked_hash "")
  if(EXISTS "${_kestal_cjson_stamp}")
    file(READ "${_kestal_cjson_stamp}" _kestal_cjson_unpacked_hash)
  endif()
  if(NOT _kestal_cjson_unpacked_hash STREQUAL _kestal_cjson_hash)
    file(REMOVE_RECURSE "${_kestal_cjson_unpacked}")
    file(MAKE_DIRECTORY "${_kestal_cjson_unpacked}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${KESTAL_CJSON_SOURCE}"
                    WORKING_DIRECTORY "${_kestal_cjson_unpacked}"
                    RESULT_VARIABLE _kestal_cjson_result)
    if(NOT _kestal_cjson_result EQUAL 0)
      message(FATAL_ERROR "KESTAL_CJSON_SOURCE: cannot unpack ${KESTAL_CJSON_SOURCE}")
    endif()
    file(WRITE "${_kestal_cjson_stamp}" "${_kestal_cjson_hash}")
  endif()
  set(_kestal_cjson_root "${_kestal_cjson_unpacked}")
else()
  message(FATAL_ERROR "KESTAL_CJSON_SOURCE: no directory or file ${KESTAL_CJSON_SOURCE}")
endif()

file(GLOB _kestal_cjson_c "${_kestal_cjson_root}/cJSON.c" "${_kestal_cjson_root}/*/cJSON.c")
list(LENGTH _kestal_cjson_c _kestal_cjson_count)
if(NOT _kestal_cjson_count EQUAL 1)
  message(FATAL_ERROR "KESTAL_CJSON_SOURCE: ${KESTAL_CJSON_SOURCE} must hold one cJSON.c, at its top or one "
          "directory below; found ${_kestal_cjson_count}")
endif()
get_filename_component(_kestal_cjson_dir "${_kestal_cjson_c}" DIRECTORY)
if(NOT EXISTS "${_kestal_cjson_dir}/cJSON.h")
  message(FATAL_ERROR "KESTAL_CJSON_SOURCE: no cJSON.h beside ${_kestal_cjson_c}")
endif()

# The sources include <cjson/cJSON.h>, as installed.
configure_file("${_kestal_cjson_dir}/cJSON.h" "${CMAKE_BINARY_DIR}/cjson-include/cjson/cJSON.h" COPYONLY)
file(STRINGS "${_kestal_cjson_dir}/cJSON.h" _kestal_cjson_defines REGEX "^#define CJSON_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE "[^;]*_(MAJOR|MINOR|PATCH) +([0-9]+)" "\\2" _kestal_cjson_version "${_kestal_cjson_defines}")
string(REPLACE ";" "." _kestal_cjson_version "${_kestal_cjson_version}")

add_library(kestal_cjson STATIC "${_kestal_cjson_c}")
target_compile_options(kestal_cjson PRIVATE -ffunction-sections -fdata-sections -fvisibility=hidden)
if(NOT KESTAL_SANITIZE)
  target_compile_options(kestal_cjson PRIVATE -fno-asynchronous-unwind-tables)
endif()
set(KESTAL_CJSON_INCLUDE "${CMAKE_BINARY_DIR}/cjson-include")
set(KESTAL_CJSON_LIB kestal_cjson)
message(STATUS "cJSON: compiled from ${KESTAL_CJSON_SOURCE}, version ${_kestal_cjson_version}")
