#!/usr/bin/env bash
# The check benchmark, side by side in one run, on loopback inside a network namespace of its
# own (run as root after `make build`):
#   bench/check/run.sh [entries] [timeout seconds] [--https] [--with-curl] [--only "ours floor"]
#                      [--wrap "COMMAND"]   (ours run under COMMAND, such as "perf record -g --")
#                      [--compare "NAME=PROGRAM ..."]   (other builds of bench_check beside ours)
# The list: 20% live proxies, half HTTP (tinyproxy) and half SOCKS5 (microsocks); 70% stalled
# (a listener that accepts and never answers); 10% refused; every entry on a 127.x.y.z address
# of its own; against the service's IP endpoint, plain http, or with --https over TLS under a
# name of its own per query (session id as first label, a resolver for the wildcard name, a
# test CA). Each checker gets the same limit and runs in its strongest honest form:
#   ours        bench_check: check_proxies over the list
#   floor       curl_multi_floor: one libcurl multi handle on socket_action and epoll
#   proxycheck  Debian's proxycheck, one process over the whole list, a banner for its chat
#               check (plain runs only: it speaks no TLS)
#   curl        with --with-curl: curl under xargs -P 200
# Wall and CPU come from GNU time, the most descriptors held at once from a sampler outside the
# checker; the load average stands beside every figure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/check/fixtures.sh"
enter_namespace "$0" "$@"
if [[ -z "$in_namespace" ]]; then
  echo "run.sh needs root: its fixtures live in a network namespace of their own" >&2
  exit 2
fi
bin="${BUILD:-$root/build}/bin"
entries="${1:-10000}"
timeout="${2:-5}"
shift $(( $# < 2 ? $# : 2 ))
https="" with_curl="" only="ours floor proxycheck curl" wrap=() compare=()
while (( $# )); do
  case "$1" in
    --https) https=1 ;;
    --with-curl) with_curl=1 ;;
    --only) only="$2"; shift ;;
    --wrap) read -ra wrap <<<"$2"; shift ;;
    --compare) read -ra compare <<<"$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [[ " $only " == *" $1 "* ]]; }
make_work

alive=$(( entries * 20 / 100 )); refused=$(( entries * 10 / 100 ))
stalled=$(( entries - alive - refused ))
http_alive=$(( alive / 2 )); socks_alive=$(( alive - http_alive ))
# Ports inside the namespace, where nothing else listens. Every listener is on 0.0.0.0 and so
# receives every 127.x.y.z; the live proxies are spread over several processes of each kind,
# tinyproxy at most 250 entries a process (it serves each connection in a thread of its own
# and keeps its descriptors below select()'s 1024), microsocks 1,000.
tinyproxy_port=20000 microsocks_port=21000 stall_port=8889 refused_port=8890
tinyproxies=$(( (http_alive + 249) / 250 )); microsockses=$(( (socks_alive + 999) / 1000 ))

svc_args=(--listen 127.0.0.1 --data-dir "$work/data")
if [[ -n "$https" ]]; then
  start_tls_names "$work"
  svc_args+=(--port 443 --tls-cert "$work/svc.pem" --tls-key "$work/svc.key")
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

for (( k = 0; k < tinyproxies; ++k )); do
  printf 'Port %d\nTimeout 60\nMaxClients 1000\nAllow 127.0.0.0/8\nLogLevel Critical\n' \
    $(( tinyproxy_port + k )) >"$work/tinyproxy-$k.conf"
  fixture tinyproxy -d -c "$work/tinyproxy-$k.conf" >"$work/tinyproxy-$k.log" 2>&1 &
  pids+=($!)
done
for (( k = 0; k < microsockses; ++k )); do
  fixture microsocks -i 0.0.0.0 -p $(( microsocks_port + k )) >"$work/microsocks-$k.log" 2>&1 &
  pids+=($!)
done
fixture python3 "$root/bench/check/servers.py" stall "$stall_port" >"$work/stall.log" 2>&1 &
pids+=($!)
banner_port="$(free_port)"
fixture python3 "$root/bench/check/servers.py" banner "$banner_port" >"$work/banner.log" 2>&1 &
pids+=($!)
wait_line "$work/stall.log" ready
wait_line "$work/banner.log" ready
for (( k = 0; k < tinyproxies; ++k )); do wait_port 127.0.0.1 $(( tinyproxy_port + k )); done
for (( k = 0; k < microsockses; ++k )); do wait_port 127.0.0.1 $(( microsocks_port + k )); done

# One list, shuffled the same way for every checker: "host:port" for HTTP proxies (and the
# stalled and refused entries), "socks5://host:port" for SOCKS5 ones.
python3 - "$http_alive" "$socks_alive" "$refused" "$stalled" "$tinyproxy_port" "$tinyproxies" \
  "$microsocks_port" "$microsockses" "$refused_port" "$stall_port" >"$work/list" <<'PY'
