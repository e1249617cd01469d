#!/usr/bin/env bash
# The check benchmark, side by side in one run, on loopback only:
#   bench/check/run.sh [entries] [timeout seconds] [--with-curl]
# Entries are 20% live HTTP proxies (tinyproxy, one Listen address each), 10% refused and 70%
# stalled (accept and never answer), every entry on a 127.x.y.z address of its own, against
# the service's plain-http IP endpoint. Run after `make build`.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${BUILD:-$root/build}/bin"
entries="${1:-10000}"
timeout="${2:-5}"
with_curl="${3:-}"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${KEEP_WORK:-}" ]] && cp -r "$work" "$KEEP_WORK"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
addr() { echo "127.$1.$(( $2 / 250 )).$(( $2 % 250 + 1 ))"; }
wait_line() { timeout 60 grep -q -m1 "$2" <(tail -f "$1"); }

alive=$(( entries * 20 / 100 )); refused=$(( entries * 10 / 100 )); stalled=$(( entries - alive - refused ))
proxy_port=8888

svc_port="$(free_port)"
"$bin/kestrilo-service" --listen 127.0.0.1 --port "$svc_port" --data-dir "$work/data" \
  >"$work/service.log" 2>&1 &
pids+=($!)
wait_line "$work/service.log" listening

# tinyproxy waits on its listening sockets with select(), which stops at descriptor 1024: at
# most 500 addresses per process.
for first in $(seq 0 500 $(( alive - 1 ))); do
  last=$(( first + 499 < alive - 1 ? first + 499 : alive - 1 ))
  {
    echo "Port $proxy_port"; echo "Timeout 60"; echo "MaxClients 600"
    echo "Allow 127.0.0.0/8"; echo "LogLevel Critical"
    for i in $(seq "$first" "$last"); do echo "Listen $(addr 1 "$i")"; done
  } >"$work/tinyproxy-$first.conf"
  tinyproxy -d -c "$work/tinyproxy-$first.conf" >"$work/tinyproxy-$first.log" 2>&1 &
  pids+=($!)
done

python3 "$root/bench/check/servers.py" stall "$stalled" "$proxy_port" >"$work/stall.log" 2>&1 &
pids+=($!)
banner_port="$(free_port)"
python3 "$root/bench/check/servers.py" banner "$banner_port" >"$work/banner.log" 2>&1 &
pids+=($!)
wait_line "$work/stall.log" ready
wait_line "$work/banner.log" ready
# tinyproxy binds its addresses one by one: wait until the last of each process answers.
for first in $(seq 0 500 $(( alive - 1 ))); do
  last=$(( first + 499 < alive - 1 ? first + 499 : alive - 1 ))
  timeout 60 python3 -c 'import socket,sys,time
while True:
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close(); break
    except OSError:
        time.sleep(0.1)' "$(addr 1 "$last")" "$proxy_port"
done

# One list, shuffled the same way for every checker.
python3 - "$alive" "$refused" "$stalled" "$proxy_port" >"$work/hosts" <<'PY'
import random, sys
alive, refused, stalled, port = map(int, sys.argv[1:])
a = lambda b, i: "127.%d.%d.%d" % (b, i // 250, i % 250 + 1)
hosts = [a(1, i) for i in range(alive)] + [a(3, i) for i in range(refused)] + [a(2, i) for i in range(stalled)]
random.Random(7).shuffle(hosts)
print("\n".join(hosts))
PY
sed "s/\$/:$proxy_port/" "$work/hosts" >"$work/list"
live_set="$(mktemp)"; grep '^127\.1\.' "$work/list" | sort >"$live_set"
echo "entries=$entries alive=$alive refused=$refused stalled=$stalled timeout=${timeout}s"

measure() {  # name, command...: wall, CPU and peak memory from GNU time
  local name="$1"; shift
  { /usr/bin/time -f "$name wall_s=%e cpu_s=%U+%S peak_kb=%M" "$@" 2>&1 >"$work/$name.out" | tail -1; } || true
}

url="http://127.0.0.1:$svc_port/api/ip"
measure ours "$bin/bench_check" "http://127.0.0.1:$svc_port/api" "$timeout" "$work/list"
grep -E '^ours ' "$work/ours.out" || true
echo "ours: live found $(sort "$work/list.ours" | comm -12 - "$live_set" | wc -l) of $alive," \
  "false failures $(sort "$work/list.ours" | comm -13 - "$live_set" | wc -l)"

measure floor "$bin/curl_multi_floor" "$url" "$timeout" "$work/list"
grep -E '^floor ' "$work/floor.out" || true

sed "s/\$/:hc:$proxy_port/" "$work/hosts" >"$work/pc-list"
measure proxycheck xargs -a "$work/pc-list" proxycheck -d "127.0.0.1:$banner_port" \
  -c "chat::220 kestrilo-bench" -t "$timeout" -m "$entries"
echo "proxycheck: live found $(grep -c '^127\.1\.' "$work/proxycheck.out" || true) of $alive"

if [[ "$with_curl" == "--with-curl" ]]; then
  measure curl sh -c "xargs -a '$work/list' -P 200 -I{} curl -s -o /dev/null -m $timeout -x {} \
    -w '%{http_code} {}\n' '$url'"
  echo "curl: live found $(grep -c '^200 ' "$work/curl.out" || true) of $alive"
fi
