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
# short counts as one. The step's temporary files go under $step_tmp; on any
# exit (a fail, an error, a signal) the runs it left in the background end,
# with everything they started, and $step_tmp goes.
step_begin() {
  step_name=$1
  counts=${2:-/dev/null}
  echo "0 1" >"$counts"
  step_tmp=$(mktemp -d) || { echo "$step_name: no temporary folder"; exit 1; }
  trap step_end EXIT
  # A signal ends the step through the same cleanup, with the shell's code.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
# The EXIT trap: a step that ends normally has waited for its runs, so there
# is nothing to stop and only the folder goes.
step_end() {
  local rc=$?
  trap - EXIT HUP INT TERM
  step_stop_runs
  rm -rf "$step_tmp"
  exit "$rc"
}
# step_stop_runs: ends what the shell still runs beside it (its background
# runs; the EXIT trap runs after any command in the foreground) and all they
# started: a run's subshell can die and leave its program running, and
# background runs ignore SIGINT. The process tree is read from /proc. The
# programs at its leaves get SIGTERM first, so that each subshell above one
# sees it end and ends in turn; whatever still runs five seconds later gets
# SIGKILL. A process is known by its number and its start time, so that a
# number the system has given again since is never signalled.
step_stop_runs() {
  local tree=() leaves=() todo stat line fields pid i
  local -A children=() step_started=()
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # The fields after the command's name (which may hold spaces): state,
    # ppid, ..., the start time 20th.
    read -ra fields <<<"${line##*) }"
    pid=${stat#/proc/}
    pid=${pid%/stat}
    children[${fields[1]}]+=" $pid"
    step_started[$pid]=${fields[19]}
  done
  read -ra todo <<<"${children[$BASHPID]:-}"
  [ ${#todo[@]} -gt 0 ] || return 0
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    tree+=("$pid")
    if [ -n "${children[$pid]:-}" ]; then
      # shellcheck disable=SC2206
      todo+=(${children[$pid]})
    else
      leaves+=("$pid")
    fi
  done
  kill -TERM "${leaves[@]}" 2>/dev/null
  for ((i = 0; i < 50; ++i)); do
    step_running "${tree[@]}" || break
    sleep 0.1
  done
  for pid in "${tree[@]}"; do
    if step_running "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  done
  wait 2>/dev/null
  echo "$step_name: stopped ${#tree[@]} background process(es) of the step"
}
# step_running PID...: whether any of them still runs as the process
# step_stop_runs found (the same start time; an ended job the shell has
# not waited for yet stands as a zombie, state Z).
step_running() {
  local pid line fields
  for pid in "$@"; do
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    read -ra fields <<<"${line##*) }"
    [ "${fields[0]}" != Z ] && [ "${fields[19]}" = "${step_started[$pid]:-}" ] && return 0
  done
  return 1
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
  local dir=$1 log=$step_tmp/ctest.log counted
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee "$log"
  counted=$(ctest_counts "$log")
  [ -n "$counted" ] || fail "ctest gave no summary"
  read -r total failed <<<"$counted"
}
