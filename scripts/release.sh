#!/usr/bin/env bash
# Builds the Win32 DLL for release, checks it, and writes dist/driftel-<version>-win32.zip (with
# driftel.dll, README.txt for musicians, LICENSE.txt and SHA256SUMS.txt) and its .sha256 beside it.
#
# The same commit gives the same bytes from any folder at any time: the DLL carries no time stamp
# and no build path, and the zip's entries have fixed order, dates (the commit's time, or
# SOURCE_DATE_EPOCH when set) and permissions. Nothing is written to dist/ unless every check has
# passed or says plainly why it could not run on this machine.
#
#   bash scripts/release.sh               # build, check and package
#   bash scripts/release.sh --reproduce   # build and package only, to compare with a checked one
#
# --reproduce is for the reproducibility check of the test command: a second build in a copy of
# the tree whose DLL and package must equal, byte for byte, those of a checked release. The
# checks that run the DLL are not repeated on bytes proven the same; the format checks run.
#
# DRIFTEL_RELEASE_CHECKED_DLL names a DLL whose validation and golden render under Wine have
# passed already (the test command's Wine tier): when the release DLL is the same file byte for
# byte, those checks are not run again on it, and the package says which file they passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
reproduce=0
case ${1:-} in
  "") ;;
  --reproduce) reproduce=1 ;;
  *)
    echo "usage: scripts/release.sh [--reproduce]" >&2
    exit 2
    ;;
esac
bash scripts/install-deps.sh

# The render a release must reproduce bit for bit, and the options that made it.
golden=tests/golden/driftel-release.wav
golden_render=(--rate 44100 --seconds 2 --block-size 512)

version=$(cmake -P cmake/DriftelVersion.cmake)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
if [[ ! $epoch =~ ^[0-9]+$ ]]; then
  echo "release: no commit time to date the package by; set SOURCE_DATE_EPOCH" >&2
  exit 1
fi
if [[ -n $(git status --porcelain 2>/dev/null) ]]; then
  echo "release: note: the tree has uncommitted changes; this package is not the commit's"
fi

step() { printf '\n==== %s ====\n' "$*"; }

step "build: driftel.dll $version, Win32 release, from a fresh build folder"
build=build/release-win32
rm -rf "$build"
bash scripts/configure.sh win32 -B "$build"
# The DLL alone: the probe and the fixture DLLs of this configuration are the test command's.
cmake --build "$build" --target driftel -j "$(nproc)"
dll=$build/module/driftel.dll

step "check: format, exports, imports, no time stamp, version resource"
if ! report=$(python3 tests/dll/check_dll.py "$dll"); then
  printf '%s\n' "$report" >&2
  echo "release: $dll failed its checks: no package written" >&2
  exit 1
fi
head -n 1 <<<"$report"

step "check: driftel validate and a render against the golden output, under Wine"
# Each check either passes, fails (no package) or is skipped with its reason printed.
skipped=()
run_check() {
  local status=0
  bash scripts/module-check.sh "$@" || status=$?
  if ((status == 77)); then
    skipped+=("$2")
  elif ((status != 0)); then
    echo "release: driftel $2 failed on $dll: no package written" >&2
    exit 1
  fi
}
checked=${DRIFTEL_RELEASE_CHECKED_DLL:-}
if ((reproduce)); then
  echo "not run here: this build is only compared, byte for byte, with a checked one"
  skipped+=(validate render)
elif [[ -n $checked ]] && cmp -s "$dll" "$checked"; then
  echo "passed on the same bytes: $dll equals $checked, validated and rendered under Wine"
elif loader=$(bash scripts/module-check.sh --can-load "$dll"); then
  # One Wine session for both checks (a running one, the test suite's, is used and left running).
  scratch=$(mktemp -d "$PWD/build/release-check.XXXXXX")
  trap 'bash scripts/wine-session.sh stop release.sh; rm -rf "$scratch"' EXIT
  bash scripts/wine-session.sh start release.sh
  bash scripts/configure.sh release
  cmake --build --preset release --target driftel_tool -j "$(nproc)"
  # The Win32 probe that runs the DLL, from this same fresh folder (a tree with no win32 build,
  # such as the reproducibility copy, has no other).
  cmake --build "$build" --target driftel_probe -j "$(nproc)"
  export DRIFTEL_PROBE_WIN32="$PWD/$build/probe/driftel-probe.exe"
  tool=build/release/tools/driftel
  run_check "$tool" validate "$dll"
  if [[ ! -f $golden ]]; then
    echo "skipped: render against the golden output: $golden is not in the tree yet"
    skipped+=(render)
  elif ! "$tool" render --help 2>&1 | grep -q -- --expect; then
    echo "skipped: render against the golden output: driftel render has no --expect option yet"
    skipped+=(render)
  else
    run_check "$tool" render "$dll" "${golden_render[@]}" --wav "$scratch/render.wav" --no-plot \
      --quiet --expect "$golden"
  fi
else
  echo "$loader: driftel validate and the render against $golden are not run"
  skipped+=(validate render)
fi

step "package: dist/driftel-$version-win32.zip"
mkdir -p dist
python3 scripts/package-release.py --version "$version" --epoch "$epoch" --dll "$dll" \
  --readme packaging/README.txt.in --licence LICENSE --output "dist/driftel-$version-win32.zip"
if ((reproduce)); then
  echo "release: written for comparison only, WITHOUT the checks that run the DLL: ${skipped[*]}"
elif ((${#skipped[@]} > 0)); then
  echo "release: written WITHOUT these checks, which this machine cannot run: ${skipped[*]}"
fi
