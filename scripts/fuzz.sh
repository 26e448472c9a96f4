#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for a bounded time, the targets side by side. Exits non-zero when a target finds a crash,
# a sanitizer report, a leak or a broken check; the input that did it is kept for replay.
#
#   bash scripts/fuzz.sh              # 30 s per target, as scripts/test.sh runs it
#   bash scripts/fuzz.sh 3600         # an hour per target
#   bash scripts/fuzz.sh 600 instance # one target only (exports, instance)
#
# Longer runs: the corpus a run grows stays in build/fuzz/corpus/<target> and the next run
# starts from it, so runs add up. For a night: `bash scripts/fuzz.sh 28800`. To fold what a long
# run found back into the committed seeds, keep them small:
#   build/fuzz/fuzz/fuzz_instance -merge=1 fuzz/corpus/instance build/fuzz/corpus/instance
# A crash is written to build/fuzz/artifacts/<target>/; replay it with
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/artifacts/<target>/crash-...
# and for the instance target read what it does with DRIFTEL_FUZZ_TRACE=1 in front.
# The hand-made seeds are written by fuzz/make_seeds.py.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(exports instance); fi
build=${DRIFTEL_FUZZ_BUILD:-build/fuzz}

bash scripts/configure.sh fuzz -B "$build"
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  # The committed seeds are read only; what the run finds goes to the build's corpus.
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "fuzz/corpus/$target" >"$build/fuzz_$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    summary=$(grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' \
      "$build/fuzz_$target.log" | tail -n 2 | tr '\n' ' ')
    echo "fuzz_$target: passed ($seconds s) $summary"
  else
    failed=1
    echo "fuzz_$target: FAILED; log $build/fuzz_$target.log, input in $build/artifacts/$target/"
    grep -E 'ERROR|runtime error|fuzz check failed|SUMMARY' "$build/fuzz_$target.log" | head -n 20
  fi
done
exit "$failed"
