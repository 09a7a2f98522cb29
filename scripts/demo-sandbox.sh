#!/usr/bin/env bash
# The demo's steps, run by scripts/demo inside the sandbox. The built
# programs are on PATH; /etc/tarn_nvme, /etc/nvme, /run and /tmp are
# private and empty.
set -euo pipefail

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

bindir=$(dirname "$(command -v kivadm)")
daemon_log=/run/daemon.log

step "The sandbox: its own network with a veth pair for a storage port"
ip link add stor0 type veth peer name fab0
ip addr add 192.168.77.10/24 dev stor0
ip addr add 192.168.77.1/24 dev fab0
ip link set stor0 up
ip link set fab0 up
show ip -brief addr show stor0

step "Start the daemon in the foreground (diagnostics to $daemon_log)"
(cd "$bindir" && exec ./kivd -f -d 4 >>"$daemon_log" 2>&1) &
for _ in $(seq 100); do
  grep -q "Starting the main event loop" "$daemon_log" 2>/dev/null && break
  sleep 0.1
done
show ps -e -o pid,comm,args

step "Ask the daemon for its status"
show kivadm query

step "The host NQN kivd created"
show kivadm show nqn

step "Stop the daemon: every process ends and its queue is removed"
show kivadm shutdown
wait
echo
echo "Daemon log:"
sed 's/^/  /' "$daemon_log"
