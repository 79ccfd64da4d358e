#!/usr/bin/env bash
# Installs what the build and the tests need, builds print-agent and runs the whole test suite:
# with g++ and with clang on LLVM's libc++, warnings as errors, then under AddressSanitizer+UBSan
# and ThreadSanitizer. The g++ pass also runs the transfer benchmark once on 16 MiB, only to show
# that it still works: its figures are not checked. The programs, the tests and the benchmark
# are then cross-built for macOS (arm64 and x86_64, with Zig, warnings as errors); nothing runs
# them, as there is no Mac here. Last, a self-contained build of the programs must need nothing
# beyond the system's base libraries (the C library and libcups).
# The libcxx pass builds with clang on LLVM's libc++ (the standard library of macOS) and runs the
# tests with a macOS-like TMPDIR: reached through a link, ending in "/".
# The tests start their own cupsd and TLS servers; nothing needs to be running beforehand.
#
#   scripts/test.sh                 # every configuration
#   PA_TEST_PRESETS=ci scripts/test.sh   # just one
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=${PA_TEST_PRESETS:-"ci libcxx asan tsan macos-arm64 macos-x86_64"}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

for preset in $presets; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case $preset in macos-*) continue ;; esac  # built for a Mac: nothing to run here
  echo "=== $preset: test"
  if [ "$preset" = libcxx ]; then
    # As on macOS, the temporary folder is reached through a link and its name ends in "/".
    tmp_real=$(mktemp -d)
    # Open to other users, as /tmp is: the deployment tests act as a stand-in user beneath it.
    chmod 755 "$tmp_real"
    ln -s "$tmp_real" "$tmp_real.link"
    status=0
    TMPDIR="$tmp_real.link/" ctest --preset "$preset" -j "$jobs" --timeout 300 || status=$?
    rm -rf "$tmp_real" "$tmp_real.link"
    [ "$status" -eq 0 ] || exit "$status"
  else
    ctest --preset "$preset" -j "$jobs" --timeout 300
  fi
  if [ "$preset" = ci ]; then
    # The benchmark is not a test; a small run only shows that it still works end to end.
    echo "=== $preset: benchmark, small run"
    "build/$preset/bench/transfer_bench" -mib 16 -runs 1 >/dev/null
    "build/$preset/bench/transfer_bench" -mode small -files 100 >/dev/null
    "build/$preset/bench/transfer_bench" -mode soak -files 100 -big 2 >/dev/null
    "build/$preset/bench/transfer_bench" -mode reports -files 100 -runs 1 >/dev/null
  fi
done

# Packaging: a self-contained build needs nothing beyond the system's base libraries. (The man
# pages' lint, the formula's syntax and the install layout are ctest tests, run above.)
# (Exactly the commands docs/admin.md gives; a docs test checks that they are here.)
echo "=== self-contained build"
cmake -S . -B build/self-contained -G Ninja -DCMAKE_BUILD_TYPE=Release -DPA_BUILD_TESTS=OFF -DPA_SELF_CONTAINED=ON >/dev/null
cmake --build build/self-contained
programs=()
for f in build/self-contained/print-agent*; do
  [ -f "$f" ] && [ -x "$f" ] && programs+=("$f")
done
bash scripts/check-packaging.sh self-contained "${programs[@]}"

# Every fuzz target for a short while on its committed corpus (clang, ASan+UBSan); a crash fails.
# PA_TEST_FUZZ=0 leaves this out.
if [ "${PA_TEST_FUZZ:-1}" != 0 ]; then
  echo "=== fuzz: short runs"
  bash scripts/fuzz.sh
fi
