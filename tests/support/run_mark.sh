# Sourced by the scripts that make scratch folders, and by scripts/traces, which reads them.
# Scratch folders carry the mark of the run that made them: "PID-START", the id of the process
# that made them and when it started, as the system counts it (Linux: clock ticks since boot, the
# 22nd field of /proc/PID/stat; macOS: seconds since the epoch), which together name one process
# even after its id is given to another. The mark sits in the folder's name between its prefix
# and the random part: /tmp/vesk-test.4242-1234567.Ab12Cd. The C++ test support
# (tests/support/run_mark.h) makes the same names. Bash 3.2 or later.

# process_start PID: when process PID started; fails when there is no such process.
process_start() {
  local pid=$1 stat started fields
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  case "$(uname -s)" in
    Darwin)
      started=$(LC_ALL=C ps -o lstart= -p "$pid" 2>/dev/null) || return 1
      [[ -n "$started" ]] || return 1
      LC_ALL=C date -j -f '%a %b %e %T %Y' "$started" +%s
      ;;
    *)
      stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
      # The program's name, in parentheses, may hold blanks and parentheses of its own: the
      # fields are counted from the last ')'. The start time is the 20th after it.
      read -r -a fields <<<"${stat##*)}"
      [[ ${#fields[@]} -ge 20 ]] || return 1
      echo "${fields[19]}"
      ;;
  esac
}

# mark_of PID: the mark of process PID; fails when there is no such process.
mark_of() {
  local start
  start=$(process_start "$1") || return 1
  echo "$1-$start"
}

# mark_alive MARK: succeeds while the process that MARK names still runs (or waits to be reaped).
mark_alive() {
  local now
  now=$(process_start "${1%%-*}") || return 1
  [[ "$now" == "${1#*-}" ]]
}

# mark_in NAME: prints the mark that a scratch folder's name (its last part) carries; fails when
# it carries none.
mark_in() {
  local pattern='^vesk-[A-Za-z0-9-]*\.([0-9]+-[0-9]+)\.[A-Za-z0-9]+$'
  [[ "$1" =~ $pattern ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# scratch_dir BASE PREFIX [MARK]: makes the folder BASE/PREFIX.MARK.XXXXXX and prints its path.
# MARK is this shell's own by default; the first process of a private PID namespace, whose id
# there is not the one the rest of the machine knows, must be given the mark of the process
# outside that waits for it.
scratch_dir() {
  local mark=${3:-}
  if [[ -z "$mark" ]]; then
    if [[ $$ -eq 1 ]]; then
      echo "scratch_dir: the first process of a PID namespace needs a mark from outside" >&2
      return 1
    fi
    mark=$(mark_of $$) || return 1
  fi
  [[ "$mark" =~ ^[0-9]+-[0-9]+$ ]] || {
    echo "scratch_dir: not a run mark: $mark" >&2
    return 1
  }
  mktemp -d "$1/$2.$mark.XXXXXX"
}
