#!/usr/bin/env bash
# Runs every suite in tests/suites in name order, keeps each one's output under
# test-artifacts/logs, and ends with the total line "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export ROOT="$root"
export BUILD="${BUILD:-$root/build}"
export BUILD_ASAN="${BUILD_ASAN:-$root/build-asan}"
export ARTIFACTS="${ARTIFACTS:-$root/test-artifacts}"
logs="$ARTIFACTS/logs"
mkdir -p "$logs"

total_passed=0 total_failed=0 total_skipped=0
summary=()
for suite in "$root"/tests/suites/*.sh; do
  name="$(basename "$suite" .sh)"
  log="$logs/$name.log"
  echo "=== $name"
  start=$SECONDS
  bash "$suite" >"$log" 2>&1
  rc=$?
  line="$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$' "$log" | tail -1)"
  passed=0 failed=0 skipped=0
  if [[ -n "$line" ]]; then
    passed="$(sed -E 's/^([A-Za-z]+: )?([0-9]+) passed.*/\2/' <<<"$line")"
    failed="$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")"
    [[ "$line" == *skipped ]] && skipped="$(sed -E 's/.* ([0-9]+) skipped$/\1/' <<<"$line")"
  fi
  # A suite that failed without saying so, or said nothing at all, counts as one failure.
  if [[ $rc -ne 0 && $failed -eq 0 ]] || [[ -z "$line" ]]; then
    failed=$((failed + 1))
  fi
  if [[ $failed -ne 0 ]]; then
    echo "--- $name failed (exit $rc); last lines of $log:"
    tail -40 "$log"
  fi
  echo "    $passed passed, $failed failed, $skipped skipped ($((SECONDS - start)) s)"
  summary+=("$name: $passed passed, $failed failed, $skipped skipped")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
done

echo
printf '%s\n' "${summary[@]}"
if [[ $total_skipped -ne 0 ]]; then
  echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
else
  echo "$total_passed passed, $total_failed failed"
fi
[[ $total_failed -eq 0 ]]
