#!/usr/bin/env bash
# Exits 0 when Wine runs 32-bit Windows programs on this machine and the Wine tests are to run;
# otherwise prints why in one line and exits 1 (Wine cannot run here) or 2 (it can, but the Wine
# tests were not asked for). Tests that need Wine ask this once per run, and are skipped with its
# reason.
#
# The Wine tests are opt-in (DRIFTEL_WINE_TESTS=1) until they have passed once on a machine that
# runs 32-bit code: until then, they are code no machine of ours has run, and a skip that says so
# is more honest than a verdict.
set -uo pipefail
if ! command -v wine >/dev/null 2>&1; then
  echo "Wine is not installed (bash scripts/install-deps.sh installs wine and wine32:i386)"
  exit 1
fi
# Wine's 32-bit loader is an i386 program: where the kernel runs no 32-bit code, it cannot start.
if ! output=$(WINEDEBUG=-all timeout 60 wine --version 2>&1); then
  if grep -q 'Exec format error' <<<"$output"; then
    echo "Wine cannot run here: this machine runs no 32-bit code (Exec format error)"
  else
    echo "Wine cannot run here: 'wine --version' failed: $(head -n 1 <<<"$output")"
  fi
  exit 1
fi
if [[ ${DRIFTEL_WINE_TESTS:-} != 1 ]]; then
  echo "Wine runs here, but the Wine tests are opt-in until they have passed on a machine that" \
    "runs 32-bit code: DRIFTEL_WINE_TESTS=1 runs them"
  exit 2
fi
exit 0
