# Page tests: the built front end (dist/, made by `make build`) in Debian's Chromium,
# with a fake native bridge and a fake online service. Builds nothing itself.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
dist="$ROOT/dist/kestrilo-app/browser"
[[ -f "$dist/index.html" ]] || { echo "no built page in $dist"; echo "0 passed, 1 failed"; exit 1; }
[[ -x /usr/bin/chromium ]] || skip_suite "Chromium is not installed"
log="$ARTIFACTS/logs/page.tap"
cd "$ROOT/frontend" && ARTIFACTS="$ARTIFACTS" node --test --test-reporter=tap page-tests/ 2>&1 | tee "$log"
passed="$(grep -E '^# pass [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')"
failed="$(grep -E '^# fail [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')"
if [[ -z "$passed" || -z "$failed" ]]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$passed passed, $failed failed"
