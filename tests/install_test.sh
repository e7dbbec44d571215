#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs what was installed.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/pstfind-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/share/man/man1/pstfind.1" ] || { echo "FAIL: no man page installed" >&2; exit 1; }
got=$("$prefix/bin/pstfind" "$src/sample/sample.img")
[ "$got" = $'0\n1000\n5000' ] || { echo "FAIL: installed pstfind printed [$got]" >&2; exit 1; }
echo "ok: installed into $prefix and scanned the sample"
