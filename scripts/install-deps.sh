#!/usr/bin/env bash
# Installs everything needed to build, test and run print-agent from the system's
# packages. Safe to run again: packages already present are left alone.
set -euo pipefail

debian_packages=(
  # build
  g++ clang cmake ninja-build pkg-config
  # libraries
  libssl-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev openssl python3 procps
  # the libcxx preset: clang with LLVM's libc++, as on macOS (replaces an older libc++ runtime)
  clang-16 libc++-16-dev libc++abi-16-dev
  # printing: a private cupsd for tests, the CUPS clients the agent runs
  cups cups-client cups-bsd cups-filters ghostscript poppler-utils
  # Word documents are printed through LibreOffice (the -nogui build cannot print)
  libreoffice-writer
  # packaging checks: man page lint, the Homebrew formula's Ruby syntax
  mandoc ruby
)

brew_packages=(cmake ninja pkg-config openssl@3 tomlplusplus nlohmann-json fmt googletest)

case "$(uname -s)" in
Linux)
  missing=()
  for p in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # --no-install-recommends keeps systemd and desktop extras out of CUPS and LibreOffice.
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  ;;
Darwin)
  command -v brew >/dev/null || { echo "install Homebrew first: https://brew.sh" >&2; exit 1; }
  for p in "${brew_packages[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
  done
  # CUPS ships with macOS; LibreOffice is needed only for .doc/.docx:
  #   brew install --cask libreoffice
  ;;
*)
  echo "unsupported system: $(uname -s)" >&2
  exit 1
  ;;
esac
