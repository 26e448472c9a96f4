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

step "wine: one Wine session for every Wine test of this run, started now, used from the native step on"
# Directly where this machine runs 32-bit code, else in a virtual machine; it makes the prefix the
# first time (minutes under emulation) while the other configurations build.
echo "route: $(bash scripts/wine-session.sh route)"
bash scripts/wine-session.sh start test.sh >build/wine-session.log 2>&1 &
wine_start=$!
# Under the build folder, which the virtual machine shares: the example's DLL is validated there.
scratch=$(mktemp -d "$PWD/build/test-scratch.XXXXXX")
# The release's second build, in a copy of the tree, uses this session and its prefix.
export DRIFTEL_WINE_HOME="$PWD/build"
# Whatever Wine processes the tests leave, a hung probe's included, end with this run.
trap 'bash scripts/wine-session.sh stop test.sh; rm -rf "$scratch"' EXIT

step "i386: build and test under qemu (the native tools then use its probe)"
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$jobs"
ctest --preset i386 -j "$jobs"

step "native: build and test"
cmake --preset native -DDRIFTEL_WIN32_DLL="$dll" >/dev/null
cmake --build --preset native -j "$jobs"
if ! wait "$wine_start"; then
  cat build/wine-session.log
  exit 1
fi
cat build/wine-session.log
ctest --preset native -j "$jobs"
# A bounded part of the seed sweep: Driftel and the plain-C module, ten seeds each.
bash scripts/validate-sweep.sh build/native 1 10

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

step "release: the package built twice, in two folders, byte for byte the same"
# Both builds date the package by this commit; the second runs later, from a copy of the tree.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
version=$(cmake -P cmake/DriftelVersion.cmake)
package=dist/driftel-$version-win32.zip
bash scripts/release.sh
mkdir "$scratch/copy"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$scratch/copy"
(cd "$scratch/copy" && bash scripts/release.sh >"$scratch/second-release.log" 2>&1) ||
  { cat "$scratch/second-release.log"; exit 1; }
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

step "frame: installed, and the example module built on it for x86-64, i386 and Win32"
declare -A toolchains=([native]="" [i386]=cmake/toolchains/i386.cmake [win32]=cmake/toolchains/mingw-i686.cmake)
declare -A example_files=([native]=libgain.so [i386]=libgain.so [win32]=gain.dll)
example_skips=()
for target in native i386 win32; do
  cmake --install "build/$target" --component frame --prefix "$scratch/frame-$target" >/dev/null
  cmake -S examples/gain -B "$scratch/gain-$target" -DCMAKE_BUILD_TYPE=Release \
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

step "all tests passed"
