#!/usr/bin/env bash
# Builds every configuration and runs every test. Exits non-zero when a step fails; either way it
# ends with a table of the steps: when each started, how long it took, how it ended.
#
#   bash scripts/test.sh           # everything, as CI runs it
#   bash scripts/test.sh --quick   # the inner loop: format, the native build and its tests
#
# The full run is three lanes side by side, each a sequence of steps; a step that needs another
# lane's step waits for it:
#   build  the configurations one after another, at a lower priority, so it fills the time the
#          other lanes leave and never delays a test whose verdict rests on time;
#   tests  the win32 build first, then each configuration's tests once it is built, the sweep,
#          valgrind, the release package and the installed frame;
#   wine   the packages the builds do not need (installed while the first builds run), the
#          format check, the Wine session (the prefix is made while the builds run), the Wine
#          tier, which under emulation is mostly the virtual machine's work, then clang-tidy and
#          the fuzz targets.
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
source scripts/steps.sh
steps_begin "$logs"
# Under the build folder, which the Wine session's virtual machine shares: the example's DLL is
# validated from there.
scratch=$(mktemp -d "$PWD/build/test-scratch.XXXXXX")
# Each step runs in a shell of its own (scripts/steps.sh): what its functions read is exported.
export jobs test_jobs scratch

# A build runs more compiles than there are cores: the unity units are few and long, and a build
# waiting on its last unit or a link would leave a core idle that the next compile can take.
export build_jobs=$((jobs + 2))

# Every ctest process reads the test lists that discovery wrote; listing them once, right after
# the build, writes them before the lanes run two ctest processes on one build folder.
build_preset() {
  local preset=$1
  shift
  bash scripts/configure.sh "$preset" "$@"
  nice -n 10 cmake --build --preset "$preset" -j "$build_jobs"
  if [[ -f build/$preset/CTestTestfile.cmake ]]; then
    ctest --preset "$preset" -N >/dev/null
  fi
}
# This command's builds compile several sources to a unit (half the processor time); the shipped
# module and frame are built file by file whatever it says. clang-tidy reads the native
# configuration's compile commands, file by file, so a source that misses an include of its own
# still shows there.
export unity=-DDRIFTEL_UNITY_BUILD=ON
export dll="$PWD/build/win32/module/driftel.dll"

relay_build() {
  bash scripts/configure.sh native
  cmake --build --preset native -j "$jobs" --target driftel_relay
}

# Valgrind runs on native Debug programs (the sanitizer builds cannot run under it), built by
# units in a folder of their own (the native folder stays file by file for clang-tidy): the
# programs it needs, not the whole configuration.
memcheck_build() {
  bash scripts/configure.sh native -B build/memcheck "$unity"
  nice -n 10 cmake --build build/memcheck -j "$build_jobs" \
    --target driftel driftel_lifecycle_check robustness_tests
}

# Each subject is tested once, in the configuration that can find its faults:
#   asan     the x86-64 suite (AddressSanitizer and UndefinedBehaviorSanitizer), the seed sweep,
#            the tests that
#            run the i386 build from x86-64 (label i386) and the Wine tier (label wine): the DLL
#            is one mingw build whichever x86-64 configuration drives it;
#   tsan     every test whose subject it instruments, not those three labels nor the scripts;
#   i386     its own suite under qemu-i386-static;
#   release  the package and the example module, validated by the tool as users run it;
#   native   valgrind's programs and clang-tidy's compile commands.
# The asan configuration checks the DLL's exports as it is configured, so it is built once the
# win32 build (in the tests lane, idle until then) has made the DLL; i386 is built meanwhile.
# tsan comes before release: its suite is the longest, and only the package and the frame, the
# last steps, need the release build.
lane_build() {
  step i386-build build_preset i386 "$unity"
  needs win32-build
  step asan-build build_preset asan "$unity" -DDRIFTEL_WIN32_DLL="$dll"
  step tsan-build build_preset tsan "$unity"
  step release-build build_preset release "$unity"
  step memcheck-build memcheck_build
}

