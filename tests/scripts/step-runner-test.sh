#!/usr/bin/env bash
# The test command's step runner: a step fails when any command in it fails, however deep in the
# functions it calls, and not only when its last command does.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/scripts/steps.sh"
steps_begin "$work/logs"
failures=0

# expect NAME STATUS: the step NAME ended with STATUS, in its result file and its return value.
expect() {
  local name=$1 want=$2 got
  read -r got _ <"$work/logs/$name.result"
  if [[ $got != "$want" ]]; then
    echo "FAIL: step $name ended with status $got, expected $want"
    failures=$((failures + 1))
  fi
}

# A build that fails, then a listing that succeeds: the shape of a configuration's build step.
build_then_list() {
  false
  echo "listed"
}
build_in_a_helper() {
  build_then_list
  echo "after the helper"
}
fails_in_a_pipeline() {
  false | cat
  echo "after the pipeline"
}
reads_an_unset_variable() {
  echo "$no_such_variable_anywhere"
}
passes() {
  echo "built"
  echo "listed"
}
exported_value=forty-two
export exported_value
reads_an_exported_variable() {
  [[ $exported_value == forty-two ]]
}

for name in build_then_list build_in_a_helper fails_in_a_pipeline reads_an_unset_variable; do
  status=0
  step "$name" "$name" >/dev/null || status=$?
  if ((status == 0)); then
    echo "FAIL: step $name returned 0"
    failures=$((failures + 1))
  fi
  expect "$name" 1
  if grep -q '^listed$\|^after' "$work/logs/$name.log"; then
    echo "FAIL: step $name went on after its failed command:"
    cat "$work/logs/$name.log"
    failures=$((failures + 1))
  fi
done

step passes passes >/dev/null
expect passes 0
grep -qx listed "$work/logs/passes.log" || {
  echo "FAIL: the passing step's output is not in its log"
  failures=$((failures + 1))
}
step exported reads_an_exported_variable >/dev/null
expect exported 0

# An exit status other than 1 is kept, and a plain command is a step too.
status=0
step plain bash -c 'exit 7' >/dev/null || status=$?
((status == 7)) || {
  echo "FAIL: a command's status 7 came back as $status"
  failures=$((failures + 1))
}
expect plain 7

# The table names each step with its result.
table=$(steps_table)
for line in "build_then_list.*FAILED" "passes.*passed" "plain.*FAILED"; do
  grep -q "$line" <<<"$table" || {
    echo "FAIL: the table has no line matching '$line':"
    echo "$table"
    failures=$((failures + 1))
  }
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "the step runner fails a step at its first failed command"
