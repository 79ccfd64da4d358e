#!/usr/bin/env bash
# Packaging checks, run by the test suite and by scripts/test.sh:
#
#   scripts/check-packaging.sh man VERSION            man pages lint clean and name VERSION
#   scripts/check-packaging.sh formula                the Homebrew formula is valid Ruby
#   scripts/check-packaging.sh self-contained BIN...  the programs need only base libraries
#
# Base libraries: on Linux the parts of the C library (libc, libm, libpthread, libdl, librt, the
# dynamic loader and the kernel's vDSO); on macOS libSystem, the system's C++ runtime and the
# system frameworks. Status 77 means the checking tool is missing here (a skip, not a pass).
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
formula)
  need ruby
  ruby -c packaging/homebrew/print-agent.rb
  ;;
self-contained)
  shift
  (($#)) || { echo "usage: $0 self-contained BINARY..." >&2; exit 2; }
  status=0
  for bin in "$@"; do
    case "$(uname -s)" in
    Darwin)
      libs=$(otool -L "$bin" | tail -n +2 | awk '{print $1}')
      bad=$(grep -Ev '^(/usr/lib/libSystem\.B\.dylib|/usr/lib/libc\+\+(abi)?\.[0-9.]*dylib|/System/Library/Frameworks/.*)$' <<<"$libs" || true)
      ;;
    *)
      need ldd
      libs=$(ldd "$bin" | awk '{print $1}')
      bad=$(grep -Ev '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|/lib(64)?/ld-linux[^/]*\.so\.[0-9]+)$' <<<"$libs" || true)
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
  echo "usage: $0 man VERSION | formula | self-contained BINARY..." >&2
  exit 2
  ;;
esac
