# Sourced by the test scripts: reads ctest's closing summary out of a log.
# ctest_counts LOG prints "total failed" of the last summary in LOG, or
# nothing when LOG has none (a run cut short).
ctest_counts() {
  local summary
  summary=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$summary" ] || return 0
  echo "${summary##* } ${summary%% *}"
}
