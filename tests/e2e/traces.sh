#!/usr/bin/env bash
# The check for traces (scripts/traces) and its sweep, on traces planted where nothing reaches the
# disk: inside a private mount and PID namespace of this script's own, where /tmp, /run, /var/lib
# and /usr/local are tmpfs and /etc is an overlay whose upper layer lies in that /tmp, and where
# only the processes started here are visible. Each planted trace must make the comparison fail
# and be named, and the comparison must pass again once it is taken away; what belongs to
# another run, or to another checkout, must not count. The sweep must remove only what it may.
# Exits 77 with the reason where no such namespaces can be made.
#
#   tests/e2e/traces.sh SERVICE_BINARY
set -euo pipefail
service=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
traces=$(cd "$here/../../scripts" && pwd)/traces
marks=$(cd "$here/../support" && pwd)/run_mark.sh

# shellcheck source=../support/checks.sh
source "$here/../support/checks.sh"
# shellcheck source=../support/namespace.sh
source "$here/../support/namespace.sh"
# shellcheck source=../support/run_mark.sh
source "$marks"

if ! in_own_namespace mount pid; then
  reason=$(namespace_refusal mount pid) || skip "$reason"
  [[ -d /usr/local ]] || skip "/usr/local is missing"
  enter_namespace mount pid -- "$0" "$@"
fi
# Proven inside namespaces of its own; nothing started from here may trust that proof.
forget_namespace_proof

# From here on nothing reaches the disk: every place a trace is planted is throw-away. /var/lib
# is hidden too, so that no sweep here judges the machine's folders by the few processes this
# namespace shows.
# A checkout or build that lies in one of them (a clone in /tmp, say) stays in sight: it is bound
# back at its own path from a descriptor opened before its folder was covered.
checkout=$(cd "$here/../.." && pwd -P)
kept=("$checkout")
[[ "$service" == "$checkout/"* ]] || kept+=("${service%/*}")
held=()
for dir in "${kept[@]}"; do
  exec {fd}<"$dir"
  held+=("$fd:$dir")
done
covered=(/tmp /run /var/lib /usr/local)
for folder in /tmp /run /var/lib; do
  mount -t tmpfs tmpfs "$folder"
done
mkdir /tmp/etc-upper /tmp/etc-work
mount -t overlay overlay -o lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work /etc ||
  skip "no overlay over /etc"
