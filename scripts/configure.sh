#!/usr/bin/env bash
# Configures a build folder from a preset, quietly:
#
#   bash scripts/configure.sh PRESET [CMAKE_OPTION...]    # into build/PRESET, or the -B DIR given
#
# The presets use Ninja. A folder configured before with another generator (Make, as the presets
# once did) cannot switch in place, so its CMake cache is dropped first and the folder configured
# afresh; its other files are left where they are.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
build=build/$preset
previous=""
for option in "${@:2}"; do
  if [[ $previous == -B ]]; then build=$option; fi
  previous=$option
done
cache=$build/CMakeCache.txt
if [[ -f $cache ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  echo "configure: $build was made by another generator; configuring it afresh"
  rm -rf "$cache" "$build/CMakeFiles"
fi
cmake --preset "$@" >/dev/null
