#!/usr/bin/env bash
# Builds every configuration and runs every test. Exits non-zero on the first failure; either way
# it ends with a table of each step's wall time (on a failure, of the steps that ran).
#
#   bash scripts/test.sh           # everything, as CI runs it
#   bash scripts/test.sh --quick   # the inner loop: format, the native build and its tests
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

# The step table: one line per step, the open step marked when the run stops inside it.
step_names=()
step_seconds=()
step_open=""
step_start=0
close_step() {
  if [[ -n $step_open ]]; then
    step_names+=("$step_open")
    step_seconds+=($((SECONDS - step_start)))
    step_open=""
  fi
}
# step NAME DESCRIPTION: ends the step before and starts this one.
step() {
  close_step
  step_open=$1
  step_start=$SECONDS
  printf '\n==== %s: %s ====\n' "$1" "$2"
}
print_step_times() {
  local failed=$step_open i mark
  close_step
  printf '\n==== wall time per step ====\n'
  for i in "${!step_names[@]}"; do
    mark=""
    if [[ -n $failed ]] && ((i == ${#step_names[@]} - 1)); then mark="   stopped here"; fi
    printf '%-10s %3d:%02d%s\n' "${step_names[$i]}" $((step_seconds[i] / 60)) \
      $((step_seconds[i] % 60)) "$mark"
  done
  printf '%-10s %3d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60))
}

# Whatever this run leaves behind ends with it: Wine processes (a hung probe's included) and the
# scratch folder.
scratch=""
wine_started=0
wine_tests=""
finish() {
  local status=$?
  if [[ -n $wine_tests ]]; then kill "$wine_tests" 2>/dev/null || true; fi
  if ((wine_started)); then bash scripts/wine-session.sh stop test.sh || true; fi
  if [[ -n $scratch ]]; then rm -rf "$scratch"; fi
  print_step_times
  exit "$status"
}
trap finish EXIT

step deps "the Debian packages the build and the tests need"
bash scripts/install-deps.sh

step format "every C and C++ file as .clang-format says"
bash scripts/check-format.sh

if ((quick)); then
  step native "build and test (with the cross and Win32 tests of whatever builds are already here)"
  native_options=()
  if [[ -f build/win32/module/driftel.dll ]]; then
    native_options+=(-DDRIFTEL_WIN32_DLL="$PWD/build/win32/module/driftel.dll")
  fi
  bash scripts/configure.sh native "${native_options[@]}"
  cmake --build --preset native -j "$jobs"
  ctest --preset native -j "$test_jobs"
  close_step
  printf '\n==== quick tests passed (the full run: bash scripts/test.sh) ====\n'
  exit 0
fi
mkdir -p build
# Under the build folder, which the Wine session's virtual machine shares: the example's DLL is
# validated from there.
scratch=$(mktemp -d "$PWD/build/test-scratch.XXXXXX")

# One Wine session for every Wine run of this test run: directly where this machine runs 32-bit
# code, else in a virtual machine, which makes the prefix the first time (minutes under
# emulation) while the configurations below build. The release's second build, in a copy of the
# tree, uses the same session and prefix.
step wine-start "one Wine session for the whole run, by the route that works here"
echo "route: $(bash scripts/wine-session.sh route)"
export DRIFTEL_WINE_HOME="$PWD/build"
# One processor for the machine: the steps beside it keep the other, and their timings.
export DRIFTEL_VM_CPUS=1
bash scripts/wine-session.sh start test.sh >build/wine-session.log 2>&1 &
wine_start=$!
wine_started=1

step win32 "driftel.dll, driftel-probe.exe and the fixture DLLs"
bash scripts/configure.sh win32
cmake --build --preset win32 -j "$jobs"
dll="$PWD/build/win32/module/driftel.dll"

step i386 "build and test under qemu (the native tools then use its probe)"
bash scripts/configure.sh i386
cmake --build --preset i386 -j "$jobs"
ctest --preset i386 -j "$test_jobs"

step native "build and test"
bash scripts/configure.sh native -DDRIFTEL_WIN32_DLL="$dll"
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$test_jobs" -LE wine

# The Wine tests run in the session, alongside the steps below (under emulation they are mostly
# the virtual machine's work); their output and time come at the end.
if ! wait "$wine_start"; then
  cat build/wine-session.log
  exit 1
fi
cat build/wine-session.log
wine_began=$SECONDS
ctest --preset native -j 3 -L wine >build/wine-tests.log 2>&1 &
wine_tests=$!

step sweep "the validate sweep: Driftel and the plain-C module, ten seeds each"
bash scripts/validate-sweep.sh build/native 1 10

step tidy "clang-tidy over sdk/, module/, host/, validator/ and probe/"
bash scripts/check-tidy.sh build/native

step release "the optimised build the demo and the benchmarks use"
bash scripts/configure.sh release
cmake --build --preset release -j "$jobs"

step asan "the native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/configure.sh asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$test_jobs"

step tsan "the native suite, threaded tests included, under ThreadSanitizer"
bash scripts/configure.sh tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$test_jobs"

step valgrind "instance lives and library loads, no leak and no invalid access"
memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --suppressions=tests/robustness/valgrind.supp)
# Each run keeps one core busy: the two side by side, each one's output kept apart.
"${memcheck[@]}" build/native/tests/robustness/driftel_lifecycle_check \
  build/native/module/libdriftel.so 20 >"$scratch/memcheck-lifecycle.log" 2>&1 &
lifecycle_pid=$!
memcheck_status=0
"${memcheck[@]}" build/native/tests/robustness/robustness_tests --gtest_brief=1 \
  --gtest_filter='Lifecycle*:PinCounts*' >"$scratch/memcheck-robustness.log" 2>&1 ||
  memcheck_status=$?
wait "$lifecycle_pid" || memcheck_status=$?
cat "$scratch/memcheck-lifecycle.log" "$scratch/memcheck-robustness.log"
if ((memcheck_status != 0)); then
  echo "valgrind: memcheck found errors (above)" >&2
  exit 1
fi

step fuzz "each libFuzzer target for 30 s"
bash scripts/fuzz.sh 30

step wine "the Wine tests (run alongside since the native step)"
wine_status=0
wait "$wine_tests" || wine_status=$?
wine_tests=""
cat build/wine-tests.log
echo "the Wine tests took $((SECONDS - wine_began)) s alongside the other steps"
if ((wine_status != 0)); then exit "$wine_status"; fi

step package "the release package built twice, in two folders, byte for byte the same"
# Both builds date the package by this commit; the second runs later, from a copy of the tree.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
version=$(cmake -P cmake/DriftelVersion.cmake)
package=dist/driftel-$version-win32.zip
bash scripts/release.sh
mkdir "$scratch/copy"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$scratch/copy"
(cd "$scratch/copy" && bash scripts/release.sh >"$scratch/second-release.log" 2>&1) ||
  {
    cat "$scratch/second-release.log"
    exit 1
  }
same=1
for file in build/release-win32/module/driftel.dll "$package"; do
  first=$(sha256sum "$file" | cut -d " " -f 1)
  second=$(sha256sum "$scratch/copy/$file" | cut -d " " -f 1)
  echo "$file: $first (here), $second (copy)"
  [[ $first == "$second" ]] || same=0
done
if ((same == 0)); then
  echo "the two release builds differ" >&2
  exit 1
fi

step frame "installed, and the example module built on it for x86-64, i386 and Win32"
declare -A toolchains=([native]="" [i386]=cmake/toolchains/i386.cmake [win32]=cmake/toolchains/mingw-i686.cmake)
declare -A example_files=([native]=libgain.so [i386]=libgain.so [win32]=gain.dll)
example_skips=()
for target in native i386 win32; do
  cmake --install "build/$target" --component frame --prefix "$scratch/frame-$target" >/dev/null
  cmake -S examples/gain -B "$scratch/gain-$target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$scratch/frame-$target" \
    ${toolchains[$target]:+--toolchain "$PWD/${toolchains[$target]}"} >/dev/null
  cmake --build "$scratch/gain-$target" -j "$jobs"
  status=0
  bash scripts/module-check.sh build/native/tools/driftel validate \
    "$scratch/gain-$target/${example_files[$target]}" || status=$?
  if ((status == 77)); then
    example_skips+=("$target")
  elif ((status != 0)); then
    exit "$status"
  fi
done
if ((${#example_skips[@]} > 0)); then
  echo "example module built for every target; driftel validate skipped for: ${example_skips[*]}"
fi

close_step
printf '\n==== all tests passed ====\n'
