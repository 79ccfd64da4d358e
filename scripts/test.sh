#!/usr/bin/env bash
# Installs what the build and the tests need, builds print-agent and runs the whole test suite in
# each configuration (CMakePresets.json; README.md's Testing section says what each one catches):
#   ci            g++, warnings as errors, optimised code; every test, with a macOS-like TMPDIR
#                 (reached through a link, ending in "/"), then the transfer benchmark once in
#                 each mode on small sizes, only to show that it still works
#   libcxx-asan   clang on LLVM's libc++ (the standard library of macOS), warnings as errors,
#                 under AddressSanitizer+UBSan; every test but those of the shipped scripts, the
#                 documents' commands and the packaging, and two of the kill table's eight rows,
#                 with the macOS-like TMPDIR
#   tsan          g++ under ThreadSanitizer; the tests of the code that runs threads (not the
#                 protocol's parsers, the documents' or the scripts'), the kill table as above
#   macos-arm64   the programs, the tests and the benchmark cross-built for macOS on Apple
#                 silicon with Zig, warnings as errors; nothing runs them, as there is no Mac here
#   macos-x86_64  the same for Intel Macs
# then a self-contained build of the programs, which must need nothing beyond the system's base
# libraries (the C library and libcups), and every fuzz target for a short while. What is only
# built (macOS, self-contained, the fuzz targets) is built beside the rest at the lowest priority,
# on the processors that the tests leave idle; the run waits for it before the fuzzing.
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

# What the first build needs first; the rest (CUPS, LibreOffice, clang, Zig ...) is installed
# beside that build, and waited for before anything uses it.
bash scripts/install-deps.sh build
step "dependencies for building"
mkdir -p build
deps_log=build/deps.log
deps_done=build/deps.done
rm -f "$deps_log" "$deps_done" "$deps_done.failed"
(
  start=$SECONDS
  if bash scripts/install-deps.sh </dev/null >"$deps_log" 2>&1; then
    printf '%-28s %5d s\n' "other dependencies (beside)" $((SECONDS - start)) >"$deps_done"
  else
    : >"$deps_done.failed"
    exit 1
  fi
) &
deps_pid=$!
# wait_deps: until the rest is installed (once; a failure ends the run with its output)
wait_deps() {
  [ -n "$deps_pid" ] || return 0
  local status=0
  wait "$deps_pid" || status=$?
  deps_pid=
  if [ "$status" != 0 ]; then
    echo "=== installing the dependencies failed:"
    cat "$deps_log"
    exit "$status"
  fi
  cat "$deps_log"
  summary+=("$(cat "$deps_done")")
}

if [ "$quick" = 1 ]; then
  presets=ci
else
  presets=${PA_TEST_PRESETS:-"ci libcxx-asan tsan macos-arm64 macos-x86_64"}
fi
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
# Many tests wait on sockets, cupsd and child processes: two at a time per processor keeps the
# processors busy without starving the tests that have deadlines.
test_jobs=$((jobs * 2))

native=()
cross=()
for preset in $presets; do
  case $preset in
    macos-*) cross+=("$preset") ;;  # built for a Mac: nothing to run here
    *) native+=("$preset") ;;
  esac
done

# The builds that are only built, never run here (the macOS ones, the self-contained one, the fuzz
# targets), go on beside the others at the lowest priority: they use what the tests leave idle
# (the tests wait on sockets, cupsd and child processes much of the time) and yield to everything
# else. Their output goes to build/beside.log, shown when they end; a failure among them stops the
# run at the next step.
fleet32=0
for preset in ${native[@]+"${native[@]}"}; do [ "$preset" != ci ] || fleet32=1; done

