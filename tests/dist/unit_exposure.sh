#!/bin/sh
# Rates the service unit's sandboxing with the service manager's own
# security analysis and fails above a ceiling.
#   unit_exposure.sh UNIT DAEMON MAX
# UNIT is the unit as installed; its ExecStart is pointed at DAEMON (the
# built program). MAX is the highest overall exposure accepted (0.0 to 10.0).
set -eu
unit=$1
daemon=$2
max=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/var/tmp}/unit-exposure.XXXXXX")
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=[^ ]*#ExecStart=$daemon#" "$unit" >"$work/agent.service"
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
