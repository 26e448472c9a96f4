#!/usr/bin/env bash
# Runs clang-tidy over sdk/, module/, protocol/, host/, validator/ and probe/ with a build's compile database. Fails on any finding.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/native}
if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "check-tidy: no compile database in $build_dir (configure it first)" >&2
  exit 2
fi
# The Windows pieces (*Windows.cpp) are built only by the win32 preset, and a Linux compile
# database has no entry for them.
mapfile -t sources < <(git ls-files 'sdk/*.cpp' 'module/*.cpp' 'protocol/*.cpp' 'host/*.cpp' 'validator/*.cpp' \
  'probe/*.cpp' | grep -v 'Windows\.cpp$')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet >"$log" 2>&1
status=$?
# clang-tidy counts the suppressed warnings of system headers; show only real findings.
grep -v -E '^[0-9]+ warnings? generated\.$' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files clean"