mount -t tmpfs -o mode=755 tmpfs /usr/local
mkdir -m 755 /usr/local/bin
for entry in "${held[@]}"; do
  fd=${entry%%:*} dir=${entry#*:}
  for folder in "${covered[@]}"; do
    if [[ "$dir" == "$folder/"* ]]; then
      mkdir -p "$dir"
      # Without --no-canonicalize, mount would read the descriptor's path in the covered folder.
      mount --no-canonicalize --bind "/proc/self/fd/$fd" "$dir"
      break
    fi
  done
  exec {fd}<&-
done
secret=$(head -c 21 /dev/urandom | base64)

# A folder whose mark names a process that has ended: made by a shell that ends at once.
dead_folder() { bash -c 'source "$1"; scratch_dir "$2" vesk-test' _ "$marks" "$1"; }

# contains TEXT OUTPUT: "yes", or the output that lacks the text.
contains() { [[ "$2" == *"$1"* ]] && echo yes || echo "no, in: $2"; }

# The service on a socket of its own, until it says it listens; its pid in $planted_pid.
start_service() { # PROGRAM NAME
  mkdir -p -m 755 "/tmp/$2-lock"
  env -i VESK_SERVICE_SOCKET="/tmp/$2.sock" VESK_SERVICE_LOCK_DIR="/tmp/$2-lock" \
    VESK_SERVICE_SECRET="$secret" VESK_LOG_STYLE=never "$1" 2>"/tmp/$2.log" &
  planted_pid=$!
  wait_for_listening "/tmp/$2.log" || check "$2 listens" yes no
}
stop_service() {
  kill "$planted_pid"
  wait "$planted_pid" 2>/dev/null || true
}

# Each row plants a trace, or something that must not count as one, and takes it away again.
plant_mount() { mkdir -p /tmp/planted && mount -t tmpfs planted /tmp/planted; }
remove_mount() { umount /tmp/planted; }
plant_program() { touch /usr/local/bin/vesk-planted; }
remove_program() { rm /usr/local/bin/vesk-planted; }
plant_group() { cp /etc/group /tmp/group && echo "vesk-planted:x:4343:" >>/etc/group; }
remove_group() { cat /tmp/group >/etc/group; }
plant_process() { start_service "$service" planted; }
remove_process() { stop_service; }
plant_folder() { planted_folder=$(dead_folder /tmp); }
remove_folder() { rm -r "$planted_folder"; }
plant_unmarked() { mkdir /run/vesk-unmarked; }
remove_unmarked() { rmdir /run/vesk-unmarked; }
plant_live_folder() { planted_folder=$(scratch_dir /tmp vesk-test "$(mark_of $$)"); }
plant_elsewhere() {
  mkdir -p /tmp/elsewhere && cp "$service" /tmp/elsewhere/vesk-service
  start_service /tmp/elsewhere/vesk-service elsewhere
}

# name|plant|take away|what the comparison says ("" when it must pass)
rows=(
  "a mount|plant_mount|remove_mount|a mount was added: /tmp/planted / tmpfs planted"
  "a file in /usr/local/bin|plant_program|remove_program|/usr/local/bin/vesk-planted was added (file,"
  "a changed /etc/group|plant_group|remove_group|/etc/group changed (digest"
  "a leftover process|plant_process|remove_process|a process left running: pid"
  "a leftover temporary folder|plant_folder|remove_folder|left by process"
  "a folder without a mark|plant_unmarked|remove_unmarked|left behind: /run/vesk-unmarked (it carries no run mark)"
  "another live run's folder|plant_live_folder|remove_folder|"
  "a program of another checkout|plant_elsewhere|stop_service|"
)
export VESK_TRACES_GRACE=0
for row in "${rows[@]}"; do
  IFS='|' read -r name plant remove said <<<"$row"
  "$traces" note /tmp/note
  $plant
  status=0
  out=$("$traces" compare /tmp/note 2>&1) || status=$?
  if [[ -n "$said" ]]; then
    check "$name: the comparison fails" 1 "$status"
    check "$name: and names it" yes "$(contains "$said" "$out")"
  else
    check "$name: does not count" "0 scripts/traces: left no trace" "$status ${out%%:*}: left no trace"
  fi
  $remove
  status=0
  out=$("$traces" compare /tmp/note 2>&1) || status=$?
  check "$name: taken away, the comparison passes" "0" "$status"
done
# The leftover process is named by its program and pid.
"$traces" note /tmp/note
plant_process
out=$("$traces" compare /tmp/note 2>&1) || true
check "a leftover process: its pid and program" yes \
  "$(contains "a process left running: pid $planted_pid, $service" "$out")"
remove_process

# Around a command: the command's own failure comes first, a trace fails a command that passed.
status=0
in_tmp=$(ls -A /tmp)
out=$("$traces" -- true 2>&1) || status=$?
check "around a command that leaves nothing" "0 scripts/traces: left no trace" \
  "$status ${out%%:*}: left no trace"
check "and its own temporary files are gone" "$in_tmp" "$(ls -A /tmp)"
status=0
out=$("$traces" -- touch /usr/local/bin/vesk-wrapped 2>&1) || status=$?
check "around a command that leaves a file" 1 "$status"
check "and names it" yes "$(contains "/usr/local/bin/vesk-wrapped was added" "$out")"
rm /usr/local/bin/vesk-wrapped
status=0
"$traces" -- sh -c 'exit 3' >/dev/null 2>&1 || status=$?
check "around a command that fails, its status" 3 "$status"

# The sweep removes a folder only when it is one, reached without a link, owned by this user,
# with nothing mounted inside, and carries the mark of a run that has ended.
ended=$(dead_folder /tmp)
ended_run=$(dead_folder /run)
live=$(scratch_dir /tmp vesk-test "$(mark_of $$)")
unmarked=/tmp/vesk-test-unmarked
mkdir "$unmarked"
others=$(dead_folder /tmp)
chown 4242:4242 "$others"
mounted=$(dead_folder /tmp)
mkdir "$mounted/inside"
mount -t tmpfs inside "$mounted/inside"
touch "$mounted/inside/kept"
mkdir /tmp/target
touch /tmp/target/kept
link="/tmp/vesk-test.$(basename "$(dead_folder /tmp)" | cut -d. -f2).link"
ln -s /tmp/target "$link"
out=$("$traces" sweep 2>&1)
check "sweep: a folder of a run that has ended, in /tmp" gone "$([[ -e "$ended" ]] || echo gone)"
check "sweep: and in /run" gone "$([[ -e "$ended_run" ]] || echo gone)"
check "sweep: says so" yes "$(contains "swept $ended (left by process" "$out")"
check "sweep: keeps a live run's folder" kept "$([[ -d "$live" ]] && echo kept)"
check "sweep: keeps a folder without a mark" kept "$([[ -d "$unmarked" ]] && echo kept)"
check "sweep: keeps another user's folder" kept "$([[ -d "$others" ]] && echo kept)"
check "sweep: keeps a folder with a mount inside" kept \
  "$([[ -e "$mounted/inside/kept" ]] && echo kept)"
check "sweep: and says why" yes "$(contains "not sweeping $mounted: something is mounted" "$out")"
check "sweep: follows no link" "kept kept" \
  "$([[ -L "$link" ]] && echo kept) $([[ -e /tmp/target/kept ]] && echo kept)"

finish
