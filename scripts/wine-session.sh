#!/usr/bin/env bash
# One Wine session for a whole set of Wine runs, by whichever route works on this machine:
#
#   direct  Wine runs here (the kernel runs 32-bit code): a persistent wineserver in the private
#           prefix, made once.
#   vm      it cannot: a small virtual machine (in-vm.sh) boots once, makes the prefix if it is
#           missing, keeps one Wine session, serves driftel's probes on a loopback port
#           (driftel-relay) and runs every command given to `run` in it.
#   none    neither: commands run here, and the Wine tests skip with the reason.
#
#   wine-session.sh route                   prints the route and, for none, why
#   wine-session.sh start [OWNER [PID]]     starts the session (nothing if one runs); OWNER ends
#                                           it, and it ends by itself once process PID has
#                                           ("parent": the caller's, so an interrupted ctest
#                                           leaves no machine running)
#   wine-session.sh run CMD...              runs CMD where Wine runs: here, or in the running
#                                           machine (booted for this one command when none runs)
#   wine-session.sh stop [OWNER]            ends the session if OWNER (default: anyone) started it
#
# driftel starts and joins sessions itself (it runs this script, installed beside it); the tests
# start one for a whole run so each check does not boot a machine of its own.
# DRIFTEL_WINE_ROUTE=vm forces the virtual machine where Wine could run directly.
# The session's state, the prefix and the machine's boot image live in the user's cache folder,
# ${XDG_CACHE_HOME:-~/.cache}/driftel (DRIFTEL_CACHE, or DRIFTEL_WINE_HOME, replaces it), one per
# user, shared by driftel and the tests; DRIFTEL_WINEPREFIX names a prefix of the user's own.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=${DRIFTEL_WINE_HOME:-${DRIFTEL_CACHE:-${XDG_CACHE_HOME:-${HOME:?HOME is not set}/.cache}/driftel}}
export DRIFTEL_CACHE="$home"
state="$home/wine-session"
spool="$state/spool"
prefix=${DRIFTEL_WINEPREFIX:-$home/wine-prefix}
# The helpers: beside this script where the kit is installed, in the source tree's scripts/ and
# the native build's launch/ otherwise.
helper() {
  local name=$1 candidate
  for candidate in "$here/$name" "$here/vm/$name" "$here/../build/native/launch/$name"; do
    if [[ -e $candidate ]]; then
      echo "$candidate"
      return
    fi
  done
  echo "$here/$name"
}
relay=${DRIFTEL_RELAY:-}
if [[ -z $relay ]]; then
  relay="$here/driftel-relay"
  [[ -e $relay ]] || relay="$here/../build/native/launch/driftel-relay"
fi
# driftel and scripts/wine-prefix.sh take the prefix from DRIFTEL_WINEPREFIX, Wine from WINEPREFIX.
export DRIFTEL_WINEPREFIX="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="

say() { echo "wine-session: $*" >&2; }

route() {
  local reason
  local forced=${DRIFTEL_WINE_ROUTE:-}
  [[ ${DRIFTEL_IN_VM:-} == 1 ]] && forced=
  if [[ $forced != vm ]] && reason=$(bash "$(helper wine-check.sh)"); then
    echo direct
    return
  fi
  if [[ ${DRIFTEL_IN_VM:-} == 1 ]]; then
    echo "none Wine does not run inside the virtual machine either: $reason"
  elif ! command -v qemu-system-x86_64 >/dev/null; then
    echo "none ${reason:-Wine route vm forced}, and qemu-system-x86_64 is not installed for the virtual machine (bash scripts/install-deps.sh installs it)"
  elif ! compgen -G '/boot/vmlinuz-*-amd64' >/dev/null; then
    echo "none ${reason:-Wine route vm forced}, and no Debian amd64 kernel is installed for the virtual machine (bash scripts/install-deps.sh installs linux-image-amd64)"
  else
    echo vm
  fi
}

# runner.pid holds in-vm.sh's process id (the leader of the machine's session), qemu.pid the
# emulator's own, written by the emulator.
vm_alive() {
  [[ -f $state/runner.pid ]] && kill -0 "$(cat "$state/runner.pid")" 2>/dev/null
}

# The session in this (real or virtual) machine: the prefix made once, then a server that stays.
start_here() {
  bash "$(helper wine-prefix.sh)" || return
  wineserver -p || return
  # Wine's own services start with the first process: paid once here, not by the first test.
  timeout 600 wine cmd /c exit >/dev/null 2>&1 </dev/null
}

