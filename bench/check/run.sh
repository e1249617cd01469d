#!/usr/bin/env bash
# The check benchmark, side by side in one run, on loopback only:
#   bench/check/run.sh [entries] [timeout seconds] [--https] [--with-curl] [--only "ours floor"]
# Entries are 20% live HTTP proxies (tinyproxy, one Listen address each), 10% refused and 70%
# stalled (accept and never answer), every entry on a 127.x.y.z address of its own, against
# the service's IP endpoint: plain http, or with --https over TLS under a name of its own per
# query (session id as first label, a resolver for the wildcard name, a test CA). Checkers: ours
# (bench_check), the libcurl-multi floor, Debian's proxycheck against a banner server (plain
# runs only: it speaks no TLS), and with --with-curl curl under xargs -P 200.
#
# Run as root after `make build`: the script moves into a network namespace of its own, whose
# loopback takes any number of addresses and where one listener on 0.0.0.0 stands for every
# stalled proxy, so the fixtures need no descriptor per stalled entry and the checkers keep the
# machine's usual open-file limit. Without root it runs on the host's loopback (plain http,
# entries bounded by the open-file limit).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/check/fixtures.sh"
enter_namespace "$0" "$@"
bin="${BUILD:-$root/build}/bin"
entries="${1:-10000}"
timeout="${2:-5}"
shift $(( $# < 2 ? $# : 2 ))
https="" with_curl="" only="ours floor proxycheck curl"
while (( $# )); do
  case "$1" in
    --https) https=1 ;;
    --with-curl) with_curl=1 ;;
    --only) only="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [[ " $only " == *" $1 "* ]]; }

if [[ -z "$in_namespace" && -n "$https" ]]; then
  echo "--https needs root (a namespace with its own resolver)" >&2
  exit 2
fi
make_work

addr() { echo "127.$1.$(( $2 / 250 )).$(( $2 % 250 + 1 ))"; }

alive=$(( entries * 20 / 100 )); refused=$(( entries * 10 / 100 )); stalled=$(( entries - alive - refused ))
proxy_port=8888
stall_port=8889
refused_port=8890

svc_args=(--listen 127.0.0.1 --data-dir "$work/data")
if [[ -n "$https" ]]; then
  start_tls_names "$work"
  svc_port=443
  svc_args+=(--port "$svc_port" --tls-cert "$work/svc.pem" --tls-key "$work/svc.key")
  api_base="https://bench.test/api"
  floor_url="https://{n}.bench.test/api/ip"
  ca=("$work/ca.pem")
else
  svc_port="$(free_port)"
  svc_args+=(--port "$svc_port")
  api_base="http://127.0.0.1:$svc_port/api"
  floor_url="http://127.0.0.1:$svc_port/api/ip"
  ca=()
fi
fixture "$bin/kestrilo-service" "${svc_args[@]}" >"$work/service.log" 2>&1 &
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
  fixture tinyproxy -d -c "$work/tinyproxy-$first.conf" >"$work/tinyproxy-$first.log" 2>&1 &
  pids+=($!)
done

if [[ -n "$in_namespace" ]]; then
  fixture python3 "$root/bench/check/servers.py" stall "$stall_port" >"$work/stall.log" 2>&1 &
else
  python3 "$root/bench/check/servers.py" stall "$stall_port" "$stalled" >"$work/stall.log" 2>&1 &
fi
pids+=($!)
banner_port="$(free_port)"
fixture python3 "$root/bench/check/servers.py" banner "$banner_port" >"$work/banner.log" 2>&1 &
pids+=($!)
wait_line "$work/stall.log" ready
wait_line "$work/banner.log" ready
# tinyproxy binds its addresses one by one: wait until the last of each process answers.
for first in $(seq 0 500 $(( alive - 1 ))); do
  last=$(( first + 499 < alive - 1 ? first + 499 : alive - 1 ))
  wait_port "$(addr 1 "$last")" "$proxy_port"
done

# One list, shuffled the same way for every checker.
python3 - "$alive" "$refused" "$stalled" "$proxy_port" "$refused_port" "$stall_port" \
  >"$work/list" <<'PY'
import random, sys
alive, refused, stalled, live_port, refused_port, stall_port = map(int, sys.argv[1:])
a = lambda b, i, port: "127.%d.%d.%d:%d" % (b, i // 250, i % 250 + 1, port)
hosts = ([a(1, i, live_port) for i in range(alive)] + [a(3, i, refused_port) for i in range(refused)]
         + [a(2, i, stall_port) for i in range(stalled)])
random.Random(7).shuffle(hosts)
print("\n".join(hosts))
PY
live_set="$work/live"; grep '^127\.1\.' "$work/list" | sort >"$live_set"
echo "entries=$entries alive=$alive refused=$refused stalled=$stalled timeout=${timeout}s" \
  "endpoint=$([[ -n "$https" ]] && echo https || echo http) namespace=${in_namespace:-no} open_files=$(ulimit -n)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

found() {  # name, file of lines found alive
  echo "$1: live found $(sort "$2" | comm -12 - "$live_set" | wc -l) of $alive," \
    "false failures $(sort "$2" | comm -13 - "$live_set" | wc -l)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
measure() {  # name, command...: the checker's own figures, then GNU time's
  local name="$1"; shift
  /usr/bin/time -f "$name (GNU time) wall_s=%e cpu_s=%U+%S peak_kb=%M" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || true
  grep -E "^$name " "$work/$name.out" || true
  tail -1 "$work/$name.err"
}

if wanted ours; then
  measure ours "$bin/bench_check" "$api_base" "$timeout" "$work/list" "${ca[@]}"
  found ours "$work/list.ours"
fi
if wanted floor; then
  measure floor "$bin/curl_multi_floor" "$floor_url" "$timeout" "$work/list" "${ca[@]}"
fi
if wanted proxycheck && [[ -z "$https" ]]; then
  sed 's/:\([0-9]*\)$/:hc:\1/' "$work/list" >"$work/pc-list"
  measure proxycheck xargs -a "$work/pc-list" proxycheck -d "127.0.0.1:$banner_port" \
    -c "chat::220 kestrilo-bench" -t "$timeout" -m "$entries"
  sed -n 's/^\(127\.[0-9.]*\) hc:\([0-9]*\) open$/\1:\2/p' "$work/proxycheck.out" >"$work/list.pc"
  found proxycheck "$work/list.pc"
fi
if [[ -n "$with_curl" ]] && wanted curl; then
  cacert=""; [[ -n "$https" ]] && cacert="--cacert ${ca[0]}"
  measure curl sh -c "n=0; while read -r p; do n=\$((n+1)); \
    echo \"\$p \$(echo '$floor_url' | sed \"s/{n}/\$n/\")\"; done <'$work/list' | \
    xargs -P 200 -n 2 sh -c 'curl -s -o /dev/null $cacert -m $timeout -x \"\$0\" \
    -w \"%{http_code} \$0\\n\" \"\$1\"'"
  sed -n 's/^200 //p' "$work/curl.out" >"$work/list.curl"
  found curl "$work/list.curl"
fi
