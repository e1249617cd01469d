# Native suites that start real processes on loopback (proxies, the service, the headless shell).
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
log="$ARTIFACTS/logs/native-integration.ctest.log"
ctest --test-dir "$BUILD" -L integration --output-on-failure --no-tests=ignore -j "$(nproc)" 2>&1 | tee "$log"
if grep -q 'No tests were found' "$log"; then echo "0 passed, 0 failed"; exit 0; fi
ctest_counts "$log"
