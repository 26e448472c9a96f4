#!/usr/bin/env bash
# Fails, naming the files, when a C or C++ file is not formatted with the root .clang-format.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
# One clang-format per file, as many side by side as there are cores; each names its file when
# the file is not formatted.
# shellcheck disable=SC2016 # the inner script expands its own variables
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 8 sh -c \
    'for file; do clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"; done' sh |
  sort)
if ((${#unformatted[@]} > 0)); then
  echo "not formatted (run clang-format -i on them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "clang-format: ${#files[@]} files formatted"