stop_here() {
  wineserver -k >/dev/null 2>&1
  timeout 120 wineserver -w >/dev/null 2>&1
  return 0
}

# Inside the virtual machine: start the session, then run each job the host drops in the spool,
# several at once, until it asks to stop.
serve() {
  start_here || {
    echo "failed" >"$spool/ready"
    return 1
  }
  # driftel's probes reach the machine through the relay on port 7000. A session started before
  # the tree's first build (the test command's) starts it once it has been built.
  local relay_pid=
  echo "ok" >"$spool/ready"
  while [[ ! -e $spool/stop ]]; do
    # A relay that ended (one started from a file still being written, say) is started again.
    if [[ -n $relay_pid ]] && ! kill -0 "$relay_pid" 2>/dev/null; then
      wait "$relay_pid" 2>/dev/null
      echo "wine-session: the relay ended (status $?); starting it again" >&2
      relay_pid=
      sleep 1
    fi
    if [[ -z $relay_pid && -x $relay ]]; then
      "$relay" serve 7000 &
      relay_pid=$!
    fi
    for job in "$spool"/job.*; do
      [[ -f $job/command && ! -e $job/taken ]] || continue
      : >"$job/taken"
      (
        setsid bash "$job/command" >"$job/output" 2>&1 </dev/null &
        child=$!
        echo "$child" >"$job/pid"
        wait "$child"
        echo $? >"$job/status.new"
        mv "$job/status.new" "$job/status"
      ) &
    done
    for job in "$spool"/job.*; do
      if [[ -e $job/cancel && -f $job/pid && ! -e $job/status ]]; then
        kill -KILL -- "-$(cat "$job/pid")" 2>/dev/null
      fi
    done
    sleep 0.2
  done
  if [[ -n $relay_pid ]]; then kill "$relay_pid" 2>/dev/null; fi
  stop_here
}

# The command as a script: its folder, the variables that steer the tools and tests, its words.
write_command() {
  local file=$1
  shift
  {
    printf 'cd %q || exit 125\n' "$PWD"
    while IFS='=' read -r name _; do
      case $name in PATH | CI | DRIFTEL_* | WINE* | GTEST_* | LANG | LC_ALL) ;; *) continue ;; esac
      printf 'export %s=%q\n' "$name" "${!name}"
    done < <(env)
    printf 'export DRIFTEL_IN_VM=1\nexec'
    printf ' %q' "$@"
    printf '\n'
  } >"$file"
}

run_in_vm() {
  local job
  job=$(mktemp -d "$spool/job.XXXXXX") || return 125
  # ctest's timeout or Ctrl-C ends the job in the machine too.
  trap 'touch "$job/cancel"; exit 130' INT TERM HUP
  write_command "$job/command.new" "$@"
  mv "$job/command.new" "$job/command"
  while [[ ! -f $job/status ]]; do
    if ! vm_alive; then
      cat "$job/output" 2>/dev/null
      say "the virtual machine ended before the command did"
      return 125
    fi
    sleep 0.2
  done
  cat "$job/output"
  local status
  status=$(cat "$job/status")
  rm -rf "$job"
  return "$status"
}

# Read whole before it runs: a session's machine runs this script for hours, and an edit meanwhile
# must not change what the running copy does next.
main() {
case ${1:-} in
route)
  route
  ;;
