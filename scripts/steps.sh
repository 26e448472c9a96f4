# The step runner of scripts/test.sh, sourced (never run): steps with their output in logs, lanes
# of steps that wait for each other, and the table of how each ended.
#
#   steps_begin LOGS     starts the clock; each step writes LOGS/NAME.{start,log,result}
#   step NAME CMD...     runs CMD (a command or a function of the caller) as one step
#   needs STEP...        waits until each step has ended; ends the lane when one failed
#   steps_table          prints every step that started: start, wall time, result
#
# A step runs in a shell of its own with errexit, nounset and pipefail: every command of it is
# checked, however deep in the caller's functions. Run in this shell instead, `CMD || status=$?`
# would switch errexit off for everything CMD calls (bash ignores it inside a `||` list), so a
# failed command in the middle of a step would go unseen and the step would pass on its last one.
# The caller's functions reach the step's shell with their text; the variables they read must be
# exported.

steps_begin() {
  steps_logs=$1
  steps_started=$(date +%s)
  mkdir -p "$steps_logs"
}

steps_child='trap '\''times >"$STEPS_TIMES"'\'' EXIT
"$@"'

# steps_cpu FILE: the seconds of processor time that `times` wrote to FILE for the children.
steps_cpu() {
  local user system
  [[ -f $1 ]] || {
    echo 0
    return
  }
  read -r user system < <(sed -n 2p "$1")
  awk -v u="$user" -v s="$system" 'function sec(t, m) {
      m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    BEGIN { printf "%d\n", sec(u) + sec(s) + 0.5 }'
}

steps_now() { echo $(($(date +%s) - steps_started)); }
steps_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

step() {
  local name=$1 begin status=0
  shift
  begin=$(steps_now)
  echo "$begin" >"$steps_logs/$name.start"
  printf '[%s] %s: started\n' "$(steps_clock "$begin")" "$name"
  # The step's shell writes the processor time of everything it waited for when it ends.
  STEPS_TIMES="$steps_logs/$name.times" bash -euo pipefail -c "$(declare -f)"$'\n'"$steps_child" \
    "$name" "$@" >"$steps_logs/$name.log" 2>&1 </dev/null || status=$?
  echo "$status $begin $(steps_now) $(steps_cpu "$steps_logs/$name.times")" \
    >"$steps_logs/$name.result"
  if ((status == 0)); then
    printf '[%s] %s: passed in %s\n' "$(steps_clock "$(steps_now)")" "$name" \
      "$(steps_clock $(($(steps_now) - begin)))"
    grep -E 'tests passed|tests failed|clang-tidy:|clang-format:|the two|took|^release:|^valgrind:' \
      "$steps_logs/$name.log" | sed 's/^/    /' || true
  else
    printf '[%s] %s: FAILED (exit status %d); its output:\n' "$(steps_clock "$(steps_now)")" \
      "$name" "$status"
    sed 's/^/    /' "$steps_logs/$name.log"
  fi
  return "$status"
}

needs() {
  local name result
  for name in "$@"; do
    until [[ -f $steps_logs/$name.result ]]; do sleep 2; done
    read -r result _ <"$steps_logs/$name.result"
    if ((result != 0)); then
      echo "(a lane stops: $name failed)"
      exit 1
    fi
  done
}

steps_table() {
  local file name result begin end cpu state
  printf '\n==== the steps: start, wall time, processor time, result ====\n'
  for file in "$steps_logs"/*.start; do
    [[ -e $file ]] || continue
    name=$(basename "$file" .start)
    begin=$(<"$file")
    if [[ -f $steps_logs/$name.result ]]; then
      read -r result _ end cpu <"$steps_logs/$name.result"
      state=passed
      ((result == 0)) || state="FAILED"
    else
      end=$(steps_now)
      cpu=0
      state="stopped"
    fi
    printf '%6s %s %6s %6s  %s\n' "$(steps_clock "$begin")" "$(printf '%-16s' "$name")" \
      "$(steps_clock $((end - begin)))" "$(steps_clock "${cpu:-0}")" "$state"
  done | sort -t: -k1,1n -k2,2n
  printf '%-23s %6s\n' "total" "$(steps_clock "$(steps_now)")"
}
