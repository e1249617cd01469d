# The tree's own rules, checked before anything runs: every tracked C++ file as .clang-format
# lays it out, const before its type, our own headers included by their quoted path, every
# front-end file as prettier does (`make format` rewrites what differs), and every include from
# the includer's own layer or one below it (docs/architecture.md). Each check counts as one test
# and names what breaks it.
set -uo pipefail
source "$ROOT/tests/lib/report.sh"
passed=0 failed=0

# One check: its name, then the command; the command prints the offending files, one a line,
# and fails when there are any.
check() {
  local name="$1" out
  shift
  if out="$("$@" 2>&1)"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    sed 's/^/  /' <<<"$out"
    failed=$((failed + 1))
  fi
}

clang_format_differs() {
  local bad
  # One clang-format for all files: it names each file that differs in its warnings.
  bad="$(cd "$ROOT" && git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' |
    xargs -0 -r -n 50 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 |
    sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u)"
  [[ -z "$bad" ]] && return 0
  echo "these C++ files differ from .clang-format (make format rewrites them):"
  echo "$bad"
  return 1
}

# clang-format moves a const placed after its type only in some places ("T const&"); this finds
# the others ("T const x", "span<T const>"), outside comments. A const after a "*" (a constant
# pointer) or after the keywords that precede a type is left alone.
east_const() {
  local hits
  hits="$(cd "$ROOT" && git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' |
    xargs -0 -r grep -nE '(\b[A-Za-z_][A-Za-z0-9_]*|[^-]>) const( [A-Za-z_]|[&*>,])' |
    grep -vE '^[^:]+:[0-9]+:\s*(//|\*)' |
    grep -vE '\b(constexpr|static|inline|mutable|extern|thread_local|volatile|typename|return|case|else) const\b')"
  [[ -z "$hits" ]] && return 0
  echo "const goes before the type it qualifies (const std::string& s), as in the rest of the tree:"
  echo "$hits"
  return 1
}

# Our own headers are included one way, by their quoted path ("kestrilo/<module>/x.hpp"); angle
# brackets are for the system's and the libraries' headers.
angled_own_includes() {
  local hits
  hits="$(cd "$ROOT" && git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' |
    xargs -0 -r grep -nE '^\s*#\s*include\s*<kestrilo/')"
  [[ -z "$hits" ]] && return 0
  echo "include our own headers by their quoted path, as in the rest of the tree:"
  echo "$hits"
  return 1
}

prettier_differs() {
  local prettier="$ROOT/frontend/node_modules/.bin/prettier" out
  [[ -x "$prettier" ]] || { echo "prettier is not installed: run make deps"; return 1; }
  # --list-different names each file that differs and nothing else.
  out="$(cd "$ROOT/frontend" && "$prettier" --list-different . 2>&1)" && return 0
  echo "these front-end files differ from prettier (make format rewrites them):"
  sed 's|^|frontend/|' <<<"$out"
  return 1
}

# A crossing include of a lower layer into an upper one, and a program's include of the tests'
# support, in a small tree, are refused by name, while a test's include of that support passes:
# the layer check finds what it is there to find.
layer_check_refuses_a_crossing() {
  local tree out
  tree="$(mktemp -d)"
  mkdir -p "$tree/formats/src" "$tree/formats/tests" "$tree/native/shell/include/kestrilo/shell" \
    "$tree/test-support/include/kestrilo/test_support"
  echo '#include "kestrilo/shell/app.hpp"' >"$tree/formats/src/time.cpp"
  : >"$tree/native/shell/include/kestrilo/shell/app.hpp"
  echo '#include "kestrilo/test_support/files.hpp"' >"$tree/formats/src/files.cpp"
  echo '#include "kestrilo/test_support/files.hpp"' >"$tree/formats/tests/files_test.cpp"
  : >"$tree/test-support/include/kestrilo/test_support/files.hpp"
  git -C "$tree" init -q && git -C "$tree" add -A
  out="$(python3 "$ROOT/tests/lib/include_layers.py" --root "$tree" 2>&1)"
  local rc=$?
  rm -rf "$tree"
  [[ $rc -eq 1 && "$out" == *'formats/src/time.cpp:1: includes "kestrilo/shell/app.hpp"'* &&
    "$out" == *'formats/src/files.cpp:1: includes "kestrilo/test_support/files.hpp"'* &&
    "$out" != *'files_test.cpp'* ]] && return 0
  echo "the layer check passed a formats file that includes the shell or the tests' support, or"
  echo "refused a test that includes that support (exit $rc):"
  echo "$out"
  return 1
}

check "C++ files formatted by .clang-format" clang_format_differs
check "C++ const before the type" east_const
check "own headers included by their quoted path" angled_own_includes
check "front-end files formatted by prettier" prettier_differs
check "includes only from the own layer and those below" python3 "$ROOT/tests/lib/include_layers.py" --root "$ROOT"
check "the layer check refuses a crossing include" layer_check_refuses_a_crossing

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
