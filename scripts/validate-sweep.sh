#!/usr/bin/env bash
# Validates Driftel and the plain-C test module for a range of seeds: every run must exit 0.
# Usage: scripts/validate-sweep.sh [BUILD_DIR] [FIRST_SEED] [LAST_SEED]   (default build/native 1 300)
set -euo pipefail
build=${1:-build/native}
first=${2:-1}
last=${3:-300}
tool="$build/tools/driftel"
libraries=("$build/module/libdriftel.so")
if [[ -f "$build/tests/validator/libqn_plain_module.so" ]]; then
  libraries+=("$build/tests/validator/libqn_plain_module.so")
fi
failures=$(mktemp)
trap 'rm -f "$failures"' EXIT
validate() {
  if ! "$tool" validate "$1" --seed "$2" --jobs 1 --exclude performance.cost >/dev/null 2>&1; then
    echo "FAILED: $tool validate $1 --seed $2" | tee -a "$failures" >&2
  fi
}
# A run is one tool and one probe at a time (--jobs 1), mostly on one core: as many runs side by
# side as there are cores.
jobs=$(nproc)
running=0
for library in "${libraries[@]}"; do
  for ((seed = first; seed <= last; ++seed)); do
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    validate "$library" "$seed" &
    running=$((running + 1))
  done
done
wait
failed=$(wc -l <"$failures")
runs=$(( (last - first + 1) * ${#libraries[@]} ))
echo "$((runs - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
