#!/bin/sh
# Checks the service unit with the service manager's own verifier.
#   verify_unit.sh UNIT DAEMON
# UNIT is the unit as installed; its ExecStart is pointed at DAEMON (the
# built program) since the installed path does not exist on a build host.
# Any complaint fails: the verifier reports parse errors but still exits 0.
set -eu
unit=$1
daemon=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/var/tmp}/unit-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/' "$unit" || { echo "no absolute ExecStart in $unit"; exit 1; }
sed "s#^ExecStart=[^ ]*#ExecStart=$daemon#" "$unit" >"$work/agent.service"
if ! systemd-analyze verify --man=no "$work/agent.service" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
  cat "$work/out"
  exit 1
fi
echo "unit verified"
