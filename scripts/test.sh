#!/usr/bin/env bash
# Builds every configuration and runs every test. Exits non-zero when a step fails; either way it
# ends with a table of the steps: when each started, how long it took, how it ended.
#
#   bash scripts/test.sh           # everything, as CI runs it
#   bash scripts/test.sh --quick   # the inner loop: format, the native build and its tests
#
# The full run is three lanes side by side, each a sequence of steps; a step that needs another
# lane's step waits for it:
#   build  the configurations one after another, then clang-tidy and the fuzz targets; at a
#          lower priority, so it fills the time the other lanes leave and never delays a test
#          whose verdict rests on time;
#   tests  each configuration's tests once it is built, the sweep, valgrind, the release package
#          and the installed frame;
#   wine   the Wine session (the prefix is made while the first builds run), then each
#          configuration's Wine tests, which under emulation are mostly the virtual machine's
#          work.
# Each step's output goes to build/test-logs/STEP.log; a failed step's log is printed whole.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *)
    echo "usage: scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
# Tests that mostly wait on a child process (a probe, qemu, a deadline) leave the cores idle, so
# ctest runs more of them than there are cores; the few whose verdict rests on a time run alone
# (RUN_SERIAL, through driftel_set_test_properties in tests/).
test_jobs=$((2 * jobs))

if ((quick)); then
  bash scripts/install-deps.sh
  bash scripts/check-format.sh
  native_options=()
  if [[ -f build/win32/module/driftel.dll ]]; then
    native_options+=(-DDRIFTEL_WIN32_DLL="$PWD/build/win32/module/driftel.dll")
  fi
  bash scripts/configure.sh native "${native_options[@]}"
  cmake --build --preset native -j "$jobs"
  ctest --preset native -j "$test_jobs"
  printf '\n==== quick tests passed (the full run: bash scripts/test.sh) ====\n'
  exit 0
fi

mkdir -p build
logs=$PWD/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
# Under the build folder, which the Wine session's virtual machine shares: the example's DLL is
# validated from there.
scratch=$(mktemp -d "$PWD/build/test-scratch.XXXXXX")
started=$(date +%s)

now() { echo $(($(date +%s) - started)); }
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# step NAME COMMAND...: runs the command with its output in NAME.log and its end in NAME.result
# ("status start end"). A passed step shows its last lines, a failed one its whole log.
step() {
  local name=$1 begin status=0
  shift
  begin=$(now)
  echo "$begin" >"$logs/$name.start"
  printf '[%s] %s: started\n' "$(clock "$begin")" "$name"
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status $begin $(now)" >"$logs/$name.result"
  if ((status == 0)); then
    printf '[%s] %s: passed in %s\n' "$(clock "$(now)")" "$name" "$(clock $(($(now) - begin)))"
    grep -E 'tests passed|tests failed|clang-tidy:|clang-format:|the two|took|^release:' \
      "$logs/$name.log" | sed 's/^/    /' || true
  else
    printf '[%s] %s: FAILED (exit status %d); its output:\n' "$(clock "$(now)")" "$name" "$status"
    sed 's/^/    /' "$logs/$name.log"
    return "$status"
  fi
}

# needs STEP...: waits until each step has ended; stops this lane when one of them failed.
needs() {
  local name result
  for name in "$@"; do
    until [[ -f $logs/$name.result ]]; do sleep 2; done
    read -r result _ <"$logs/$name.result"
    if ((result != 0)); then
      echo "(a lane stops: $name failed)"
      exit 1
    fi
  done
}

# Every ctest process reads the test lists that discovery wrote; listing them once, right after
# the build, writes them before the lanes run two ctest processes on one build folder.
build_preset() {
  local preset=$1
  shift
  bash scripts/configure.sh "$preset" "$@"
  nice -n 10 cmake --build --preset "$preset" -j "$jobs"
  if [[ -f build/$preset/CTestTestfile.cmake ]]; then
    ctest --preset "$preset" -N >/dev/null
  fi
}
# The configurations only this command builds compile several sources to a unit (half the
# processor time); the native build, which developers use and clang-tidy reads, file by file.
unity=-DDRIFTEL_UNITY_BUILD=ON
dll="$PWD/build/win32/module/driftel.dll"

lane_build() {
  step win32-build build_preset win32 "$unity"
  step native-build build_preset native -DDRIFTEL_WIN32_DLL="$dll"
  step i386-build build_preset i386 "$unity"
  step asan-build build_preset asan "$unity"
  step tsan-build build_preset tsan "$unity"
  step release-build build_preset release
  step tidy nice -n 10 bash scripts/check-tidy.sh build/native
  step fuzz nice -n 10 bash scripts/fuzz.sh 30
}

memcheck() {
  local memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=all --suppressions=tests/robustness/valgrind.supp)
  local lifecycle_pid status=0
  # Each run keeps one core busy: the two side by side, each one's output kept apart.
  "${memcheck[@]}" build/native/tests/robustness/driftel_lifecycle_check \
    build/native/module/libdriftel.so 20 >"$scratch/memcheck-lifecycle.log" 2>&1 &
  lifecycle_pid=$!
  "${memcheck[@]}" build/native/tests/robustness/robustness_tests --gtest_brief=1 \
    --gtest_filter='Lifecycle*:PinCounts*' >"$scratch/memcheck-robustness.log" 2>&1 ||
    status=$?
  wait "$lifecycle_pid" || status=$?
  cat "$scratch/memcheck-lifecycle.log" "$scratch/memcheck-robustness.log"
  if ((status != 0)); then
    echo "valgrind: memcheck found errors (above)" >&2
    return 1
  fi
  echo "valgrind: no leak and no invalid access"
}

