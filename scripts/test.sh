#!/usr/bin/env bash
# Builds every configuration and runs every test. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

step() { printf '\n==== %s ====\n' "$*"; }

step "win32: driftel.dll"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
dll="$PWD/build/win32/module/driftel.dll"

step "native: build and test"
cmake --preset native -DDRIFTEL_WIN32_DLL="$dll" >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

step "i386: build and test under qemu"
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$jobs"
ctest --preset i386 -j "$jobs"

step "all tests passed"
