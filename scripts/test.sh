#!/usr/bin/env bash
# Builds every configuration and runs every test. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

step() { printf '\n==== %s ====\n' "$*"; }

step "format: every C and C++ file as .clang-format says"
bash scripts/check-format.sh

step "win32: driftel.dll, driftel-probe.exe and the fixture DLLs"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
dll="$PWD/build/win32/module/driftel.dll"

step "wine: the private prefix the Win32 probe runs in (made once; skipped where Wine cannot run)"
bash scripts/wine-prefix.sh
# Whatever Wine processes the tests leave, a hung probe's included, end with this run.
if bash scripts/wine-check.sh >/dev/null; then
  trap 'WINEPREFIX="$PWD/build/wine-prefix" wineserver -k >/dev/null 2>&1 || true' EXIT
fi

step "i386: build and test under qemu (the native tools then use its probe)"
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$jobs"
ctest --preset i386 -j "$jobs"

step "native: build and test"
cmake --preset native -DDRIFTEL_WIN32_DLL="$dll" >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

step "tidy: clang-tidy over sdk/, module/, host/, validator/ and probe/"
bash scripts/check-tidy.sh build/native

step "release: the optimised build the demo and the benchmarks use"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

step "asan: the native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "tsan: the native suite, threaded tests included, under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

step "valgrind: instance lives and library loads, no leak and no invalid access"
memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --suppressions=tests/robustness/valgrind.supp)
"${memcheck[@]}" build/native/tests/robustness/driftel_lifecycle_check \
  build/native/module/libdriftel.so 20
"${memcheck[@]}" build/native/tests/robustness/robustness_tests --gtest_brief=1 \
  --gtest_filter='Lifecycle*:PinCounts*'

step "fuzz: each libFuzzer target for 30 s"
bash scripts/fuzz.sh 30

step "all tests passed"
