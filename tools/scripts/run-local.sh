#!/usr/bin/env bash
# `make run`: the online service on loopback port 8787 with its own data folder, then the window.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
data="${KESTRILO_SERVICE_DATA:-$root/.cache/service-data}"
mkdir -p "$data"

service_pid=""
cleanup() { [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [[ -x "$build/bin/kestrilo-service" ]]; then
  "$build/bin/kestrilo-service" --listen 127.0.0.1 --port 8787 --data-dir "$data" &
  service_pid=$!
  echo "run: online service on http://127.0.0.1:8787 (data in $data, mail outbox in $data/outbox)"
else
  echo "run: the online service is not built yet; starting the program alone"
fi

if [[ ! -x "$build/bin/kestrilo" ]]; then
  echo "run: the program is not built yet (nothing at $build/bin/kestrilo)" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display found; running the window under Xvfb"
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/kestrilo" "$@"
else
  "$build/bin/kestrilo" "$@"
fi
