#!/usr/bin/env bash
# Installs what the build, the tools and the tests need on a fresh Debian 12 machine.
# Idempotent: apt runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake g++-multilib qemu-user-static g++-mingw-w64-i686 binutils-mingw-w64-i686
  googletest libgtest-dev libbenchmark-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev
  libplplot-dev plplot-driver-cairo clang clang-format clang-tidy libclang-rt-14-dev valgrind
  libtinyxml2-dev sox
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
