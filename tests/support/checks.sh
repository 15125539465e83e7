# The checks the shell tests make, sourced by each: skip with a reason (ctest's SKIP_RETURN_CODE
# 77), compare a value with what it must be, and end with the count of failures. Bash 3.2 or
# later.

failures=0

# skip REASON...: ends the test as skipped, saying why.
skip() {
  echo "skipped: $*"
  exit 77
}

# check WHAT EXPECTED ACTUAL: one line saying which, with both values when they differ.
check() {
  local what=$1 expected=$2 actual=$3
  if [[ "$expected" != "$actual" ]]; then
    printf 'FAILED: %s\n  expected: %q\n  actual:   %q\n' "$what" "$expected" "$actual"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# wait_for_listening LOG: waits, 20 seconds at most, until a service started with its standard
# error in LOG says it listens.
wait_for_listening() {
  local _
  for _ in $(seq 400); do
    grep -q "IPC server listening on" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# finish: the test's end, failed when any check failed.
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "every check passed"
}
