# Real-window suites: the program's GTK window under Xvfb.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
log="$ARTIFACTS/logs/window.ctest.log"
export KESTRILO_ARTIFACTS="$ARTIFACTS"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$BUILD" -L window --output-on-failure --no-tests=ignore 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
keep_ctest_output "$BUILD" window
ctest_counts_optional "$log" "$rc"
