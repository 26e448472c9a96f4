#!/usr/bin/env bash
# One Wine session for a whole set of Wine runs, by whichever route works on this machine:
#
#   direct  Wine runs here (the kernel runs 32-bit code): a persistent wineserver in the private
#           prefix build/wine-prefix, made once.
#   vm      it cannot: a small virtual machine (scripts/in-vm.sh) boots once, makes the prefix if
#           it is missing, keeps one Wine session and runs every command given to `run` in it.
#   none    neither: commands run here, and the Wine tests skip with the reason.
#
#   wine-session.sh route            prints the route and, for none, why
#   wine-session.sh start [OWNER]    starts the session (nothing if one runs); OWNER ends it
#   wine-session.sh run CMD...       runs CMD where Wine runs: here, or in the running machine
#                                    (booted for this one command when no session runs)
#   wine-session.sh stop [OWNER]     ends the session if OWNER (default: anyone) started it
#
# DRIFTEL_WINE_ROUTE=vm forces the virtual machine where Wine could run directly.
# DRIFTEL_WINE_HOME (default: this tree's build folder) holds the session's state and the prefix,
# so a second tree (the release's reproducibility build) can use a session this one runs.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
home=${DRIFTEL_WINE_HOME:-$root/build}
state="$home/wine-session"
spool="$state/spool"
prefix="$home/wine-prefix"
# driftel and scripts/wine-prefix.sh take the prefix from DRIFTEL_WINEPREFIX, Wine from WINEPREFIX.
export DRIFTEL_WINEPREFIX="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="

say() { echo "wine-session: $*" >&2; }

route() {
  local reason
  local forced=${DRIFTEL_WINE_ROUTE:-}
  [[ ${DRIFTEL_IN_VM:-} == 1 ]] && forced=
  if [[ $forced != vm ]] && reason=$(bash "$root/scripts/wine-check.sh"); then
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

vm_alive() {
  [[ -f $state/qemu.pid ]] && kill -0 "$(cat "$state/qemu.pid")" 2>/dev/null
}

# The session in this (real or virtual) machine: the prefix made once, then a server that stays.
start_here() {
  bash "$root/scripts/wine-prefix.sh" || return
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
  echo "ok" >"$spool/ready"
  while [[ ! -e $spool/stop ]]; do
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
    printf 'export DRIFTEL_IN_VM=1 HOME=/root\nexec'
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

case ${1:-} in
route)
  route
  ;;
start)
  owner=${2:-anyone}
  read -r kind reason <<<"$(route)"
  mkdir -p "$state"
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
      rm -rf "$spool"
      mkdir -p "$spool"
      # A session of its own, so the machine outlives the command that started it (a ctest
      # fixture) and no signal meant for that command reaches it.
      (
        cd "$root" || exit 1
        exec setsid bash scripts/in-vm.sh --limit "${DRIFTEL_VM_LIMIT:-7200}" --live "$spool" \
          bash scripts/wine-session.sh serve </dev/null >"$state/vm.log" 2>&1
      ) &
      echo $! >"$state/qemu.pid"
      echo vm >"$state/route"
      echo "$owner" >"$state/owner"
    fi
    # Started here or elsewhere, the session is used once it is ready. The first session in a
    # new prefix makes the prefix: minutes under emulation.
    until [[ -f $spool/ready ]]; do
      if ! vm_alive; then
        say "the virtual machine ended before the session started:"
        tail -n 20 "$state/vm.log" >&2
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
    exec bash "$root/scripts/in-vm.sh" --limit "${DRIFTEL_VM_LIMIT:-7200}" bash -c \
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
      # The machine powers itself off once the session has ended; the emulator is killed only
      # if it has not after three minutes.
      pid=$(cat "$state/qemu.pid")
      for _ in $(seq 1 900); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
      done
      if kill -0 "$pid" 2>/dev/null; then
        say "the virtual machine did not power off; stopping it"
        pkill -KILL -P "$pid" 2>/dev/null
        kill -KILL "$pid" 2>/dev/null
      fi
    fi
    ;;
  esac
  rm -f "$state/owner" "$state/route" "$state/qemu.pid"
  ;;
*)
  echo "usage: wine-session.sh route | start [OWNER] | run CMD... | stop [OWNER]" >&2
  exit 2
  ;;
esac
