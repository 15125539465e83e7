# Sourced by every script that mounts, writes over the system's folders or runs the real pkill:
# such a script goes on only inside namespaces it made itself, and proves it. Before unshare, the
# entry step opens the namespaces it leaves on descriptors the new process inherits (8 for the
# mount namespace, 9 for the PID namespace); inside, a namespace is proven when that descriptor
# names another namespace than the one the script now runs in. An environment variable cannot
# forge a descriptor, and a script run or sourced without the entry step has none. Linux; bash
# 3.2 or later.
#
#   source tests/support/namespace.sh
#   if ! in_own_namespace mount pid; then
#     reason=$(namespace_refusal mount pid) || skip "$reason"
#     enter_namespace mount pid -- "$0" "$@"   # does not return; refuses when entered in vain
#   fi
#   forget_namespace_proof                      # so that nothing this script runs trusts it

# The descriptor that holds the namespace left behind, and its name under /proc/self/ns.
_namespace_fd() { case $1 in mount) echo 8 ;; pid) echo 9 ;; esac; }
_namespace_file() { case $1 in mount) echo mnt ;; pid) echo pid ;; esac; }

# namespace_state KIND...: "inside" when every KIND is proven, "entered" when a descriptor of
# the entry step is there but names the namespace this process is still in (the entry failed),
# else "outside".
namespace_state() {
  local kind left now state=inside
  for kind in "$@"; do
    left=$(readlink "/proc/self/fd/$(_namespace_fd "$kind")" 2>/dev/null) || left=
    now=$(readlink "/proc/self/ns/$(_namespace_file "$kind")" 2>/dev/null) || now=
    if [[ -z "$now" || "$left" != "$(_namespace_file "$kind")":* ]]; then
      echo outside
      return
    fi
    [[ "$left" == "$now" ]] && state=entered
  done
  echo "$state"
}

# in_own_namespace KIND...: succeeds only inside namespaces that enter_namespace made.
in_own_namespace() { [[ "$(namespace_state "$@")" == inside ]]; }

# namespace_refusal KIND...: prints why no such namespaces can be made here and fails; prints
# nothing and succeeds when they can.
namespace_refusal() {
  local options=(--mount --fork --kill-child) kind refusal
  for kind in "$@"; do
    [[ "$kind" == pid ]] && options=(--pid --fork --mount-proc --kill-child)
  done
  if [[ "$(uname -s)" != Linux ]]; then
    echo "private namespaces need Linux"
    return 1
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "a private namespace needs root"
    return 1
  fi
  if ! command -v unshare >/dev/null; then
    echo "unshare (util-linux) is missing"
    return 1
  fi
  if ! refusal=$(unshare "${options[@]}" true 2>&1); then
    echo "unshare ${options[*]}: $refusal"
    return 1
  fi
}

# enter_namespace KIND... -- COMMAND [ARG...]: runs COMMAND in place of this shell inside new
# namespaces (mount; with pid also a PID namespace whose /proc is its own), every mount private,
# holding the descriptors that let it prove where it runs. COMMAND is killed should unshare, which
# waits for it in this shell's place, be killed. A command started this way that still finds
# itself in the namespace it left refuses, with the line below.
enter_namespace() {
  local options=(--mount --fork --kill-child --propagation private)
  while [[ $# -gt 0 && "$1" != -- ]]; do
    [[ "$1" == pid ]] && options=(--pid --fork --mount-proc --kill-child --propagation private)
    shift
  done
  shift
  if [[ "$(namespace_state mount)" == entered ]]; then
    echo "$(basename "$1"): refusing: entered a private namespace, yet it is the one left" >&2
    exit 1
  fi
  exec 8</proc/self/ns/mnt 9</proc/self/ns/pid
  exec unshare "${options[@]}" "$@"
}

# forget_namespace_proof: closes the descriptors, so that what this script starts makes and
# proves namespaces of its own instead of trusting this one.
forget_namespace_proof() { exec 8<&- 9<&-; }
