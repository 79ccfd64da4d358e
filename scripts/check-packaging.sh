#!/usr/bin/env bash
# Packaging checks, run by the test suite and by scripts/test.sh:
#
#   scripts/check-packaging.sh man VERSION            man pages lint clean and name VERSION
#   scripts/check-packaging.sh formula [FILE]         the Homebrew formula is valid Ruby
#   scripts/check-packaging.sh self-contained BIN...  the programs need only base libraries
#   scripts/check-packaging.sh macos BIN...           universal macOS programs, checked here
#   scripts/check-packaging.sh unit UNIT AGENT        the systemd unit passes systemd-analyze
#   scripts/check-packaging.sh shellcheck             the shell scripts a release ships are clean
#
# Base libraries: on Linux the parts of the C library (libc, libm, libpthread, libdl, librt, the
# dynamic loader) and libcups, the CUPS client library of every machine that has lp; on macOS
# libSystem, the system's C++ runtime, the system's libcups and the system frameworks. On Linux
# the libraries the programs name themselves are checked (what libcups needs in turn is the
# system's business). Status 77 means the checking tool is missing here (a skip, not a pass).
set -euo pipefail
cd "$(dirname "$0")/.."

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (scripts/install-deps.sh installs it)"; exit 77; }
}

case "${1:-}" in
man)
  version=${2:?usage: $0 man VERSION}
  need mandoc
  status=0
  for page in man/*.[0-9]; do
    # Any warning or error fails the check. Style hints are left out: some depend on the host
    # (which other manuals are installed here).
    if out=$(mandoc -Tlint -Wwarning "$page" 2>&1) && [ -z "$out" ]; then
      echo "ok    $page"
    else
      echo "FAIL  $page"; echo "$out"; status=1
    fi
    if ! grep -qx "\.Os print-agent $version" "$page"; then
      echo "FAIL  $page: expected the line '.Os print-agent $version'"; status=1
    fi
  done
  exit $status
  ;;
shellcheck)
  # Every finding counts, down to style notes: these scripts run as root on administrators' Macs.
  need shellcheck
  shellcheck --severity=style --shell=bash packaging/macos/*.sh packaging/macos/extension-attributes/*.sh \
    scripts/make-certs.sh
  echo "ok    shellcheck"
  ;;
formula)
  need ruby
  ruby -c "${2:-packaging/homebrew/Formula/print-agent.rb}"
  ;;
macos)
  # What a Mac needs of a release's programs, checked without a Mac: both slices (arm64, x86_64),
  # only the system's libraries, an oldest macOS of 12.0 or earlier, and a code signature in the
  # arm64 slice (the linker's ad-hoc one: Apple silicon runs no unsigned program).
  shift
  (($#)) || { echo "usage: $0 macos BINARY..." >&2; exit 2; }
  lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo || true)
  objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump || true)
  [ -n "$lipo" ] && [ -n "$objdump" ] || { echo "SKIP: llvm-lipo/llvm-objdump are not installed"; exit 77; }
  status=0
  fail() { echo "FAIL  $*"; status=1; }
  for bin in "$@"; do
    archs=$("$lipo" -archs "$bin" 2>&1) || { fail "$bin: not a Mach-O file: $archs"; continue; }
    echo "$bin: $archs"
    for arch in arm64 x86_64; do
      if ! grep -qw "$arch" <<<"$archs"; then
        fail "$bin has no $arch slice"
        continue
      fi
      libs=$("$objdump" --macho --arch="$arch" --dylibs-used "$bin" | tail -n +2 | awk '{print $1}')
      bad=$(grep -Ev '^(/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+(abi)?\.[0-9.]*dylib|/usr/lib/libcups\.2\.dylib)$' <<<"$libs" || true)
      [ -z "$bad" ] || fail "$bin ($arch) links libraries beyond the system's: $(echo $bad)"
      headers=$("$objdump" --macho --arch="$arch" --private-headers "$bin")
      minos=$(awk '/cmd LC_BUILD_VERSION/{b=1} b && $1=="minos"{print $2; exit}' <<<"$headers")
      if [ -z "$minos" ]; then
        fail "$bin ($arch) has no LC_BUILD_VERSION"
      elif [ "$(printf '%s\n12.0\n' "$minos" | sort -V | tail -n 1)" != 12.0 ]; then
        fail "$bin ($arch) needs macOS $minos; at most 12.0 is wanted"
      fi
      signed=no
      grep -q 'cmd LC_CODE_SIGNATURE' <<<"$headers" && signed=yes
      [ "$arch" != arm64 ] || [ "$signed" = yes ] || fail "$bin ($arch) has no code signature"
      echo "  $arch: minos $minos, signature $signed, links: $(echo $libs)"
    done
  done
  exit $status
  ;;
unit)
  unit=${2:?usage: $0 unit UNIT AGENT}
  agent=${3:?usage: $0 unit UNIT AGENT}
  need systemd-analyze
  # The unit names the installed agent; the check runs on a copy naming AGENT, which exists here.
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  sed "s|^ExecStart=[^ ]*|ExecStart=$agent|" "$unit" >"$dir/print-agent.service"
  grep -q "^ExecStart=$agent " "$dir/print-agent.service" || { echo "FAIL  $unit has no ExecStart= line"; exit 1; }
  out=$(systemd-analyze verify --man=no "$dir/print-agent.service" 2>&1) || { echo "FAIL  $unit:"; echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "FAIL  $unit: systemd-analyze warns:"; echo "$out"; exit 1; }
  echo "ok    $unit"
  ;;
self-contained)
  shift
  (($#)) || { echo "usage: $0 self-contained BINARY..." >&2; exit 2; }
  status=0
  for bin in "$@"; do
    case "$(uname -s)" in
    Darwin)
      libs=$(otool -L "$bin" | tail -n +2 | awk '{print $1}')
      bad=$(grep -Ev '^(/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+(abi)?\.[0-9.]*dylib|/usr/lib/libcups\.2\.dylib|/System/Library/Frameworks/.*)$' <<<"$libs" || true)
      ;;
    *)
      need readelf
      libs=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
      bad=$(grep -Ev '^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux[^/]*\.so\.[0-9]+|libcups\.so\.2)$' <<<"$libs" || true)
      ;;
    esac
    echo "$bin needs:"; sed 's/^/  /' <<<"$libs"
    if [ -n "$bad" ]; then
      echo "FAIL  $bin needs libraries beyond the system's base libraries:"; sed 's/^/  /' <<<"$bad"
      status=1
    fi
  done
  exit $status
  ;;
*)
  echo "usage: $0 man VERSION | formula [FILE] | self-contained BINARY... | macos BINARY... | unit UNIT AGENT | shellcheck" >&2
  exit 2
  ;;
esac
