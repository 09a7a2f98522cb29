#!/bin/sh
# Checks the service unit with the service manager's own verifier and,
# given MAX, rates its sandboxing with the manager's security analysis.
#   verify_unit.sh UNIT DAEMON [MAX]
# UNIT is the unit as installed; its ExecStart is pointed at DAEMON (the
# built program) since the installed path does not exist on a build host.
# Any complaint fails: the verifier reports parse errors but still exits 0.
# An overall exposure above MAX (0.0 to 10.0) fails.
set -eu
unit=$1
daemon=$2
max=${3:-}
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
[ -n "$max" ] || exit 0
if ! systemd-analyze security --offline=true --no-pager "$work/agent.service" >"$work/out" 2>&1; then
  cat "$work/out"
  exit 1
fi
level=$(sed -n 's/.*Overall exposure level for agent.service: \([0-9.]*\).*/\1/p' "$work/out")
if [ -z "$level" ]; then
  cat "$work/out"
  echo "no overall exposure level in the analysis"
  exit 1
fi
if ! awk -v l="$level" -v m="$max" 'BEGIN { exit !(l <= m) }'; then
  grep '✗' "$work/out" || true
  echo "exposure $level is above $max"
  exit 1
fi
echo "exposure $level (at most $max)"