import random, sys
http, socks, refused, stalled, tp, tps, ms, mss, refused_port, stall_port = map(int, sys.argv[1:])
a = lambda b, i, port: "127.%d.%d.%d:%d" % (b, i // 250, i % 250 + 1, port)
lines = ([a(1, i, tp + i % tps) for i in range(http)]
         + ["socks5://" + a(4, i, ms + i % mss) for i in range(socks)]
         + [a(3, i, refused_port) for i in range(refused)]
         + [a(2, i, stall_port) for i in range(stalled)])
random.Random(7).shuffle(lines)
print("\n".join(lines))
PY
# Lines as host:port, the form every checker's findings are compared in.
plain() { sed 's|^socks5://||' "$@" | sort; }
grep -E '^(socks5://)?127\.[14]\.' "$work/list" | plain >"$work/live"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# One unmeasured pass over the whole list first: the rig's first pass costs the checker that
# meets it most of a CPU-second and some tenths of wall time more than any later pass (the
# proxies' first connections, the kernel's tables for thousands of addresses), whoever runs it.
"$bin/bench_check" "$api_base" "$timeout" "$work/list" "${ca[@]}" >/dev/null 2>&1 || true
echo "entries=$entries alive=$alive (http $http_alive, socks5 $socks_alive) refused=$refused" \
  "stalled=$stalled timeout=${timeout}s endpoint=$([[ -n "$https" ]] && echo https || echo http)" \
  "open_files=$(ulimit -n) cores=$(nproc)"
echo "load average before: $(load)"

# Runs one checker under GNU time with the descriptor sampler beside it, then prints its
# figures: name, command...; the checker's findings are in "$work/found.<name>" afterwards
# (lines as host:port), made by the function found_<name> when there is one.
summary() {  # name
  local name="$1" wall cpu peak base_kb base_fds fds
  read -r wall cpu peak <"$work/$name.time"
  base_kb="$(sed -n 's/.* baseline_kb=\([0-9]*\).*/\1/p' "$work/$name.out")"
  base_fds="$(sed -n 's/.* baseline_fds=\([0-9]*\).*/\1/p' "$work/$name.out")"
  fds="$(cat "$work/$name.fds")"
  local found live_found false_failures
  live_found="$(comm -12 "$work/found.$name" "$work/live" | wc -l)"
  false_failures=$(( alive - live_found ))
  awk -v name="$name" -v wall="$wall" -v cpu="$cpu" -v peak="$peak" -v base_kb="${base_kb:-}" \
    -v base_fds="${base_fds:-}" -v fds="$fds" -v n="$entries" -v found="$live_found" \
    -v alive="$alive" -v ff="$false_failures" -v before="$load_before" -v after="$(load)" 'BEGIN {
      inflight = fds - base_fds; per = "-"
      if (base_kb != "" && inflight > 0) per = sprintf("%.1f KB", (peak - base_kb) / inflight)
      printf "%s: wall %.2f s, CPU %.2f s (%.3f ms an entry), peak %.1f MB, in flight at most %s, %s per in-flight query, live found %d/%d, false failures %d, load average %s -> %s\n",
        name, wall, cpu, cpu * 1000 / n, peak / 1024, inflight, per, found, alive, ff, before, after
    }'
}
measure() {  # name, command...
  local name="$1"; shift
  load_before="$(load)"
  /usr/bin/time -o "$work/$name.time" -f "%e %U+%S %M" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  python3 "$root/bench/check/servers.py" sample "$pid" >"$work/$name.fds" &
  local sampler=$!
  wait "$pid" || true
  wait "$sampler"
  # GNU time's last line (a first one may give the exit status): wall, user+system, peak.
  tail -1 "$work/$name.time" | awk '{ split($2, t, "+"); print $1, t[1] + t[2], $3 }' \
    >"$work/$name.time.sum"
  mv "$work/$name.time.sum" "$work/$name.time"
}

run_ours() {  # name, program
  measure "$1" "${wrap[@]}" "$2" "$api_base" "$timeout" "$work/list" "${ca[@]}"
  plain "$work/list.ours" >"$work/found.$1"
  summary "$1"
}
if wanted ours; then run_ours ours "$bin/bench_check"; fi
for other in "${compare[@]}"; do run_ours "${other%%=*}" "${other#*=}"; done
if wanted floor; then
  measure floor "$bin/curl_multi_floor" "$floor_url" "$timeout" "$work/list" "${ca[@]}"
  plain "$work/list.floor" >"$work/found.floor"
  summary floor
fi
if wanted proxycheck && [[ -z "$https" ]]; then
  # host:proto:port, the whole list as arguments of one process, as many connections at once
  # as the open-file limit leaves room for.
  sed -e 's|^socks5://\(.*\):\([0-9]*\)$|\1:s5:\2|' -e 's|^\([0-9.]*\):\([0-9]*\)$|\1:hc:\2|' \
    "$work/list" >"$work/pc-list"
  most=$(( $(ulimit -n) - 64 < entries ? $(ulimit -n) - 64 : entries ))
  ulimit -s unlimited  # room for the arguments
  mapfile -t pc_args <"$work/pc-list"
  measure proxycheck proxycheck -d "127.0.0.1:$banner_port" -c "chat::220 kestrilo-bench" \
    -t "$timeout" -m "$most" "${pc_args[@]}"
  sed -n 's/^\(127\.[0-9.]*\) [a-z0-9]*:\([0-9]*\) open$/\1:\2/p' "$work/proxycheck.out" |
    sort >"$work/found.proxycheck"
  summary proxycheck
fi
if [[ -n "$with_curl" ]] && wanted curl; then
  cacert=""; [[ -n "$https" ]] && cacert="--cacert ${ca[0]}"
  measure curl sh -c "n=0; while read -r p; do n=\$((n+1)); \
    echo \"\$p \$(echo '$floor_url' | sed \"s/{n}/\$n/\")\"; done <'$work/list' | \
    xargs -P 200 -n 2 sh -c 'curl -s -o /dev/null $cacert -m $timeout -x \"\$0\" \
    -w \"%{http_code} \$0\\n\" \"\$1\"'"
  sed -n 's/^200 //p' "$work/curl.out" | plain >"$work/found.curl"
  summary curl
fi
echo "load average after: $(load)"
