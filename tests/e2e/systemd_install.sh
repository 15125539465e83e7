#!/usr/bin/env bash
# Installs the built service for systemd the way an administrator does (as root, no settings),
# from outside: the real `vesk-service install` and `uninstall`, a recording stand-in for
# systemctl first on the search path, and the service then started the way its unit says and
# asked by `vesk-ctl` with no setting at all; then the folders and groups install trusts, ACLs
# included. All of it inside a private mount namespace where /etc (an overlay), /usr/local and
# /run are throw-away, so the machine is left as it was, and a private PID namespace whose first
# process is this script, so that the service it starts ends with it however it ends. Exits 77
# with the reason where no such namespaces can be made.
#
#   tests/e2e/systemd_install.sh SERVICE_BINARY CTL_BINARY
set -euo pipefail
service=$1
ctl=$2

# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
# shellcheck source=../support/namespace.sh
source "$(dirname "$0")/../support/namespace.sh"
# shellcheck source=../support/run_mark.sh
source "$(dirname "$0")/../support/run_mark.sh"

if ! in_own_namespace mount pid; then
  reason=$(namespace_refusal mount pid) || skip "$reason"
  [[ -d /usr/local/bin ]] || skip "/usr/local/bin is missing"
  # Inside, the scratch folder carries the mark of this process, which waits there as unshare.
  enter_namespace mount pid -- "$0" "$service" "$ctl" "$(mark_of $$)"
fi
# Proven inside namespaces of its own; nothing started from here may trust that proof.
forget_namespace_proof

scratch=$(scratch_dir /tmp vesk-install-test "${3:-}")
trap '[[ -z "${service_pid:-}" ]] || kill "$service_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir "$scratch/etc-upper" "$scratch/etc-work" "$scratch/bin"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc ||
  skip "no overlay over /etc"
mount -t tmpfs -o mode=755 tmpfs /usr/local
mkdir -m 755 /usr/local/bin
mount -t tmpfs tmpfs /run

# Recording stand-ins: systemctl, and chmod, which install must not run.
for command in systemctl chmod; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$command" "$scratch" >"$scratch/bin/$command"
  chmod 755 "$scratch/bin/$command"
done

mode_of() { stat -c '%a %U' "$1" 2>&1; }
as_admin() { env -i PATH="$scratch/bin:/usr/bin:/bin" "$@"; }

# Without systemd as the running init there is nothing to install for, and nothing is written.
set +e
out=$(as_admin "$service" install 2>"$scratch/err")
status=$?
set -e
check "install without systemd fails" "1" "$status"
check "its text" "Install failed: no service manager: systemd is not running" "$(cat "$scratch/err")"
check "and nothing is written" "" "$(ls /usr/local/bin; ls /etc/vesk-service 2>/dev/null;
  ls /etc/systemd/system/vesk-service.service 2>/dev/null; cat "$scratch/calls" 2>/dev/null)"

mkdir -p /run/systemd/system
check "install" "Service installed successfully" "$(as_admin "$service" install)"
check "the program" "755 root" "$(mode_of /usr/local/bin/vesk-service)"
cmp -s "$service" /usr/local/bin/vesk-service || check "the program's bytes" same different
unit=/etc/systemd/system/vesk-service.service
check "the unit" "644 root" "$(mode_of "$unit")"
check "the unit's program" "ExecStart=/usr/local/bin/vesk-service" "$(grep '^ExecStart=' "$unit")"
check "the unit's secret" "Environment=VESK_SERVICE_SECRET_FILE=/etc/vesk-service/shared-secret" \
  "$(grep '^Environment=' "$unit")"
check "the secret's folder" "755 root" "$(mode_of /etc/vesk-service)"
check "the secret" "600 root" "$(mode_of /etc/vesk-service/shared-secret)"
check "systemctl steps" "systemctl daemon-reload
systemctl enable vesk-service.service
systemctl restart vesk-service.service" "$(cat "$scratch/calls")"

# The service as the unit starts it (on a socket of its own), asked by a client with no setting.
program=$(sed -n 's/^ExecStart=//p' "$unit")
environment=$(sed -n 's/^Environment=//p' "$unit")
env -i PATH="$scratch/bin:/usr/bin:/bin" "$environment" VESK_SERVICE_SOCKET="$scratch/s.sock" \
  VESK_SERVICE_LOCK_DIR="$scratch" "$program" 2>"$scratch/service.log" &
service_pid=$!
wait_for_listening "$scratch/service.log" || check "the service listens" yes no
reply=$(env -i VESK_SERVICE_SOCKET="$scratch/s.sock" "$ctl" status 2>&1) || true
check "vesk-ctl with no setting, signed with the installed secret" \
  '{"id":' "${reply:0:6}"
[[ "$reply" == *'"success":true'* ]] || check "its reply" success "$reply"
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true

secret_before=$(cat /etc/vesk-service/shared-secret)
: >"$scratch/calls"
check "reinstall" "Service installed successfully" "$(as_admin "$service" install)"
check "keeps the secret" "$secret_before" "$(cat /etc/vesk-service/shared-secret)"

