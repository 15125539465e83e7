#!/bin/sh
# A stand-in for a system command, installed by tests under the command's name. Each run appends
# one line to "calls" beside it: its own name, then its arguments, separated by blanks.
# "NAME-FIRSTARGUMENT.stderr" beside it is copied to standard error, and
# "NAME-FIRSTARGUMENT.status" holds the exit status (0 when absent), and
# "NAME-FIRSTARGUMENT.hang" makes it wait for an hour instead of ending.
dir=${0%/*}
name=${0##*/}
line=$name
for argument in "$@"; do line="$line $argument"; done
printf '%s\n' "$line" >>"$dir/calls"
case_file="$dir/$name-$1"
if [ -f "$case_file.hang" ]; then exec sleep 3600; fi
if [ -f "$case_file.stderr" ]; then cat "$case_file.stderr" >&2; fi
if [ -f "$case_file.status" ]; then exit "$(cat "$case_file.status")"; fi
exit 0
