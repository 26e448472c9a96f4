#!/usr/bin/env bash
# Makes the private Wine prefix build/wine-prefix (or DRIFTEL_WINEPREFIX) that driftel runs the
# Win32 probe in, once:
# no .NET or HTML runtime installers, no crash dialog, no debug output. Does nothing when the
# prefix exists, and only says why where Wine cannot run here (scripts/wine-session.sh then makes
# it inside its virtual machine). Under emulation it takes minutes: it is never made inside a
# check's deadline.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${DRIFTEL_WINEPREFIX:-$PWD/build/wine-prefix}
if ! reason=$(bash scripts/wine-check.sh); then
  echo "wine-prefix: not made: $reason"
  exit 0
fi
# A prefix counts as made only with the mark written after its registry was saved: one cut off
# half-way (its registry files empty) is made again.
if [[ -f $prefix/.driftel-made ]]; then
  exit 0
fi
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
# Every Wine process this script starts ends with it, a hung one too.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "wine-prefix: making $prefix (once)"
timeout 1500 wineboot --init >/dev/null 2>&1
# A crash is the probe's to report: no dialog, no debugger started for it.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
timeout 900 wineserver -w
[[ -s $prefix/system.reg && -s $prefix/user.reg ]] || { echo "wine-prefix: the registry was not saved" >&2; exit 1; }
sync
: >"$prefix/.driftel-made"
echo "wine-prefix: ready"
