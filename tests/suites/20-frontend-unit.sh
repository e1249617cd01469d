# The front end's Vitest suite.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
log="$ARTIFACTS/logs/frontend-unit.vitest.log"
cd "$ROOT/frontend" && npm run --silent test -- --watch=false 2>&1 | tee "$log"
vitest_counts "$log"
