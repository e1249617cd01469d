# The Windows build: the platform seams, the host registration, the companion bridge and the
# executable's resources, cross-compiled with mingw-w64 and run under Wine in a prefix of
# their own.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"

command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip_suite "mingw-w64 is not installed"
wine=""
for candidate in wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null; then
    wine="$(command -v "$candidate")"
    break
  fi
done
[[ -n "$wine" ]] || skip_suite "wine64 is not installed"

build="${BUILD_WINE:-$ROOT/build-wine}"
logs="$ARTIFACTS/logs/wine"
mkdir -p "$logs"

start=$SECONDS
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/mingw-w64.cmake" -DKESTRILO_BUILD_BENCH=OFF \
    >"$logs/configure.log" 2>&1 || { tail -30 "$logs/configure.log"; echo "0 passed, 1 failed"; exit 1; }
fi
if ! cmake --build "$build" -j "$(nproc)" --target all-tests >"$logs/build.log" 2>&1; then
  tail -40 "$logs/build.log"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "cross build: $((SECONDS - start)) s"

# A fresh prefix: its registry and user folders belong to this run alone.
scratch="$(mktemp -d)"
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
start=$SECONDS
"$wine" wineboot --init >"$logs/wineboot.log" 2>&1
echo "wineboot: $((SECONDS - start)) s"

passed=0 failed=0
mapfile -t programs < <(find "$build/native" -name '*_tests.exe' | sort)
for program in "${programs[@]}"; do
  name="$(basename "$program" .exe)"
  log="$logs/$name.log"
  # Each program runs from its own folder, where its helpers (a pipe child, assets/) lie.
  (cd "$(dirname "$program")" && timeout 600 "$wine" "$(basename "$program")" --gtest_color=no) \
    >"$log" 2>&1
  rc=$?
  ok="$(grep -E '^\[  PASSED  \] [0-9]+ tests?' "$log" | grep -oE '[0-9]+' | head -1)"
  bad="$(grep -E '^\[  FAILED  \] [0-9]+ tests?, listed below' "$log" | grep -oE '[0-9]+' | head -1)"
  ok="${ok:-0}" bad="${bad:-0}"
  if [[ $rc -ne 0 && $bad -eq 0 ]]; then
    bad=1
  fi
  echo "$name: $ok passed, $bad failed"
  [[ $bad -ne 0 ]] && grep -E '^\[  FAILED  \]|Failure' "$log" | head -20
  passed=$((passed + ok))
  failed=$((failed + bad))
done
((${#programs[@]})) || failed=1
echo "$passed passed, $failed failed"