start)
  owner=${2:-anyone}
  watched=${3:-}
  [[ $watched == parent ]] && watched=$PPID
  read -r kind reason <<<"$(route)"
  mkdir -p "$state" || exit 1
  # One start at a time: two runs that both find no machine must not boot two.
  exec 9>"$state/lock"
  flock 9
  case $kind in
  direct)
    if [[ -f $state/owner ]]; then exit 0; fi
    start_here || exit 1
    echo direct >"$state/route"
    echo "$owner" >"$state/owner"
    say "a Wine session runs here"
    ;;
  vm)
    began=$SECONDS
    if ! vm_alive; then
      rm -rf "$spool" "$state/port" "$state/qemu.pid"
      mkdir -p "$spool" || exit 1
      port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') || {
        say "cannot find a free port for the virtual machine"
        exit 1
      }
      # A session of its own, so the machine outlives the command that started it (a ctest
      # fixture) and no signal meant for that command reaches it.
      # A prefix of the user's own outside the cache folder is shared too, by its folder.
      shares=()
      case $prefix in "$home"/*) ;; *)
        mkdir -p "$(dirname "$prefix")" || exit 1
        shares=(--share "$(dirname "$prefix")")
        ;;
      esac
      setsid bash "$(helper in-vm.sh)" --limit "${DRIFTEL_VM_LIMIT:-7200}" --live "$spool" \
        --port "$port" --pidfile "$state/qemu.pid" "${shares[@]}" \
        bash "$here/wine-session.sh" serve </dev/null >"$state/vm.log" 2>&1 9>&- &
      echo $! >"$state/runner.pid"
      echo "$port" >"$state/port"
      echo vm >"$state/route"
      echo "$owner" >"$state/owner"
      say "booting the virtual machine (its log: $state/vm.log)"
      if [[ -n $watched ]]; then
        # The session ends once the process it serves has, however that ended.
        setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
          kill -0 "$2" 2>/dev/null && exec bash "$3" stop "$4"' watch "$watched" "$(cat "$state/runner.pid")" \
          "$here/wine-session.sh" "$owner" </dev/null >/dev/null 2>&1 9>&- &
      fi
    fi
    flock -u 9
    # Started here or elsewhere, the session is used once it is ready. The first session in a
    # new prefix makes the prefix: minutes under emulation.
    until [[ -f $spool/ready ]]; do
      if ! vm_alive; then
        say "the virtual machine ended before the session started:"
        tail -n 20 "$state/vm.log" >&2
        rm -f "$state/owner" "$state/route" "$state/runner.pid" "$state/port"
        exit 1
      fi
      sleep 1
    done
    if [[ $(cat "$spool/ready") != ok ]]; then
      say "the Wine session did not start in the virtual machine:"
      tail -n 20 "$state/vm.log" >&2
      bash "$0" stop
      exit 1
    fi
    say "a Wine session runs in the virtual machine (ready after $((SECONDS - began)) s)"
    ;;
  *)
    echo none >"$state/route"
    say "no Wine session: $reason"
    ;;
  esac
  ;;
serve)
  serve
  ;;
run)
  shift
  [[ ${1:-} == -- ]] && shift
  # A test binary that hands itself to this runner is not handed on again.
  export DRIFTEL_WINE_RUN=1
  if [[ -f $state/route && $(cat "$state/route") == vm ]] && vm_alive; then
    run_in_vm "$@"
    exit
  fi
  read -r kind _ <<<"$(route)"
  if [[ $kind == vm ]]; then
    # No session runs: one machine for this one command.
    cd_here=$(printf %q "$PWD")
    exec bash "$(helper in-vm.sh)" --limit "${DRIFTEL_VM_LIMIT:-7200}" bash -c \
      "cd $cd_here && bash $(printf %q "$0") start && { \"\$@\"; status=\$?; bash $(printf %q "$0") stop; exit \$status; }" \
      run-in-vm "$@"
  fi
  exec "$@"
  ;;
stop)
  owner=${2:-}
  [[ -f $state/owner ]] || exit 0
  if [[ -n $owner && $(cat "$state/owner") != "$owner" ]]; then exit 0; fi
  case $(cat "$state/route" 2>/dev/null) in
  direct) stop_here ;;
  vm)
    if vm_alive; then
      touch "$spool/stop"
      # The machine powers itself off once the session has ended; only if it has not after three
      # minutes is the emulator killed (qemu.pid is its own), then what started it.
      runner=$(cat "$state/runner.pid")
      for _ in $(seq 1 900); do
        kill -0 "$runner" 2>/dev/null || break
        sleep 0.2
      done
      if kill -0 "$runner" 2>/dev/null; then
        say "the virtual machine did not power off; stopping the emulator"
        if [[ -f $state/qemu.pid ]]; then kill -KILL "$(cat "$state/qemu.pid")" 2>/dev/null; fi
        sleep 1
        kill -KILL -- "-$runner" 2>/dev/null
      fi
    fi
    ;;
  esac
  rm -f "$state/owner" "$state/route" "$state/runner.pid" "$state/qemu.pid" "$state/port"
  ;;
*)
  echo "usage: wine-session.sh route | start [OWNER [PID]] | run CMD... | stop [OWNER]" >&2
  exit 2
  ;;
esac
}
main "$@"; exit