memcheck() {
  local memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=all --suppressions=tests/robustness/valgrind.supp)
  local lifecycle_pid status=0
  # Each run keeps one core busy: the two side by side, each one's output kept apart.
  "${memcheck[@]}" build/memcheck/tests/robustness/driftel_lifecycle_check \
    build/memcheck/module/libdriftel.so 20 >"$scratch/memcheck-lifecycle.log" 2>&1 &
  lifecycle_pid=$!
  "${memcheck[@]}" build/memcheck/tests/robustness/robustness_tests --gtest_brief=1 \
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
# checked in full (under Wine, or through the Wine tier when its DLL is the same file); the
# second, from a copy of the tree, is compared with it.
package() {
  local package first second same=1 file
  # Both builds date the package by this commit.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
  package=dist/driftel-$(cmake -P cmake/DriftelVersion.cmake)-win32.zip
  # The Wine tier has validated the win32 configuration's DLL and rendered the golden file with
  # it: the release's checks under Wine are not run again on the same bytes.
  DRIFTEL_RELEASE_CHECKED_DLL=$dll bash scripts/release.sh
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
  declare -A builds=([native]=release [i386]=i386 [win32]=win32)
  declare -A toolchains=([native]="" [i386]=cmake/toolchains/i386.cmake
    [win32]=cmake/toolchains/mingw-i686.cmake)
  declare -A files=([native]=libgain.so [i386]=libgain.so [win32]=gain.dll)
  for target in native i386 win32; do
    cmake --install "build/${builds[$target]}" --component frame \
      --prefix "$scratch/frame-$target" >/dev/null
    cmake -S examples/gain -B "$scratch/gain-$target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$scratch/frame-$target" \
      ${toolchains[$target]:+--toolchain "$PWD/${toolchains[$target]}"} >/dev/null
    cmake --build "$scratch/gain-$target" -j "$jobs"
    status=0
    bash scripts/module-check.sh build/release/tools/driftel validate \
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

lane_tests() {
  step win32-build build_preset win32 "$unity"
  needs i386-build
  step i386-tests ctest --preset i386 -j "$test_jobs" --no-tests=error
  needs asan-build deps-tests
  step asan-tests ctest --preset asan -j "$test_jobs" --no-tests=error -LE 'wine|i386'
  step sweep bash scripts/validate-sweep.sh build/asan 1 10
  step asan-cross ctest --preset asan -j "$test_jobs" --no-tests=error -L i386
  needs tsan-build
  step tsan-tests ctest --preset tsan -j "$test_jobs" --no-tests=error -LE 'wine|i386|script|browser'
  needs memcheck-build
  step valgrind memcheck
  needs release-build wine-start asan-wine
  step package package
  step frame frame
}

# One Wine session for every Wine run of this test run: directly where this machine runs 32-bit
# code, else in a virtual machine (one processor: the lanes beside it keep the other), which
# makes the user's prefix the first time while the configurations build. The Wine tier, the
# release's checks and the example's use the same session; driftel's probes reach the machine
# through the relay, built (in seconds) before the session starts, so the machine never meets
# a relay still being written.
export DRIFTEL_VM_CPUS=1
export DRIFTEL_RELAY="$PWD/build/native/launch/driftel-relay"
wine_started=0
lane_wine() {
  step deps-tests bash scripts/install-deps.sh
  step format bash scripts/check-format.sh
  echo "route: $(bash scripts/wine-session.sh route)"
  step wine-start bash scripts/wine-session.sh start test.sh
  needs asan-build
  step asan-wine ctest --preset asan -j 3 --no-tests=error -L wine
  # clang-tidy reads the native configuration's compile commands, written when the relay was
  # built; the fuzz targets are a configuration of their own.
  step tidy nice -n 10 bash scripts/check-tidy.sh build/native
  step fuzz nice -n 10 bash scripts/fuzz.sh 30
}

lanes=()
finish() {
  local status=$?
  local pid
  for pid in "${lanes[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  if ((wine_started)); then bash scripts/wine-session.sh stop test.sh >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
  steps_table
  exit "$status"
}
trap finish EXIT
# Ctrl-C, a kill or a closed terminal end the run through finish too: the lanes, the Wine session
# and its virtual machine end with it.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The builds start with what they need; the rest (Wine, the browser, valgrind, the virtual
# machine, clang's tools) is installed beside them, first thing in the Wine lane.
step deps bash scripts/install-deps.sh --build
step relay-build relay_build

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
