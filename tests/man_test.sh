#!/usr/bin/env bash
# The man page renders with every groff warning on, and none is given.
#
#   man_test.sh PAGE
set -euo pipefail
command -v groff >/dev/null || { echo "SKIP: groff is not installed (Debian: groff-base)"; exit 77; }
warnings=$(groff -ww -z -mdoc "$1" 2>&1)
[ -z "$warnings" ] || { echo "FAIL: $warnings" >&2; exit 1; }
echo "ok: $1 renders without warnings"
