#!/usr/bin/env bash
# Runs a command inside a private PID and mount namespace that this script made and proved, for a
# caller that runs faulty code (scripts/mutants builds and tests each planted fault this way).
# Only once the namespaces are proven does PROOF_FILE get the line "proven", so the caller can
# tell a run inside from a refusal whatever the command's exit status. This shell stays the
# namespace's first process and reaps what the command leaves; when it ends, the kernel ends
# everything else in the namespace. Where no namespace can be made, unshare says why and no proof
# is written (namespace_refusal tells beforehand; a caller that runs many commands asks it once).
# Linux; bash 3.2 or later.
#
#   tests/support/in_private_namespace.sh PROOF_FILE COMMAND [ARG...]
set -uo pipefail

# shellcheck source=namespace.sh
source "$(dirname "$0")/namespace.sh"

if ! in_own_namespace mount pid; then
  enter_namespace mount pid -- "$0" "$@"
fi
forget_namespace_proof

proof=$1
shift
echo proven >"$proof"
"$@"
