# The network rig: network namespaces, a resolver and the service over HTTPS with a test CA.
# Creating namespaces needs root; elsewhere the suite is skipped and says why.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
if [[ $(id -u) -ne 0 ]]; then
  skip_suite "the network rig needs root to create network namespaces"
fi
log="$ARTIFACTS/logs/rig.ctest.log"
ctest --test-dir "$BUILD" -L rig --output-on-failure --no-tests=ignore 2>&1 | tee "$log"
ctest_counts_optional "$log" "${PIPESTATUS[0]}"
