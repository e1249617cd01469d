# Native unit suites, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
log="$ARTIFACTS/logs/native-unit.ctest.log"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD_ASAN" -L unit --output-on-failure --no-tests=error -j "$(nproc)" 2>&1 | tee "$log"
keep_ctest_output "$BUILD_ASAN" native-unit
ctest_counts "$log"
