#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, the probe and the tool optimised and
# renders the demo: Driftel at its default texts (Min 0, Max 1, Freq 0.1, Rise 0.1) for 20 s at
# 44100 Hz. Nothing of the other targets (Wine, mingw-w64, the emulators) is needed for it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
bash scripts/configure.sh release
cmake --build --preset release -j "$(nproc)" --target driftel driftel_probe driftel_tool
mkdir -p out
build/release/tools/driftel render build/release/module/libdriftel.so \
  --rate 44100 --seconds 20 --wav out/driftel.wav --png out/driftel.png --overlay Min --overlay Max
