#!/usr/bin/env bash
# Makes the private Wine prefix build/wine-prefix that driftel runs the Win32 probe in, once:
# no .NET or HTML runtime installers, no crash dialog, no debug output. Does nothing when the
# prefix exists, and only says why where Wine cannot run (a machine that runs no 32-bit code).
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$PWD/build/wine-prefix"
if ! reason=$(bash scripts/wine-check.sh); then
  echo "wine-prefix: not made: $reason"
  exit 0
fi
if [[ -f "$prefix/system.reg" ]]; then
  exit 0
fi
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
# Every Wine process this script starts ends with it, a hung one too.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "wine-prefix: making $prefix (once)"
timeout 300 wineboot --init >/dev/null 2>&1
# A crash is the probe's to report: no dialog, no debugger started for it.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
timeout 60 wineserver -w
echo "wine-prefix: ready"
