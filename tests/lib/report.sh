# Shared by the suites under tests/suites: each suite ends by printing one line
# "N passed, N failed" (optionally ", N skipped"), which tests/run-all.sh adds up.

strip_ansi() { sed -E 's/\x1b\[[0-9;]*[A-Za-z]//g'; }

# ctest's summary "95% tests passed, 1 tests failed out of 20" -> "19 passed, 1 failed".
ctest_counts() {
  local log="$1" line total failed
  line="$(strip_ansi <"$log" | grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -1)"
  if [[ -z "$line" ]]; then
    echo "0 passed, 1 failed"
    return
  fi
  failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")"
  total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
  echo "$((total - failed)) passed, $failed failed"
}

# Like ctest_counts, for a label that may have no tests yet: ctest with --no-tests=ignore
# prints no summary then, which counts as nothing run rather than as a failure.
ctest_counts_optional() {
  local log="$1" rc="$2"
  if [[ $rc -eq 0 ]] && ! strip_ansi <"$log" | grep -qE '[0-9]+% tests passed'; then
    echo "0 passed, 0 failed"
    return
  fi
  ctest_counts "$log"
}

# Vitest's "Tests  3 failed | 40 passed (43)" -> "40 passed, 3 failed".
vitest_counts() {
  local log="$1" line passed failed
  line="$(strip_ansi <"$log" | grep -E '^ *Tests +' | tail -1)"
  if [[ -z "$line" ]]; then
    echo "0 passed, 1 failed"
    return
  fi
  passed="$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)"
  failed="$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)"
  echo "${passed:-0} passed, ${failed:-0} failed"
}

# A suite that cannot run here says why and counts as skipped, never as passed.
skip_suite() {
  echo "SKIPPED: $*"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
}

# ctest shows the output of failed tests only; what the passing ones print (the figures some of
# them measure) is in the build's last test log, kept here beside the suite's log before the
# next ctest run overwrites it.
keep_ctest_output() {
  local build="$1" name="$2"
  [[ -f "$build/Testing/Temporary/LastTest.log" ]] &&
    cp "$build/Testing/Temporary/LastTest.log" "$ARTIFACTS/logs/$name.ctest-output.log"
  return 0
}
