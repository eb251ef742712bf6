#!/bin/sh
# SPDX-License-Identifier: MIT
# The device has the C library and cJSON, and no C++ runtime: the supervisor
# binary may need nothing else at run time.
# Usage: check-needed-libs.sh BINARY [READELF]
set -eu
binary=$1
readelf=${2:-readelf}
needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "no NEEDED entries read from $binary"; exit 1; }
status=0
for lib in $needed; do
  case $lib in
    # glibc and uClibc-ng number their C library; musl's is plain libc.so.
    libc.so|libc.so.*|libcjson.so.*|ld-linux*.so.*|ld.so.*|ld-uClibc*.so.*|ld-musl-*.so.*) ;;
    *) echo "unexpected run-time library: $lib"; status=1 ;;
  esac
done
echo "$binary needs:" $needed
exit $status
