#!/usr/bin/env bash
# Runs one `driftel` command on a module library, or says why it cannot run on this machine.
#
#   bash scripts/module-check.sh TOOL COMMAND LIBRARY [OPTION...]
#   bash scripts/module-check.sh --can-load LIBRARY    # only the machine's part, before a tool exists
#
# Exit 0: the command ran and passed (or: the machine can try to load the library). Exit 77:
# skipped; the last line says why ("skipped: ..."). Anything else: the command ran and failed,
# with the tool's own status.
#
# The tool runs a Win32 DLL by itself, where Wine runs: here, or in the virtual machine of the
# Wine session (the running one, or one it starts for this command). A skip is only ever about the
# kind of file: a Win32 DLL where neither route runs, or a library the tool's loader cannot map.
set -uo pipefail

is_dll() { [[ $(head -c 2 -- "$1" 2>/dev/null) == MZ ]]; }

# The machine's part: a Win32 DLL needs a route to Wine.
machine_can_load() {
  local library=$1 kind reason
  is_dll "$library" || return 0
  read -r kind reason <<<"$(bash "$(dirname "$0")/wine-session.sh" route)"
  if [[ $kind == none ]]; then
    echo "skipped: $library: $reason"
    return 77
  fi
}

if [[ ${1:-} == --can-load && $# -eq 2 ]]; then
  machine_can_load "$2"
  exit
fi
if (($# < 3)); then
  echo "usage: module-check.sh TOOL COMMAND LIBRARY [OPTION...] | --can-load LIBRARY" >&2
  exit 2
fi
tool=$1 command=$2 library=$3
shift 3

machine_can_load "$library" || exit

output=$("$tool" "$command" "$library" "$@" 2>&1)
status=$?
printf '%s\n' "$output"
# Exit 3 is the tool's load error; these are the platform loader's words for a foreign format.
foreign='invalid ELF header|wrong ELF class|Exec format error|not a dynamic executable'
if ((status == 3)) && grep -qE "$foreign" <<<"$output"; then
  echo "skipped: driftel $command cannot load this kind of library yet:" \
    "$(grep -E "$foreign" <<<"$output" | head -n 1)"
  exit 77
fi
exit "$status"
