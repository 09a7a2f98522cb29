#!/usr/bin/env bash
# The demo's steps, run by scripts/demo inside the sandbox. The built
# programs are on PATH; /etc/tarn_nvme, /etc/nvme, /run and /tmp are
# private and empty.
set -euo pipefail

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

bindir=$(dirname "$(command -v kivadm)")
lab=/tmp/lab
daemon_log=/run/daemon.log
sim_log=$lab/sim.jsonl
sim_ctl=$lab/sim.sock
mkdir -p "$lab"

# The status report as kivadm prints it, without its framing.
status() { kivadm query | sed '/^$/d; s/^ //'; }
# The kinds of the PDUs the server received, in order, with the layout
# problems kiv-sim found in each (none expected) and, for the answers to
# SCNs and ESIs, whether they name and copy what they answer.
wire() {
  sed -n 's/.*"event":"pdu".*"kind":"\([a-z_]*\)".*"problems":\(\[[^]]*\]\).*/  \1 problems=\2/p' "$sim_log"
}
answers() {
  sed -n 's/.*"kind":"\([a-z]*_rsp\)".*"xid_swapped":\([a-z]*\),"copies_match":\([a-z]*\).*/  \1 xid_swapped=\2 copies_match=\3/p' "$sim_log"
}

step "The lab: a veth pair; its far end lives in a network namespace of its own"
ip netns add far
ip link add rdma0 type veth peer name rdma0p
ip link set rdma0p netns far
ip addr add 192.168.60.2/24 dev rdma0
ip link set rdma0 up
ip netns exec far ip addr add 192.168.60.1/24 dev rdma0p
ip netns exec far ip link set rdma0p up
ip netns exec far ip link set lo up
show ip -brief addr show rdma0
echo "rdma0 is made to look like the port of an RDMA adapter (the kernel here has none):"
mkdir -p /sys/class/infiniband/lab_rnic0/device/net/rdma0
show find /sys/class/infiniband -mindepth 4

step "kiv-sim plays the KIV server on the far side"
cat >"$lab/sim.conf" <<EOF
hosts = 192.168.60.2
heartbeat_port = 3206
log = $sim_log
control = $sim_ctl

[server primary]
address = 192.168.60.1
port = 3205
vfid = 0x10
heartbeat_interval = 1000
esi_interval = 2000

[target disk1]
nqn = nqn.2014-08.org.example:disk1
group = 1
portal = 192.168.60.1:4420
io_queue_size = 32
EOF
sed 's/^/  /' "$lab/sim.conf"
ip netns exec far kiv-sim -c "$lab/sim.conf" >"$lab/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q '^ready' "$lab/sim.out" && break; sleep 0.1; done
cat "$lab/sim.out"

step "The stand-in NVMe tool as nvme, in a private overlay of /usr/sbin"
mkdir -p "$lab/sbin-up" "$lab/sbin-work"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$lab/sbin-up,workdir=$lab/sbin-work" /usr/sbin
# The host's own nvme, where installed, shows through the overlay: the
# stand-in replaces it here only.
ln -sf "$bindir/kiv-nvme-sim" /usr/sbin/nvme
printf '[portal 192.168.60.1]\nsubsystem = nqn.2014-08.org.example:disk1\n' >"$lab/nvme.conf"
export KIV_NVME_SIM_CONFIG=$lab/nvme.conf KIV_NVME_SIM_LOG=$lab/nvme.jsonl
show ls -l /usr/sbin/nvme

step "The daemon's configuration"
cat >/etc/tarn_nvme/ovix_tarn_kivd.conf <<EOF
registration_mode=manual
esi_interval=15
esi_timeout_counter=2
EOF
show cat /etc/tarn_nvme/ovix_tarn_kivd.conf

step "Start the daemon in the foreground (diagnostics to $daemon_log)"
(cd "$bindir" && exec ./kivd -f -d 4 >>"$daemon_log" 2>&1) &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q "Starting the main event loop" "$daemon_log" 2>/dev/null && break
  sleep 0.1
done
show ps -e -o pid,comm,args
echo "The server heart-beats every second; a fabric id (VFID) never heard before"
echo "is believed from its fourth heartbeat on. Four heartbeats the daemon hears:"
heard=$(grep -c '"event":"heartbeat"' "$sim_log")
for _ in $(seq 60); do
  [[ $(grep -c '"event":"heartbeat"' "$sim_log") -ge $((heard + 4)) ]] && break
  sleep 0.1
done
sleep 0.1
sed -n 's/.*"event":"heartbeat".*"counter":\([0-9]*\),"vfid":\([0-9]*\).*/  heartbeat counter \1 vfid \2/p' "$sim_log" |
  tail -n +$((heard + 1))

step "Enable rdma0 and follow its walk on the wire"
start=$(date +%s%N)
show kivadm enable rdma0
for _ in $(seq 200); do
  status | grep -q 'DT_RECEIVED' && break
  sleep 0.01
done
echo "DT_RECEIVED after $((($(date +%s%N) - start) / 1000000)) ms (kivadm's own run included)."
echo "The requests, as the server received them (ms after the first):"
sed -n 's/^{"t":\([0-9.]*\),"event":"pdu".*"kind":"\([a-z_]*\)".*/\1 \2/p' "$sim_log" |
  awk 'NR == 1 { t0 = $1 } { printf "  %7.1f  %s\n", ($1 - t0) * 1000, $2 }'

step "The status report"
show kivadm query

step "The NVMe controllers the host now has, and how the tool was run"
controllers() {
  for c in /sys/class/nvme-fabrics/ctl/nvme*; do
    [[ -e $c/address ]] || continue
    printf '  %s  %s  %s\n' "${c##*/}" "$(cat "$c/subsysnqn")" "$(cat "$c/address")"
  done
}
for _ in $(seq 100); do
  [[ -n $(controllers) ]] && break
  sleep 0.05
done
controllers
sed -n 's/.*"argv":\[\([^]]*\)\].*/  nvme \1/p' "$lab/nvme.jsonl" | tr -d '"' | tr ',' ' '

step "What the server received (kiv-sim's log)"
sleep 2.5  # an ESI or two, answered
wire
answers

step "The server announces a change (SCN): the host answers and asks once more"
show kiv-sim --ctl "$sim_ctl" scn primary 0x08
sleep 1
wire | tail -2
answers | grep scn_rsp

step "The daemon's counters since it started"
show kivadm stats
# The two views the tour ends with, taken while the daemon still runs.
kivadm show servers >"$lab/servers.txt"
kivadm show targets >"$lab/targets.txt"

step "Stop the daemon: it deregisters, every process ends and its queue is removed"
show kivadm shutdown
wait "$daemon_pid" && echo "kivd exited with status 0"
wire | tail -1
echo "Controllers left: $(controllers | wc -l)"
kiv-sim --ctl "$sim_ctl" quit >/dev/null
wait "$sim_pid" || true
echo
echo "Daemon log (warnings and errors):"
grep -E '^(ERROR|WARNING)' "$daemon_log" | sed 's/^/  /' || true

step "The operator's view, taken just before the shutdown"
echo '$ kivadm show servers'
cat "$lab/servers.txt"
echo '$ kivadm show targets'
cat "$lab/targets.txt"