beside_log=build/beside.log
beside_failed=build/beside.failed
beside_steps=build/beside.steps
mkdir -p build
rm -f "$beside_log" "$beside_failed" "$beside_steps"
beside() {
  # (renice the subshell itself: $$ is the script's process, sh's parent is this subshell)
  renice -n 19 -p "$(sh -c 'echo $PPID')" >/dev/null 2>&1 || true
  local start=$SECONDS
  # (the installation is not this subshell's child: it is waited for by its marker files)
  wait_deps_beside() {
    until [ -e "$deps_done" ]; do
      [ ! -e "$deps_done.failed" ] || return 1
      sleep 1
    done
  }
  done_step() {
    printf '%-28s %5d s\n' "$1 (beside)" $((SECONDS - start)) >>"$beside_steps"
    start=$SECONDS
  }
  # macOS's /bin/bash, for the fleet scripts' lifecycle under it (once per machine; nothing when
  # ../shared/tools has no tarball, and then those tests say they skip)
  if [ "$fleet32" = 1 ]; then
    echo "=== bash 3.2"
    bash scripts/build-bash-3.2.sh
    done_step "bash 3.2"
  fi
  wait_deps_beside
  for preset in ${cross[@]+"${cross[@]}"}; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    done_step "$preset: build"
  done
  [ "$quick" = 0 ] || return 0
  # Packaging: a self-contained build needs nothing beyond the system's base libraries. (The man
  # pages' lint, the formula's syntax and the install layout are ctest tests.)
  # (Exactly the commands docs/admin.md gives; a docs test checks that they are here.)
  echo "=== self-contained build"
  cmake -S . -B build/self-contained -G Ninja -DCMAKE_BUILD_TYPE=Release -DPA_BUILD_TESTS=OFF -DPA_SELF_CONTAINED=ON >/dev/null
  cmake --build build/self-contained --target print-agent print-agent-doctor
  programs=()
  for f in build/self-contained/print-agent*; do
    [ -f "$f" ] && [ -x "$f" ] && programs+=("$f")
  done
  bash scripts/check-packaging.sh self-contained "${programs[@]}"
  done_step "self-contained build"
  if [ "${PA_TEST_FUZZ:-1}" != 0 ]; then
    echo "=== fuzz: build"
    PA_FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
    done_step "fuzz: build"
  fi
}
beside_pid=
fleet32_pid=
stop_beside() {
  [ -z "$beside_pid" ] || kill -TERM -- "-$beside_pid" 2>/dev/null || true
  [ -z "$fleet32_pid" ] || kill -TERM -- "-$fleet32_pid" 2>/dev/null || true
}
trap stop_beside EXIT
set -m  # its own process group, so that an early end of the run stops all of it
(
  # (not "beside || ...": that would turn off set -e inside it)
  trap 'status=$?; [ "$status" = 0 ] || { echo "=== FAILED: the step above"; : >"$beside_failed"; }' EXIT
  beside
) </dev/null >"$beside_log" 2>&1 &
beside_pid=$!
set +m
check_beside() {
  if [ -e "$beside_failed" ]; then
    wait "$beside_pid" || true
    beside_pid=
    echo "=== the builds beside the tests failed; their output:"
    cat "$beside_log"
    exit 1
  fi
}

# ctest for a preset, with the given options. As on macOS, the temporary folder is reached through
# a link and its name ends in "/" (tsan keeps the system's, so both shapes are tested).
run_ctest() {
  local preset=$1
  shift
  if [ "$preset" = tsan ]; then
    ctest --preset "$preset" -j "$test_jobs" --timeout 300 "$@"
    return
  fi
  local tmp_real status=0
  tmp_real=$(mktemp -d)
  # Open to other users, as /tmp is: the deployment tests act as a stand-in user beneath it.
  chmod 755 "$tmp_real"
  ln -s "$tmp_real" "$tmp_real.link"
  TMPDIR="$tmp_real.link/" ctest --preset "$preset" -j "$test_jobs" --timeout 300 "$@" || status=$?
  rm -rf "$tmp_real" "$tmp_real.link"
  return "$status"
}

