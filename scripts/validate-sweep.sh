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
failed=0
for library in "${libraries[@]}"; do
  for ((seed = first; seed <= last; ++seed)); do
    if ! "$tool" validate "$library" --seed "$seed" --exclude performance.cost >/dev/null 2>&1; then
      echo "FAILED: $tool validate $library --seed $seed" >&2
      failed=$((failed + 1))
    fi
  done
done
runs=$(( (last - first + 1) * ${#libraries[@]} ))
echo "$((runs - failed)) passed, $failed failed"
[[ $failed -eq 0 ]]