# The release package built twice, in two folders, byte for byte the same. The first build is
# checked in full (under Wine too); the second, from a copy of the tree, is compared with it.
package() {
  local package first second same=1 file
  # Both builds date the package by this commit.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
  package=dist/driftel-$(cmake -P cmake/DriftelVersion.cmake)-win32.zip
  bash scripts/release.sh
  mkdir "$scratch/copy"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$scratch/copy"
  (cd "$scratch/copy" && bash scripts/release.sh --reproduce)
  for file in build/release-win32/module/driftel.dll "$package"; do
    first=$(sha256sum "$file" | cut -d " " -f 1)
    second=$(sha256sum "$scratch/copy/$file" | cut -d " " -f 1)
    echo "$file: $first (here), $second (copy)"
    [[ $first == "$second" ]] || same=0
  done
  if ((same == 0)); then
    echo "the two release builds differ" >&2
    return 1
  fi
  echo "the two release builds are the same, byte for byte"
}

# The frame installed, and the example module built on it for x86-64, i386 and Win32.
frame() {
  local target status skips=()
  declare -A toolchains=([native]="" [i386]=cmake/toolchains/i386.cmake
    [win32]=cmake/toolchains/mingw-i686.cmake)
  declare -A files=([native]=libgain.so [i386]=libgain.so [win32]=gain.dll)
  for target in native i386 win32; do
    cmake --install "build/$target" --component frame --prefix "$scratch/frame-$target" >/dev/null
    cmake -S examples/gain -B "$scratch/gain-$target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$scratch/frame-$target" \
      ${toolchains[$target]:+--toolchain "$PWD/${toolchains[$target]}"} >/dev/null
    cmake --build "$scratch/gain-$target" -j "$jobs"
    status=0
    bash scripts/module-check.sh build/native/tools/driftel validate \
      "$scratch/gain-$target/${files[$target]}" || status=$?
    if ((status == 77)); then
      skips+=("$target")
    elif ((status != 0)); then
      return "$status"
    fi
  done
  if ((${#skips[@]} > 0)); then
    echo "example module built for every target; driftel validate skipped for: ${skips[*]}"
  fi
}

# The native suite starts before the i386 build exists, without the tests that run that build
# (label i386); they run once it does, and the sanitizer suites, built after it, run them too.
lane_tests() {
  needs native-build
  step native-tests ctest --preset native -j "$test_jobs" -LE 'wine|i386'
  step sweep bash scripts/validate-sweep.sh build/native 1 10
  step valgrind memcheck
  needs i386-build
  step i386-tests ctest --preset i386 -j "$test_jobs"
  step native-cross ctest --preset native -j "$test_jobs" -L i386
  needs asan-build
  step asan-tests ctest --preset asan -j "$test_jobs" -LE wine
  needs tsan-build
  step tsan-tests ctest --preset tsan -j "$test_jobs" -LE wine
  needs release-build wine-start
  step package package
  step frame frame
}

# One Wine session for every Wine run of this test run: directly where this machine runs 32-bit
# code, else in a virtual machine (one processor: the lanes beside it keep the other), which
# makes the prefix the first time while the configurations build. The release's checks and the
# example's use the same session.
export DRIFTEL_WINE_HOME="$PWD/build"
export DRIFTEL_VM_CPUS=1
wine_started=0
lane_wine() {
  echo "route: $(bash scripts/wine-session.sh route)"
  step wine-start bash scripts/wine-session.sh start test.sh
  needs native-build
  step native-wine ctest --preset native -j 3 -L wine
  needs asan-build
  step asan-wine ctest --preset asan -j 3 -L wine
  needs tsan-build
  step tsan-wine ctest --preset tsan -j 3 -L wine
}

# The table of every step that started, in the order they started.
print_table() {
  local file name result begin end state
  printf '\n==== the steps: start, wall time, result ====\n'
  for file in "$logs"/*.start; do
    [[ -e $file ]] || continue
    name=$(basename "$file" .start)
    begin=$(<"$file")
    if [[ -f $logs/$name.result ]]; then
      read -r result _ end <"$logs/$name.result"
      state=passed
      ((result == 0)) || state="FAILED"
    else
      end=$(now)
      state="stopped"
    fi
    printf '%6s %s %6s  %s\n' "$(clock "$begin")" "$(printf '%-14s' "$name")" \
      "$(clock $((end - begin)))" "$state"
  done | sort -t: -k1,1n -k2,2n
  printf '%-21s %6s\n' "total" "$(clock "$(now)")"
}

lanes=()
finish() {
  local status=$?
  local pid
  for pid in "${lanes[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  if ((wine_started)); then bash scripts/wine-session.sh stop test.sh >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
  print_table
  exit "$status"
}
trap finish EXIT

step deps bash scripts/install-deps.sh
step format bash scripts/check-format.sh

# Each lane in a process group of its own, so that a failure can end the others whole.
set -m
wine_started=1
lane_wine &
lanes+=($!)
lane_build &
lanes+=($!)
lane_tests &
lanes+=($!)
set +m

status=0
for _ in "${lanes[@]}"; do
  if ! wait -n; then
    status=1
    break
  fi
done
if ((status != 0)); then
  printf '\n==== a step failed (above); the other lanes were stopped ====\n'
  exit 1
fi
printf '\n==== all tests passed ====\n'
