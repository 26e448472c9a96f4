#!/usr/bin/env bash
# Installs what the build, the tools and the tests need on a fresh Debian 12 machine.
# Idempotent: apt runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build lld g++-multilib qemu-user-static g++-mingw-w64-i686
  binutils-mingw-w64-i686
  googletest libgtest-dev libbenchmark-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev
  libplplot-dev plplot-driver-cairo clang clang-format clang-tidy libclang-rt-14-dev valgrind
  libtinyxml2-dev sox
)

# Test-only packages: the tests need them, the demo does not.
# chromium: the HTML report's test opens the page in a headless browser.
test_packages=(chromium)
packages+=("${test_packages[@]}")

# Wine runs the Win32 probe on driftel.dll: its 32-bit half comes from the i386 architecture.
packages+=(wine wine32:i386)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

added_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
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
  if ((${#missing[@]} > 0 || added_i386)); then
    echo "installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    added_i386=0
    if ((${#missing[@]} > 0)); then
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
        --no-install-recommends "${missing[@]}"
    fi
  fi
}
install_missing "${packages[@]}"

# Where this kernel runs no 32-bit code, Wine runs inside a small virtual machine
# (scripts/in-vm.sh): the emulator, Debian's own kernel, busybox for its first process, and what
# makes its boot image.
if ! WINEDEBUG=-all timeout 60 wine --version >/dev/null 2>&1; then
  install_missing qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
fi
