# Sourced by the test scripts: reads ctest's closing summary out of a log,
# and runs the shared part of the steps with scripts of their own.
# ctest_counts LOG prints "total failed" of the last summary in LOG, or
# nothing when LOG has none (a run cut short).
ctest_counts() {
  local summary
  summary=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$summary" ] || return 0
  echo "${summary##* } ${summary%% *}"
}

# For the steps with scripts of their own (plain, clang, aarch64), which
# write "passed failed" into the file they are given.
# step_begin NAME COUNTS-FILE: the file first says one failure, so a run cut
# short counts as one.
step_begin() {
  step_name=$1
  counts=${2:-/dev/null}
  echo "0 1" >"$counts"
}
# fail REASON: says why the step stops, counts it as one failure and ends it.
fail() {
  echo "$step_name: $1"
  echo "0 1" >"$counts"
  exit 1
}
# step_ctest DIR [ctest options...]: runs DIR's tests with the log shown and
# sets total and failed (a run without ctest's summary fails the step).
step_ctest() {
  local dir=$1 log counted
  shift
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee "$log"
  counted=$(ctest_counts "$log")
  rm -f "$log"
  [ -n "$counted" ] || fail "ctest gave no summary"
  read -r total failed <<<"$counted"
}
