#!/usr/bin/env bash
# Installs what the build and the tests need, builds print-agent and runs the whole test suite in
# each configuration (CMakePresets.json; README.md's Testing section says what each one catches):
#   ci            g++, warnings as errors, optimised code; every test, with a macOS-like TMPDIR
#                 (reached through a link, ending in "/"), then the transfer benchmark once in
#                 each mode on small sizes, only to show that it still works
#   libcxx-asan   clang on LLVM's libc++ (the standard library of macOS), warnings as errors,
#                 under AddressSanitizer+UBSan; every test but those of the shipped scripts and
#                 the packaging, with the macOS-like TMPDIR
#   tsan          g++ under ThreadSanitizer; the tests of the code that runs threads (not the
#                 protocol's parsers, the documents' or the scripts')
#   macos-arm64   the programs, the tests and the benchmark cross-built for macOS on Apple
#                 silicon with Zig, warnings as errors; nothing runs them, as there is no Mac here
#   macos-x86_64  the same for Intel Macs, the programs and the benchmark
# then a self-contained build of the programs, which must need nothing beyond the system's base
# libraries (the C library and libcups), and every fuzz target for a short while.
# The tests start their own cupsd and TLS servers; nothing needs to be running beforehand.
# Objects are kept by ccache (outside the checkout), so a second run compiles only what changed.
#
#   scripts/test.sh                       # everything, as CI runs it
#   scripts/test.sh quick                 # the ci configuration only: no sanitizers, no cross
#                                         # builds, no self-contained build, no fuzzing
#   PA_TEST_PRESETS=ci scripts/test.sh    # chosen configurations, then the rest as usual
#   PA_TEST_FUZZ=0 scripts/test.sh        # without the fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
  quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [quick]" >&2; exit 2 ;;
esac

# What each step took, printed at the end (SECONDS counts from the script's start).
summary=()
step_start=0
step() {  # step NAME: the step that just ended
  summary+=("$(printf '%-28s %5d s' "$1" $((SECONDS - step_start)))")
  step_start=$SECONDS
}

bash scripts/install-deps.sh
step "dependencies"

if [ "$quick" = 1 ]; then
  presets=ci
else
  presets=${PA_TEST_PRESETS:-"ci libcxx-asan tsan macos-arm64 macos-x86_64"}
fi
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
# Many tests wait on sockets, cupsd and child processes: two at a time per processor keeps the
# processors busy without starving the tests that have deadlines.
test_jobs=$((jobs * 2))

for preset in $presets; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "$preset: build"
  case $preset in macos-*) continue ;; esac  # built for a Mac: nothing to run here
  echo "=== $preset: test"
  # The tests of the shipped shell scripts and of the packaging look at scripts and files, which
  # neither a sanitizer nor another compiler changes: they run once, in ci.
  only=()
  [ "$preset" = ci ] || only=(-LE packaging -E '^(FleetScripts|DeployGuide)[.]')
  if [ "$preset" = tsan ]; then
    ctest --preset "$preset" -j "$test_jobs" --timeout 300 "${only[@]}"
  else
    # As on macOS, the temporary folder is reached through a link and its name ends in "/" (tsan
    # keeps the system's, so both shapes are tested).
    tmp_real=$(mktemp -d)
    # Open to other users, as /tmp is: the deployment tests act as a stand-in user beneath it.
    chmod 755 "$tmp_real"
    ln -s "$tmp_real" "$tmp_real.link"
    status=0
    TMPDIR="$tmp_real.link/" ctest --preset "$preset" -j "$test_jobs" --timeout 300 \
      ${only[@]+"${only[@]}"} || status=$?
    rm -rf "$tmp_real" "$tmp_real.link"
    [ "$status" -eq 0 ] || exit "$status"
  fi
  if [ "$preset" = ci ]; then
    # The benchmark is not a test; a small run only shows that it still works end to end.
    echo "=== $preset: benchmark, small run"
    "build/$preset/bench/transfer_bench" -mib 16 -runs 1 >/dev/null
    "build/$preset/bench/transfer_bench" -mode small -files 100 >/dev/null
    "build/$preset/bench/transfer_bench" -mode soak -files 100 -big 2 >/dev/null
    "build/$preset/bench/transfer_bench" -mode reports -files 100 -runs 1 >/dev/null
  fi
  step "$preset: test"
done

if [ "$quick" = 0 ]; then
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
  step "self-contained build"

  # Every fuzz target for a short while on its committed corpus (clang, ASan+UBSan); a crash
  # fails.
  if [ "${PA_TEST_FUZZ:-1}" != 0 ]; then
    echo "=== fuzz: short runs"
    bash scripts/fuzz.sh
    step "fuzz"
  fi
fi

echo "=== passed, on $jobs processors:"
printf '  %s\n' "${summary[@]}"
printf '  %-28s %5d s\n' "total" "$SECONDS"