: >"$scratch/calls"
check "uninstall" "Service uninstalled successfully" "$(as_admin "$service" uninstall)"
check "removes everything" "" "$(ls /usr/local/bin; ls -d /etc/vesk-service 2>/dev/null;
  ls "$unit" 2>/dev/null)"
check "systemctl steps of uninstall" "systemctl disable --now vesk-service.service
systemctl daemon-reload" "$(cat "$scratch/calls")"

# The folders above the program root runs: checked before anything is written. A real user of
# the overlay's own, whom sudo names, may own /usr/local/bin and let its own group write it.
echo "vesk-test:x:4242:4242::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "vesk-test:x:4242:" >>/etc/group
refused() { # WHAT EXPECTED_TEXT: an install that must fail with EXPECTED_TEXT and write nothing
  : >"$scratch/calls"
  set +e
  as_admin SUDO_UID=4242 "$service" install >/dev/null 2>"$scratch/err"
  local status=$?
  set -e
  check "$1: refused" "1 Install failed: Copy binary failed: $2" "$status $(cat "$scratch/err")"
  check "$1: nothing is written" "" "$(find /usr/local -type f; ls -d /etc/vesk-service 2>/dev/null
    ls "$unit" 2>/dev/null; cat "$scratch/calls")"
}
chown 4343:4343 /usr/local/bin
refused "another user's /usr/local/bin" "/usr/local/bin is owned by uid 4343"

chown 4242:4242 /usr/local/bin
chmod 775 /usr/local/bin
: >"$scratch/calls"
check "the install user's /usr/local/bin, open to its group" "Service installed successfully" \
  "$(as_admin SUDO_UID=4242 "$service" install)"
check "the program is root's all the same" "755 root" "$(mode_of /usr/local/bin/vesk-service)"
check "the secret is the install user's" "600 vesk-test" \
  "$(mode_of /etc/vesk-service/shared-secret)"
check "no chmod was run" "" "$(grep chmod "$scratch/calls" || true)"
as_admin "$service" uninstall >/dev/null

rmdir /usr/local/bin
mkdir -m 755 /usr/local/elsewhere
ln -s /usr/local/elsewhere /usr/local/bin
refused "a link at /usr/local/bin" "/usr/local/bin is a symbolic link"
rm /usr/local/bin
mkdir -m 755 /usr/local/bin

# An ACL counts as much as the mode bits. On root's own /usr/local/bin an entry that lets another
# user write shows only as the group bits of the mask (0775), and is refused by name.
if command -v setfacl >/dev/null && setfacl -m u:4343:rwx /usr/local/bin 2>/dev/null; then
  refused "an ACL that lets another user write /usr/local/bin" \
    "/usr/local/bin lets uid 4343 write through an ACL"
  setfacl -b /usr/local/bin
else
  echo "skipped: an ACL on /usr/local/bin: setfacl is missing (Debian package acl), or this" \
    "kernel's tmpfs keeps no ACLs"
fi

# Groups are trusted by name: staff only where /usr/local itself is staff's.
staff=$(getent group staff | cut -d: -f3) || true
if [[ -n "$staff" ]]; then
  chgrp staff /usr/local/bin
  chmod 775 /usr/local/bin
  refused "staff writing /usr/local/bin where /usr/local is root's" \
    "/usr/local/bin is writable by group $staff"
  chgrp staff /usr/local
  : >"$scratch/calls"
  check "staff writing /usr/local/bin where /usr/local is staff's" \
    "Service installed successfully" "$(as_admin SUDO_UID=4242 "$service" install)"
  # The secret too may be read by nobody else through an ACL: the service refuses it at start.
  if command -v setfacl >/dev/null &&
    setfacl -m u:4343:r /etc/vesk-service/shared-secret 2>/dev/null; then
    set +e
    timeout 20 env -i PATH="$scratch/bin:/usr/bin:/bin" "$environment" \
      VESK_SERVICE_SOCKET="$scratch/t.sock" \
      "$program" 2>"$scratch/refused.log"
    status=$?
    set -e
    check "a secret another user may read through an ACL stops the service" "1 vesk-service: the \
shared secret file /etc/vesk-service/shared-secret lets uid 4343 read through an ACL" \
      "$status $(cat "$scratch/refused.log")"
  else
    echo "skipped: an ACL on the secret: setfacl is missing (Debian package acl), or the" \
      "overlay over /etc keeps no ACLs"
  fi
  as_admin "$service" uninstall >/dev/null
  chgrp root /usr/local /usr/local/bin
  chmod 755 /usr/local/bin
else
  echo "skipped: staff and /usr/local: there is no group staff here"
fi

# The install user's own group only while no one else is in it.
chown 4242:4242 /usr/local/bin
chmod 775 /usr/local/bin
echo "vesk-other:x:4343:4242::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
refused "the install user's group, another user's primary group too" \
  "/usr/local/bin is writable by group 4242"

finish
