#!/usr/bin/env bash
# Runs a command against a real Secret Service of its own: a private session
# bus with a GNOME Keyring whose login collection is unlocked, in fresh home
# and runtime folders, so tests never touch the user's own keyring.
#   with-secret-service.sh <program> [arguments...]
# The program sees LAUNCHER_TEST_SECRET_SERVICE=1; the tests that need the
# service skip without it.
set -euo pipefail

if [[ "${1:-}" != "--inside-bus" ]]; then
  exec dbus-run-session -- "$0" --inside-bus "$@"
fi
shift

scratch=$(mktemp -d)
keyring_pid=""
cleanup() {
  if [[ -n "$keyring_pid" ]]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime"

# An empty password would make the daemon ask for one through a prompt, which
# cannot be shown here. The daemon forks and returns once it is serving.
eval "$(printf 'test-pass' | gnome-keyring-daemon --unlock --components=secrets)"
# Recent daemons print nothing and put their control socket in the runtime folder.
export GNOME_KEYRING_CONTROL="${GNOME_KEYRING_CONTROL:-$XDG_RUNTIME_DIR/keyring}"

# Under load the daemon can take a moment to claim its name on the bus.
for _ in $(seq 100); do
  keyring_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '{print $2}') || true
  [[ -n "$keyring_pid" ]] && break
  sleep 0.1
done
if [[ -z "$keyring_pid" ]]; then
  echo "with-secret-service: the keyring did not register on the session bus" >&2
  exit 1
fi

LAUNCHER_TEST_SECRET_SERVICE=1 "$@"
