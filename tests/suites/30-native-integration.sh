# Native suites that start real processes on loopback (proxies, the service, the headless shell).
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
log="$ARTIFACTS/logs/native-integration.ctest.log"
ctest --test-dir "$BUILD" -L integration --output-on-failure --no-tests=ignore -j "$(nproc)" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
keep_ctest_output "$BUILD" native-integration
ctest_counts_optional "$log" "$rc"
