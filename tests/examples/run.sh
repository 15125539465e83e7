#!/usr/bin/env bash
# Builds and runs the examples against the client library as installed, as a program outside
# the tree would: `cmake --install` of this build into a folder of the script's own, the C example
# built once with pkg-config and once with find_package in a fresh build folder, the Python
# example loading the shared library with ctypes. Each asks a service that the script starts on a
# socket of its own. Exits 77 with the reason in a sanitizer build: its library needs the
# sanitizer's runtime, which neither a plain C program nor python3 has.
#
#   tests/examples/run.sh SOURCE_DIR BUILD_DIR SERVICE_BINARY SANITIZE
set -euo pipefail
source_dir=$1
build_dir=$2
service=$3
sanitize=$4

# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
# shellcheck source=../support/run_mark.sh
source "$(dirname "$0")/../support/run_mark.sh"
[[ -z "$sanitize" ]] || skip "a library built with -fsanitize=$sanitize needs that runtime"
for tool in cc pkg-config python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/ensure-deps installs it)"
done

scratch=$(scratch_dir /tmp vesk-examples)
clean_up() {
  if [[ -n "${service_pid:-}" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    # Ended and reaped: the watcher may go without killing anything.
    trap '' PIPE
    echo done >&7 || true
  fi
  rm -rf "$scratch"
}
trap clean_up EXIT
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'vesk-client.pc' -print -quit)")/..

socket=$scratch/service.sock
secret=$(head -c 21 /dev/urandom | base64)
# The service leads a process group of its own (job control gives a background job one), which
# the watcher kills should this script die before it ends the service itself.
set -m
env -i VESK_SERVICE_SOCKET="$socket" VESK_SERVICE_LOCK_DIR="$scratch" \
  VESK_SERVICE_SECRET="$secret" VESK_LOG_STYLE=never "$service" 2>"$scratch/service.log" &
service_pid=$!
set +m
exec 7> >(exec "$build_dir/tests/support/vesk_group_watcher" "$service_pid")
wait_for_listening "$scratch/service.log" || check "the service listens" yes no

expected="vesk-service 1.3.39, protocol 2
no core running"
ask() { env -i VESK_SERVICE_SECRET="$secret" "$@" "$socket" 2>&1 || true; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Werror "$source_dir/examples/status.c" $(pkg-config --cflags --libs vesk-client) \
  -Wl,-rpath,"$libdir" -o "$scratch/status-pkg-config"
check "C, with pkg-config" "$expected" "$(ask "$scratch/status-pkg-config")"

cmake -S "$source_dir/examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
cmake --build "$scratch/examples" >/dev/null
check "C, with find_package" "$expected" "$(ask "$scratch/examples/status")"

library=$(find "$prefix" -name 'libvesk-client.so' -o -name 'libvesk-client.dylib' | head -n 1)
check "Python, with ctypes" "$expected" "$(ask python3 "$source_dir/examples/status.py" "$library")"

[[ $failures -eq 0 ]] || cat "$scratch/service.log"
finish
