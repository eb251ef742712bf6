#!/bin/sh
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
    libc.so.*|libcjson.so.*|ld-linux*.so.*|ld.so.*|ld-uClibc*.so.*) ;;
    *) echo "unexpected run-time library: $lib"; status=1 ;;
  esac
done
echo "$binary needs:" $needed
exit $status
