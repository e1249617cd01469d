#!/usr/bin/env bash
# The check benchmark, side by side in one run, on loopback inside a network namespace of its
# own (run as root after `make build`):
#   bench/check/run.sh [entries] [timeout seconds] [--dirty] [--https] [--with-curl]
#                      [--only "ours floor"]
#                      [--wrap "COMMAND"]   (ours run under COMMAND, such as "perf record -g --")
#                      [--compare "NAME=PROGRAM ..."]   (other builds of bench_check beside ours)
#   bench/check/run.sh --tables [timeout seconds] [option...]
#                      the dirty and the clean table at 10,000 entries, then the clean one at
#                      50,000, one after the other, each in a namespace of its own, with the
#                      options given (such as --compare) for each
# The clean list: 20% live proxies, half HTTP (tinyproxy) and half SOCKS5 (microsocks); 70%
# stalled (a listener that accepts and never answers); 10% refused; every entry on a 127.x.y.z
# address of its own. The dirty list (--dirty), as real lists come: 5% lines that read as
# proxies and that libcurl refuses (a port past 65535, a six-digit port, a port in other digits
# than ASCII ones, a host with an empty label, a password holding '#'), 10% proxies by names
# the rig's resolver never answers, 20% live proxies by name (each name its own address), the
# rest in the clean list's proportions. Against the service's IP endpoint, plain http, or with
# --https over TLS under a name of its own per query (session id as first label, a resolver
# for the wildcard name, a test CA). Each checker gets the same limit and runs in its strongest
# honest form:
#   ours        bench_check: check_proxies over the list
#   floor       curl_multi_floor: one libcurl multi handle on socket_action and epoll
#   proxycheck  Debian's proxycheck, one process over the whole list, a banner for its chat
#               check (plain runs only: it speaks no TLS). It takes proxies by IP address only:
#               given the dirty list's names it stops at the first, so it gets the lines by
#               address, and the live proxies by name count as not found.
#   curl        with --with-curl: curl under xargs -P 200
# Wall and CPU come from GNU time, the most descriptors held at once from a sampler outside the
# checker; the load average stands beside every figure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ "${1:-}" == --tables ]]; then
  shift
  limit="${1:-5}"
  shift $(( $# ? 1 : 0 ))
  for table in "10000 --dirty" "10000" "50000"; do
    read -r count dirty <<<"$table"
    echo "== $count entries, $([[ -n "$dirty" ]] && echo dirty || echo clean) list"
    env -u KESTRILO_BENCH_NAMESPACE bash "$0" "$count" "$limit" $dirty "$@"
  done
  exit 0
fi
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
https="" dirty="" with_curl="" only="ours floor proxycheck curl" wrap=() compare=()
while (( $# )); do
  case "$1" in
    --https) https=1 ;;
    --dirty) dirty=1 ;;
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

# The dirty list's own lines; the rest in the clean list's proportions.
unusable=0 dead_names=0 named=0
if [[ -n "$dirty" ]]; then
  unusable=$(( entries * 5 / 100 )); dead_names=$(( entries * 10 / 100 ))
  named=$(( entries * 20 / 100 ))
fi
rest=$(( entries - unusable - dead_names - named ))
by_address=$(( rest * 20 / 100 )); refused=$(( rest * 10 / 100 ))
stalled=$(( rest - by_address - refused ))
alive=$(( by_address + named ))
http_alive=$(( alive / 2 )); socks_alive=$(( alive - http_alive ))
# Ports inside the namespace, where nothing else listens. Every listener is on 0.0.0.0 and so
# receives every 127.x.y.z; the live proxies are spread over several processes of each kind,
# tinyproxy at most 250 entries a process (it serves each connection in a thread of its own
# and keeps its descriptors below select()'s 1024), microsocks 1,000.
tinyproxy_port=20000 microsocks_port=21000 stall_port=8889 refused_port=8890 mute_port=5353
tinyproxies=$(( (http_alive + 249) / 250 )); microsockses=$(( (socks_alive + 999) / 1000 ))

svc_args=(--listen 127.0.0.1 --data-dir "$work/data")
resolver_args=()
if [[ -n "$dirty" ]]; then
  # Live names each on an address of their own; every name under dead.test goes on to a name
  # server that never answers.
  for (( k = 0; k < named; ++k )); do
    echo "127.5.$(( k / 250 )).$(( k % 250 + 1 )) p$k.live.test"
  done >"$work/live-hosts"
  resolver_args+=(--addn-hosts="$work/live-hosts" --local=/live.test/
    --server="/dead.test/127.0.0.1#$mute_port")
  fixture python3 "$root/bench/check/servers.py" mute "$mute_port" >"$work/mute.log" 2>&1 &
  pids+=($!)
  wait_line "$work/mute.log" ready
fi
if [[ -n "$https" ]]; then
  make_tls_names "$work"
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
if (( ${#resolver_args[@]} )); then start_resolver "$work" "${resolver_args[@]}"; fi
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
# stalled and refused entries), "socks5://host:port" for SOCKS5 ones; on the dirty list the
# live proxies p<k>.live.test by name (127.5.x.y, see live-hosts).
python3 - "$http_alive" "$socks_alive" "$named" "$refused" "$stalled" "$unusable" \
  "$dead_names" "$tinyproxy_port" "$tinyproxies" "$microsocks_port" "$microsockses" \
  "$refused_port" "$stall_port" >"$work/list" <<'PY'
import random, sys
(http, socks, named, refused, stalled, unusable, dead, tp, tps, ms, mss, refused_port,
 stall_port) = map(int, sys.argv[1:])
a = lambda b, i, port: "127.%d.%d.%d:%d" % (b, i // 250, i % 250 + 1, port)
live = ([a(1, i, tp + i % tps) for i in range(http)]
        + ["socks5://" + a(4, i, ms + i % mss) for i in range(socks)])
# Live entries of both kinds picked at random go by name.
for k, i in enumerate(sorted(random.Random(3).sample(range(len(live)), named))):
    scheme = "socks5://" if live[i].startswith("socks5://") else ""
    live[i] = scheme + "p%d.live.test:%s" % (k, live[i].rsplit(":", 1)[1])
def unusable_line(i):
    return ["127.0.0.1:65536", "127.0.%d.%d:%d" % (i // 250 % 250, i % 250 + 1, 100000 + i),
            "127.0.0.1:\u0661\u0660\u0668\u0660", "h%d..bench:1080" % i,
            "127.0.0.1:3129:u%d:p#x" % i][i % 5]
lines = (live
         + [a(3, i, refused_port) for i in range(refused)]
         + [a(2, i, stall_port) for i in range(stalled)]
         + [unusable_line(i) for i in range(unusable)]
         + [("socks5://d%d.dead.test:%d" % (i, ms)) if i % 2 else ("d%d.dead.test:%d" % (i, tp))
            for i in range(dead)])
random.Random(7).shuffle(lines)
print("\n".join(lines))
PY
# Lines as host:port, the form every checker's findings are compared in.
plain() { sed 's|^socks5://||' "$@" | sort; }
grep -E '^(socks5://)?(127\.[14]\.|p[0-9]+\.live\.test:)' "$work/list" | plain >"$work/live"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# One unmeasured pass over the whole list first: the rig's first pass costs the checker that
# meets it most of a CPU-second and some tenths of wall time more than any later pass (the
# proxies' first connections, the kernel's tables for thousands of addresses), whoever runs it.
"$bin/bench_check" "$api_base" "$timeout" "$work/list" "${ca[@]}" >/dev/null 2>&1 || true
echo "entries=$entries list=$([[ -n "$dirty" ]] && echo dirty || echo clean)" \
  "alive=$alive (http $http_alive, socks5 $socks_alive; by name $named) refused=$refused" \
  "stalled=$stalled unusable=$unusable dead_names=$dead_names timeout=${timeout}s" \
  "endpoint=$([[ -n "$https" ]] && echo https || echo http) open_files=$(ulimit -n) cores=$(nproc)"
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
  # as the open-file limit leaves room for. Lines it has no form for (names, credentials, ports
  # that are no port) are left out.
  sed -n -e 's|^socks5://\([0-9.]*\):\([0-9]\{1,5\}\)$|\1:s5:\2|p' \
    -e 's|^\([0-9.]*\):\([0-9]\{1,5\}\)$|\1:hc:\2|p' "$work/list" |
    awk -F: '$3 <= 65535' >"$work/pc-list"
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
