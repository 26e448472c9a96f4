#!/usr/bin/env bash
# Exits 0 when Wine runs 32-bit Windows programs directly on this machine; otherwise prints why in
# one line and exits 1. Where it cannot, scripts/wine-session.sh runs Wine in a virtual machine.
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
exit 0
