# The network rig: network namespaces, a resolver and the service over HTTPS with a test CA.
# Creating namespaces needs root; elsewhere the suite is skipped and says why.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
if [[ $(id -u) -ne 0 ]]; then
  skip_suite "the network rig needs root to create network namespaces"
fi
# A rig test removes its namespaces and servers however it fails, but not when it is killed (a
# time-out): its namespaces are named two letters and its process id followed by the role, so the
# leftovers of a process that is gone are found and removed here, before and after the run.
sweep_stale_rigs() {
  local name
  for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $name =~ ^k[ru]([0-9]+)[a-z]$ ]] || continue
    [[ -d /proc/${BASH_REMATCH[1]} ]] && continue
    ip netns pids "$name" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$name" 2>/dev/null
    rm -rf "/etc/netns/$name"
  done
}
sweep_stale_rigs
trap sweep_stale_rigs EXIT
log="$ARTIFACTS/logs/rig.ctest.log"
ctest --test-dir "$BUILD" -L rig --output-on-failure --no-tests=ignore 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
keep_ctest_output "$BUILD" rig
ctest_counts_optional "$log" "$rc"
