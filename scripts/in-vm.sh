#!/usr/bin/env bash
# Runs one command inside a small virtual machine that runs 32-bit programs, for machines whose
# kernel does not (Wine's 32-bit loader fails there with "Exec format error"):
#
#   in-vm.sh [--limit SECONDS] [--share FOLDER]... [--live FOLDER] [--port PORT]
#            [--pidfile FILE] COMMAND [ARGUMENT...]
#
# The machine boots Debian's own amd64 kernel under full-system emulation with this machine's
# root file system shared read-only under a tmpfs overlay (nothing the command writes there
# survives) and driftel's cache folder (${XDG_CACHE_HOME:-~/.cache}/driftel, or DRIFTEL_CACHE),
# with every --share FOLDER, shared writable at their own paths. The command runs as the user who
# started the machine, in the current folder, with the variables named in DRIFTEL_VM_ENV (and
# PATH, HOME, CI and every DRIFTEL_* and WINE* variable); its output and stderr arrive on this
# script's standard output, and its exit status is this script's. The machine always powers
# itself off: its own deadline (--limit, default 1800 s) kills the command inside first, and the
# emulator is stopped from outside only 120 s later, so no write to a shared folder is cut off by
# killing the emulator. Shared folders are cached in the machine (reads are fast, and Wine needs
# it); a --live folder inside one, which both sides write while the machine runs, is shared
# uncached. --port PORT forwards 127.0.0.1:PORT here to the machine's port 7000 (its own network
# reaches nothing else). --pidfile FILE receives the emulator's own process id.
set -euo pipefail
# Read whole before it runs: the machine of a session runs for hours, and an edit of this file
# meanwhile must not change what the running copy does once the emulator ends.
main() {
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "in-vm: $*" >&2; }
if [[ ${DRIFTEL_IN_VM:-} == 1 ]]; then
  say "refused: this already runs inside the virtual machine, which cannot start another"
  exit 2
fi
limit=1800
live=
port=
pidfile=
shares=()
while (($# >= 2)); do
  case $1 in
  --limit) limit=$2 ;;
  --share) shares+=("$(cd "$2" && pwd)") ;;
  --live) live=$(cd "$2" && pwd) ;;
  --port) port=$2 ;;
  --pidfile) pidfile=$2 ;;
  *) break ;;
  esac
  shift 2
done
if (($# == 0)); then
  say "usage: in-vm.sh [--limit SECONDS] [--share FOLDER]... [--live FOLDER] [--port PORT] [--pidfile FILE] COMMAND [ARGUMENT...]"
  exit 2
fi
for tool in qemu-system-x86_64 timeout; do
  command -v "$tool" >/dev/null || {
    say "$tool is not installed (bash scripts/install-deps.sh installs it)"
    exit 2
  }
done
cache=${DRIFTEL_CACHE:-${XDG_CACHE_HOME:-${HOME:?HOME is not set}/.cache}/driftel}
mkdir -p "$cache"
shares=("$(cd "$cache" && pwd)" "${shares[@]}")
for folder in "${shares[@]}" ${live:+"$live"}; do
  case $folder in *[[:space:],]*)
    say "a shared folder's path holds a space or a comma, which the kernel command line cannot carry: $folder"
    exit 2
    ;;
  esac
done

vm="$cache/vm"
bash "$here/vm/make-image.sh" "$vm" >&2

# The job: the command with its folder and variables, written where the guest reads it.
jobs_dir="$vm/jobs"
mkdir -p "$jobs_dir"
job=$(mktemp "$jobs_dir/job.XXXXXX")
status_file=$(mktemp "$jobs_dir/status.XXXXXX")
console="$vm/console.log"
cleanup() { rm -f "$job" "$status_file"; }
trap cleanup EXIT
{
  echo "cd $(printf %q "$PWD") || exit 125"
  while IFS='=' read -r name _; do
    case $name in PATH | HOME | CI | DRIFTEL_* | WINE* | LANG | LC_ALL | TERM) ;; *) continue ;; esac
    printf 'export %s=%q\n' "$name" "${!name}"
  done < <(env)
  for name in ${DRIFTEL_VM_ENV:-}; do
    [[ -n ${!name+set} ]] && printf 'export %s=%q\n' "$name" "${!name}"
  done
  echo "export DRIFTEL_IN_VM=1"
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$job"

# The emulator touches the shared files with this account's rights. Root's are whole; an ordinary
# account could not open a file the guest has just made read-only (Wine's server writes its
# folder's name into one, mode 0400), so there the guest's modes and owners are kept in extended
# attributes and the files themselves stay the account's own, readable and writable by it.
share_model=none
if (($(id -u) != 0)); then share_model=mapped-xattr; fi
share_devices=()
share_list=
index=0
for folder in "${shares[@]}"; do
  share_devices+=(-fsdev "local,id=share$index,path=$folder,security_model=$share_model,multidevs=remap"
    -device "virtio-9p-pci,fsdev=share$index,mount_tag=share$index")
  share_list+="${share_list:+,}$folder"
  index=$((index + 1))
done
net_devices=()
if [[ -n $port ]]; then
  net_devices=(-netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-10.0.2.15:7000"
    -device virtio-net-pci,netdev=net0)
fi

# 32-bit programs need the user-mode code segment the guest kernel sets up; under QEMU 7.2's
# emulation the 32-bit iret faults with SMAP on, so it is off.
status=0
timeout -s KILL $((limit + 120)) qemu-system-x86_64 \
  -M pc -accel tcg,thread=multi -cpu max,-smap -smp "${DRIFTEL_VM_CPUS:-2}" -m "${DRIFTEL_VM_MEMORY:-3072}" \
  -nodefaults -no-user-config -display none -monitor none -no-reboot \
  ${pidfile:+-pidfile "$pidfile"} \
  -kernel "$vm/vmlinux" -initrd "$vm/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 driftel.shares=$share_list driftel.job=$job driftel.limit=$limit driftel.uid=$(id -u) driftel.gid=$(id -g)${live:+ driftel.live=$live}${port:+ driftel.net=1}" \
  -serial "file:$console" -serial stdio -serial "file:$status_file" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  "${share_devices[@]}" "${net_devices[@]}" \
  ${live:+-fsdev local,id=live,path="$live",security_model=none -device virtio-9p-pci,fsdev=live,mount_tag=live} \
  </dev/null || status=$?
if ((status != 0)); then
  say "the emulator ended with status $status (console: $console)"
  exit 125
fi
result=$(tr -d '\r' <"$status_file")
if [[ $result =~ ^exit\ ([0-9]+)$ ]]; then
  exit "${BASH_REMATCH[1]}"
fi
say "the machine ended without the command's status: ${result:-nothing} (console: $console)"
exit 125
}
main "$@"; exit