# The fleet scripts' lifecycle under bash 3.2 waits for the shell, built beside (above): it runs
# after the first tests that end once the shell is there, else beside the fuzzing at the end.
lifecycle32='FleetLifecycle[.].*/bash_3_2'
run_fleet32() {
  echo "=== ci: the fleet scripts under bash 3.2"
  run_ctest ci -R "$lifecycle32" --no-tests=error
  step "ci: fleet scripts, bash 3.2"
  fleet32=0
}
bash32_built() { [ -e "$beside_steps" ] && grep -q '^bash 3.2 ' "$beside_steps"; }
ci_tested=0
for preset in ${native[@]+"${native[@]}"}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "$preset: build"
  check_beside
  wait_deps
  echo "=== $preset: test"
  if [ "$preset" = ci ]; then
    run_ctest "$preset" -E "$lifecycle32"
    # The benchmark is not a test; a small run only shows that it still works end to end.
    echo "=== $preset: benchmark, small run"
    "build/$preset/bench/transfer_bench" -mib 16 -runs 1 >/dev/null
    "build/$preset/bench/transfer_bench" -mode small -files 100 >/dev/null
    "build/$preset/bench/transfer_bench" -mode soak -files 100 -big 2 >/dev/null
    "build/$preset/bench/transfer_bench" -mode reports -files 100 -runs 1 >/dev/null
    "build/$preset/bench/transfer_bench" -mode renewal -runs 1 >/dev/null
  else
    # The tests of the shipped shell scripts, of the documents' commands and of the packaging
    # look at scripts and files, which neither a sanitizer nor another compiler changes: they run
    # once, in ci. So do six of the kill table's eight rows (some 120 runs of the agent, each a
    # costly start under a sanitizer); the two with both storage keys on, whose kills leave every
    # kind of file that the table makes for the restart to read, run here too.
    run_ctest "$preset" -LE packaging \
      -E '(^|/)(Fleet[A-Za-z]*|DeployGuide|DocCommands)[.]|KillTable[.][A-Za-z]*/(Print|Save)(_ResumePrintJobs|_RememberTransfers)?( |$)'
  fi
  step "$preset: test"
  check_beside
  [ "$preset" != ci ] || ci_tested=1
  if [ "$fleet32" = 1 ] && [ "$ci_tested" = 1 ] && bash32_built; then run_fleet32; fi
done

wait_deps
echo "=== the builds beside the tests"
status=0
wait "$beside_pid" || status=$?
beside_pid=
cat "$beside_log"
[ "$status" -eq 0 ] || exit "$status"
[ ! -e "$beside_steps" ] || while IFS= read -r line; do summary+=("$line"); done <"$beside_steps"
step "waiting for them"

fuzz=0
if [ "$quick" = 0 ] && [ "${PA_TEST_FUZZ:-1}" != 0 ]; then fuzz=1; fi
if [ "$fleet32" = 1 ] && [ "$fuzz" = 1 ]; then
  # Still to run: beside the fuzzing, whose targets go one per processor and leave one idle in
  # the last round. Its output follows the fuzzing's.
  fleet32_log=build/fleet32.log
  set -m  # its own process group, which an early end of the run stops (stop_beside)
  run_ctest ci -R "$lifecycle32" --no-tests=error >"$fleet32_log" 2>&1 &
  fleet32_pid=$!
  set +m
elif [ "$fleet32" = 1 ]; then
  run_fleet32
fi

if [ "$fuzz" = 1 ]; then
  # Every fuzz target for a short while on its committed corpus (clang, ASan+UBSan); a crash
  # fails.
  echo "=== fuzz: short runs"
  bash scripts/fuzz.sh
  step "fuzz"
fi

if [ -n "$fleet32_pid" ]; then
  echo "=== ci: the fleet scripts under bash 3.2 (beside the fuzzing)"
  status=0
  wait "$fleet32_pid" || status=$?
  cat "$fleet32_log"
  fleet32_pid=
  [ "$status" -eq 0 ] || exit "$status"
  step "ci: fleet scripts, bash 3.2"
fi

echo "=== passed, on $jobs processors:"
printf '  %s\n' "${summary[@]}"
printf '  %-28s %5d s\n' "total" "$SECONDS"
