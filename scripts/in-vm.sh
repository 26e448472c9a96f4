#!/usr/bin/env bash
# Runs one command inside a small virtual machine that runs 32-bit programs, for machines whose
# kernel does not (Wine's 32-bit loader fails there with "Exec format error"):
#
#   bash scripts/in-vm.sh [--limit SECONDS] [--live FOLDER] COMMAND [ARGUMENT...]
#
# The machine boots Debian's own amd64 kernel under full-system emulation with this machine's
# root file system shared read-only under a tmpfs overlay (nothing the command writes there
# survives) and the project's build folder shared writable at its own path. The command runs as
# root, in the current folder, with the variables named in DRIFTEL_VM_ENV (and PATH, CI and every
# DRIFTEL_* and WINE* variable); its output and stderr arrive on this script's standard output,
# and its exit status is this script's. The machine always powers itself off: its own deadline
# (--limit, default 1800 s) kills the command inside first, and the emulator is stopped from
# outside only 120 s later, so no write to the build folder is cut off by killing the emulator.
# The build folder is cached in the machine (reads are fast, and Wine needs it); a --live folder
# inside it, which both sides write while the machine runs, is shared uncached.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
limit=1800
live=
while [[ ${1:-} == --limit || ${1:-} == --live ]]; do
  case $1 in
  --limit) limit=$2 ;;
  --live) live=$(cd "$2" && pwd) ;;
  esac
  shift 2
done
if (($# == 0)); then
  echo "usage: in-vm.sh [--limit SECONDS] COMMAND [ARGUMENT...]" >&2
  exit 2
fi
build="$root/build"
mkdir -p "$build"
case $build in *[[:space:]]*)
  echo "in-vm: the build folder's path holds a space, which the kernel command line cannot carry: $build" >&2
  exit 2
  ;;
esac
case $PWD in "$build" | "$build"/* | /*) ;; esac

vm="$build/vm"
bash "$root/scripts/vm/make-image.sh" "$vm" >&2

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
    case $name in PATH | CI | DRIFTEL_* | WINE* | LANG | LC_ALL | TERM) ;; *) continue ;; esac
    printf 'export %s=%q\n' "$name" "${!name}"
  done < <(env)
  for name in ${DRIFTEL_VM_ENV:-}; do
    [[ -n ${!name+set} ]] && printf 'export %s=%q\n' "$name" "${!name}"
  done
  echo "export HOME=/root"
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$job"

# 32-bit programs need the user-mode code segment the guest kernel sets up; under QEMU 7.2's
# emulation the 32-bit iret faults with SMAP on, so it is off.
status=0
timeout -s KILL $((limit + 120)) qemu-system-x86_64 \
  -M pc -accel tcg,thread=multi -cpu max,-smap -smp "${DRIFTEL_VM_CPUS:-2}" -m "${DRIFTEL_VM_MEMORY:-3072}" \
  -nodefaults -no-user-config -display none -monitor none -no-reboot \
  -kernel "$vm/vmlinux" -initrd "$vm/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 driftel.build=$build driftel.job=$job driftel.limit=$limit${live:+ driftel.live=$live}" \
  -serial "file:$console" -serial stdio -serial "file:$status_file" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=build,path="$build",security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=build,mount_tag=build \
  ${live:+-fsdev local,id=live,path="$live",security_model=none -device virtio-9p-pci,fsdev=live,mount_tag=live} \
  </dev/null || status=$?
if ((status != 0)); then
  echo "in-vm: the emulator ended with status $status (console: $console)" >&2
  exit 125
fi
result=$(tr -d '\r' <"$status_file")
if [[ $result =~ ^exit\ ([0-9]+)$ ]]; then
  exit "${BASH_REMATCH[1]}"
fi
echo "in-vm: the machine ended without the command's status: ${result:-nothing} (console: $console)" >&2
exit 125
