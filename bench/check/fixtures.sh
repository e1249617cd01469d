# Shared pieces of the check benchmarks (sourced by run.sh and resolve.sh).

# Moves the calling script into a network namespace (and mount namespace) of its own when run as
# root: its loopback is private, takes any address of 127.0.0.0/8 and any port.
enter_namespace() {  # script, its arguments
  if [[ -z "${KESTRILO_BENCH_NAMESPACE:-}" && $(id -u) -eq 0 ]]; then
    exec unshare --net --mount --propagation private \
      env KESTRILO_BENCH_NAMESPACE=1 bash "$@"
  fi
  in_namespace="${KESTRILO_BENCH_NAMESPACE:-}"
  if [[ -n "$in_namespace" ]]; then
    ip link set lo up
    # Room for the fixtures: a backlog for every stalled connection, ports for every upstream
    # connection of the live proxies across the checkers' runs.
    sysctl -qw net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 \
      net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() { timeout 60 grep -q -m1 "$2" <(tail -f "$1"); }
wait_port() {  # host, port
  timeout 60 python3 -c 'import socket,sys,time
while True:
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close(); break
    except OSError:
        time.sleep(0.1)' "$1" "$2"
}
# Starts a fixture with descriptors beyond the checkers' limit where root may raise it. Call it
# with "&": it then runs in a subshell of its own that becomes the program, so that $! is the
# program's process id.
fixture() {
  if [[ -n "${in_namespace:-}" ]]; then ulimit -Hn 1048576 && ulimit -n 1048576; fi
  exec "$@"
}

# A resolver on 127.0.0.1 made this namespace's resolver, answering what its arguments give
# (dnsmasq options); appends its process id to pids.
# A burst of lookups overflows the resolver's receive buffer, which cannot be raised inside a
# namespace; the system resolver's clients (the proxies, libcurl's threaded resolver) then ask
# again after a second instead of the five that would outlast the checkers' limit.
start_resolver() {  # dir, dnsmasq options...
  local d="$1"
  shift
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:5\n' >"$d/resolv.conf"
  mount --bind "$d/resolv.conf" /etc/resolv.conf
  dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --cache-size=0 --dns-forward-max=10000 \
    --pid-file="$d/dnsmasq.pid" --user=root "$@" >"$d/dnsmasq.log" 2>&1 &
  pids+=($!)
}

# A test CA (dir/ca.pem) and a certificate for bench.test and every name under it
# (dir/svc.pem, dir/svc.key); the resolver's options that answer all of them with 127.0.0.1
# are added to resolver_args.
make_tls_names() {  # dir
  local d="$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Kestrilo Bench CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:bench.test,DNS:*.bench.test\n' >"$d/ext.cnf"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=bench.test" \
    -keyout "$d/svc.key" -out "$d/svc.csr" 2>/dev/null
  openssl x509 -req -in "$d/svc.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/svc.pem" 2>/dev/null
  resolver_args+=(--address=/bench.test/127.0.0.1)
}

# make_tls_names, then a resolver for those names alone.
start_tls_names() {  # dir
  resolver_args=()
  make_tls_names "$1"
  start_resolver "$1" "${resolver_args[@]}"
}

# A work folder and the fixtures' process ids (pids), all gone when the script ends; with
# KEEP_WORK set, the folder is copied there first.
make_work() {
  ulimit -n "$(ulimit -Hn)"
  work="$(mktemp -d)"
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n "${KEEP_WORK:-}" ]]; then cp -r "$work" "$KEEP_WORK"; fi
  rm -rf "$work"
}
