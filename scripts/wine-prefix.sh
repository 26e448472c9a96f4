#!/usr/bin/env bash
# Makes the private Wine prefix that driftel runs the Win32 probe in, once per user:
# ${XDG_CACHE_HOME:-~/.cache}/driftel/wine-prefix (DRIFTEL_CACHE replaces the folder), with no .NET
# or HTML runtime installers, no crash dialog and no debug output. Under emulation it takes
# minutes: it is never made inside a check's deadline.
#
# A prefix counts as the project's only by its mark: .driftel-made once it is whole,
# .driftel-making while it is made. Only a folder of the project's that was cut off half-way is
# removed and made again; any other folder is never touched. A prefix the user names with
# DRIFTEL_WINEPREFIX is used as it is when Wine has made it (its system.reg), made when the folder
# is missing or empty, and otherwise refused with a message.
#
# It says what it does: each step, the log's path (Wine's own output), one retry, and on failure
# an error naming the log. Exit 0 ready, 1 not made, 2 refused.
set -euo pipefail
say() { echo "wine-prefix: $*" >&2; }
cache=${DRIFTEL_CACHE:-${XDG_CACHE_HOME:-${HOME:?HOME is not set}/.cache}/driftel}
named=${DRIFTEL_WINEPREFIX:-}
prefix=${named:-$cache/wine-prefix}
log="$prefix.log"

for tool in wine wineboot wineserver timeout; do
  command -v "$tool" >/dev/null || {
    say "$tool is not installed (bash scripts/install-deps.sh installs wine and wine32:i386)"
    exit 1
  }
done
if [[ -L $prefix ]]; then
  say "refused: $prefix is a symbolic link; name the folder itself"
  exit 2
fi
if [[ -f $prefix/.driftel-made ]]; then
  exit 0
fi
if [[ -e $prefix ]]; then
  if [[ ! -d $prefix ]]; then
    say "refused: $prefix is not a folder"
    exit 2
  fi
  if [[ -n $named && -s $prefix/system.reg && ! -e $prefix/.driftel-making ]]; then
    # The user's own prefix, made by Wine: used as it is.
    exit 0
  fi
  if [[ ! -e $prefix/.driftel-making ]] && [[ -n $(ls -A "$prefix") ]]; then
    say "refused: $prefix holds files but no Wine prefix made by driftel; it is left as it is" \
      "(remove it yourself, or name another folder in DRIFTEL_WINEPREFIX)"
    exit 2
  fi
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
# Every Wine process this script starts ends with it, a hung one too.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# One attempt; Wine's output goes to the log.
make_once() {
  if [[ -e $prefix/.driftel-making ]]; then
    # The project's own, cut off half-way: made again from nothing.
    rm -rf "$prefix"
  fi
  mkdir -p "$prefix" || return 1
  : >"$prefix/.driftel-making" || return 1
  say "starting Wine in the new prefix (wineboot --init; minutes under emulation)"
  timeout 1500 wineboot --init >>"$log" 2>&1 || return 1
  say "turning off the crash dialog"
  # A crash is the probe's to report: no dialog, no debugger started for it.
  timeout 120 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$log" 2>&1 || return 1
  timeout 120 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 0 /f >>"$log" 2>&1 || return 1
  say "waiting for Wine to save the registry"
  timeout 900 wineserver -w >>"$log" 2>&1 || return 1
  if [[ ! -s $prefix/system.reg || ! -s $prefix/user.reg ]]; then
    echo "the registry was not saved" >>"$log"
    return 1
  fi
  sync
  : >"$prefix/.driftel-made" || return 1
  rm -f "$prefix/.driftel-making"
}

mkdir -p "$(dirname "$prefix")"
: >"$log"
say "making $prefix (once); Wine's output goes to $log"
began=$SECONDS
for attempt in 1 2; do
  if make_once; then
    say "ready after $((SECONDS - began)) s"
    exit 0
  fi
  wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
  if ((attempt == 1)); then
    say "the first attempt failed (see $log); trying once more"
  fi
done
say "error: the Wine prefix $prefix could not be made; Wine's output is in $log"
tail -n 5 "$log" >&2 || true
exit 1
