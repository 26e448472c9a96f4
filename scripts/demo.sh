#!/usr/bin/env bash
# The main job: builds the library and the tool, optimised.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "built: $PWD/build/release/module/libdriftel.so"
