#!/usr/bin/env bash
# Formats each manual page with groff's man macros and every warning turned on; a page that
# draws any warning fails. Exits 77 with the reason where groff is missing.
#
#   tests/man/render.sh PAGE...
set -euo pipefail

if ! command -v groff >/dev/null; then
  echo "skipped: groff is missing (Debian package groff-base)"
  exit 77
fi

status=0
for page in "$@"; do
  echo "groff -man -ww -z $page"
  if ! warnings=$(groff -man -ww -z "$page" 2>&1) || [[ -n "$warnings" ]]; then
    echo "$warnings"
    echo "FAILED: $page draws warnings or does not format"
    status=1
  fi
done
exit "$status"
