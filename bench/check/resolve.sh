#!/usr/bin/env bash
# What resolving every query's own host name costs on this machine, for direct, socks4 and
# socks5 queries (the three where the client resolves the IP endpoint's name), what c-ares
# saves, and our check through socks5 and socks4 proxies. Run as root after `make build`:
#   bench/check/resolve.sh [queries] [timeout seconds]
# Inside a network namespace of its own: dnsmasq answering every name under bench.test, the
# service over HTTPS on 443 with a test CA, microsocks (socks5) and ssh -D (socks4).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/check/fixtures.sh"
enter_namespace "$0" "$@"
if [[ -z "$in_namespace" ]]; then
  echo "resolve.sh needs root (a namespace with its own resolver)" >&2
  exit 2
fi
bin="${BUILD:-$root/build}/bin"
count="${1:-1000}"
timeout="${2:-10}"
make_work

start_tls_names "$work"
fixture "$bin/kestrilo-service" --listen 127.0.0.1 --port 443 --data-dir "$work/data" \
  --tls-cert "$work/svc.pem" --tls-key "$work/svc.key" >"$work/service.log" 2>&1 &
pids+=($!)
fixture microsocks -i 127.0.0.1 -p 1080 >"$work/microsocks.log" 2>&1 &
pids+=($!)
# socks4 from ssh's dynamic forwarding, through an sshd of our own.
ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
mkdir -p /run/sshd
ssh_port="$(free_port)"
cat >"$work/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
MaxSessions 100000
PidFile $work/sshd.pid
CONF
fixture /usr/sbin/sshd -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
pids+=($!)
wait_port 127.0.0.1 "$ssh_port"
fixture ssh -N -D 127.0.0.1:1081 -i "$work/client_key" -p "$ssh_port" \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
  -o ExitOnForwardFailure=yes -o LogLevel=ERROR "$(id -un)@127.0.0.1" >"$work/ssh.log" 2>&1 &
pids+=($!)
wait_line "$work/service.log" listening
wait_port 127.0.0.1 1080
wait_port 127.0.0.1 1081

echo "queries=$count timeout=${timeout}s load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in ${MODES:-direct socks5 socks4}; do
  proxy=-
  [[ "$mode" == socks5 ]] && proxy=127.0.0.1:1080
  [[ "$mode" == socks4 ]] && proxy=127.0.0.1:1081
  for way in ${WAYS:-threaded given c-ares}; do
    "$bin/bench_resolve" "$mode" "$proxy" "$count" bench.test /api/ip "$work/ca.pem" "$way" \
      "$timeout"
  done
done
# Our check itself over the same proxies, each line once per query.
for mode in ${MODES:-socks5 socks4}; do
  port=1080; [[ "$mode" == socks4 ]] && port=1081
  for _ in $(seq "$count"); do echo "$mode://127.0.0.1:$port"; done >"$work/$mode.list"
  for checker in "$bin/bench_check" ${OTHER_CHECK:-}; do
    "$checker" https://bench.test/api "$timeout" "$work/$mode.list" "$work/ca.pem" |
      sed "s|^ours|$checker-$mode|"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
