#!/usr/bin/env bash
# Installs what is missing on a fresh Debian 12 machine. Idempotent: apt runs only when a package
# is missing.
set -euo pipefail

#   bash scripts/install-deps.sh          everything the build, the tools and the tests need
#   bash scripts/install-deps.sh --demo   only what the demo needs: the native optimised build
#                                         of the library, the probe and the tool
#   bash scripts/install-deps.sh --build  what every configuration's build needs (the compilers,
#                                         the cross toolchains, the libraries); the test command
#                                         starts building with it while the rest (Wine, the
#                                         browser, valgrind, the virtual machine) is installed
#
# As root it installs directly; otherwise through sudo where sudo is there, else it names the
# exact command to run and stops.
case ${1:-} in
"") what=all ;;
--demo) what=demo ;;
--build) what=build ;;
*)
  echo "usage: scripts/install-deps.sh [--demo | --build]" >&2
  exit 2
  ;;
esac

# The demo: the compiler, the build and the tool's libraries (the benchmarks configure with it).
packages=(
  build-essential cmake ninja-build lld pkg-config libsndfile1-dev libcli11-dev
  nlohmann-json3-dev libtinyxml2-dev libplplot-dev plplot-driver-cairo libbenchmark-dev
)
if [[ $what != demo ]]; then
  # The other targets (i386 under qemu-user, the Win32 DLL with mingw-w64), the tests and the
  # sanitizers.
  packages+=(
    g++-multilib qemu-user-static g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest
    libgtest-dev python3
  )
fi
# The static checks, the fuzzers (clang's sanitizer runtime) and the tests' own tools. Wine runs
# the Win32 probe on driftel.dll: its 32-bit half comes from the i386 architecture. The HTML
# report's test opens the page in a headless browser.
tests=(clang clang-format clang-tidy libclang-rt-14-dev valgrind sox wine wine32:i386 chromium)
if [[ $what == all ]]; then
  packages+=("${tests[@]}")
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# as_root COMMAND...: runs COMMAND as root, through sudo when this is an ordinary account. Where
# sudo is missing or may not run it, the command is named for the user to run, and this stops.
as_root() {
  if ((${#sudo_cmd[@]} == 0)) || "${sudo_cmd[@]}" -n true 2>/dev/null ||
    { [[ -t 0 ]] && command -v sudo >/dev/null; }; then
    "${sudo_cmd[@]}" "$@"
    return
  fi
  {
    echo "install-deps: packages are missing, and this account cannot install them (no sudo, or"
    echo "sudo asks for a password with no terminal to type it in). As root, run:"
    [[ $added_i386 == 1 ]] && echo "  dpkg --add-architecture i386"
    printf '  apt-get update && apt-get install -y --no-install-recommends'
    printf ' %s' "${missing[@]}"
    # The test command installs the rest beside its first builds: an account that cannot
    # install is told all of it at once.
    if [[ $what == build ]]; then printf ' %s' "${tests[@]}"; fi
    printf '\n'
  } >&2
  exit 1
}

added_i386=0
missing=()
if [[ $what != demo ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  added_i386=1
fi

install_missing() {
  local package
  missing=()
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((added_i386)); then
    as_root dpkg --add-architecture i386
  fi
  if ((${#missing[@]} > 0 || added_i386)); then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    added_i386=0
    if ((${#missing[@]} > 0)); then
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends "${missing[@]}"
    fi
  fi
}
install_missing "${packages[@]}"

# Where this kernel runs no 32-bit code, Wine runs inside a small virtual machine
# (scripts/in-vm.sh): the emulator, Debian's own kernel, busybox for its first process, and what
# makes its boot image.
if [[ $what == all ]] && ! WINEDEBUG=-all timeout 60 wine --version >/dev/null 2>&1; then
  install_missing qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
fi
