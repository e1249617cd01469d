# End to end through the real window: the program under Xvfb, driven by WebKitWebDriver,
# against the real service and real proxies. The service takes the build's local default
# address (127.0.0.1:8787), so the whole run happens inside a network namespace of its own,
# whose loopback is private: the fixed port never meets another program's.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
bin="$BUILD/bin"
for program in kestrilo kestrilo-service kestrilo-mmdb-writer; do
  [[ -x "$bin/$program" ]] || { echo "missing $bin/$program"; echo "0 passed, 1 failed"; exit 1; }
done
for tool in WebKitWebDriver tinyproxy xdotool xvfb-run curl node unshare ip; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool"; echo "0 passed, 1 failed"; exit 1; }
done
namespace=(unshare --net)
[[ $(id -u) -eq 0 ]] || namespace=(unshare --user --map-root-user --net)
if ! "${namespace[@]}" true 2>/dev/null; then
  skip_suite "no network namespace can be created here (${namespace[*]})"
fi

log="$ARTIFACTS/logs/window-end-to-end.node.log"
mkdir -p "$ARTIFACTS/logs" "$ARTIFACTS/window-end-to-end"
export KESTRILO_BIN="$bin" KESTRILO_ARTIFACTS="$ARTIFACTS"
# One limit over the whole run; every wait inside has its own, shorter one.
timeout --kill-after=10 600 "${namespace[@]}" bash -c '
  set -e
  ip link set lo up
  exec xvfb-run -a -s "-screen 0 1280x1024x24" \
    node --test --test-reporter=tap "$0"
' "$ROOT/tests/window/end-to-end.test.mjs" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
passed="$(grep -E '^# pass [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')"
failed="$(grep -E '^# fail [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')"
if [[ -z "$passed" || -z "$failed" ]]; then
  echo "the end-to-end run ended (exit $rc) without a test summary"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$passed passed, $failed failed"
