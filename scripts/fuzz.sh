#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer+UBSan) and runs each one for a bounded
# time on a scratch copy of its committed corpus (fuzz/corpus/<target>), so that a run never
# writes into the repository. Any crash, leak, sanitizer report or timeout fails the script; the
# input that caused it is kept under build/fuzz/artifacts/.
#
#   scripts/fuzz.sh                        # every target, 15 s each, one per processor at a time
#   PA_FUZZ_SECONDS=600 scripts/fuzz.sh config pem   # chosen targets, longer
#   PA_FUZZ_BUILD_ONLY=1 scripts/fuzz.sh             # only the build
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${PA_FUZZ_SECONDS:-15}
build=build/fuzz
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DPA_BUILD_FUZZ=ON -DPA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"
[ "${PA_FUZZ_BUILD_ONLY:-0}" = 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pa-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# One target's run; its outcome goes to $scratch/<name>.out, and its status is the run's.
run_target() {
  local name=$1 corpus="$scratch/$1" log="$scratch/$1.log" out="$scratch/$1.out"
  local extra=()
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  # The configuration may be up to 1 MiB; 128 KiB holds a key of 32,000 parts and more.
  if [ "$name" = config ]; then extra+=(-max_len=131072); fi
  if "$build/fuzz/fuzz_$name" "$corpus" -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      ${extra[@]+"${extra[@]}"} >"$log" 2>&1; then
    { grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | tr '\n' ' '; echo; } >"$out"
  else
    { echo "fuzz_$name FAILED; its output ends with:"; tail -n 40 "$log"; } >"$out"
    return 1
  fi
}

# As many targets at a time as there are processors (each run uses one), reported in order.
failed=0
i=0
while [ "$i" -lt ${#targets[@]} ]; do
  batch=("${targets[@]:i:jobs}")
  i=$((i + jobs))
  pids=()
  for name in "${batch[@]}"; do
    run_target "$name" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    wait "${pids[$k]}" || failed=1
    echo "=== fuzz_${batch[$k]}: ${seconds}s"
    cat "$scratch/${batch[$k]}.out"
  done
done
exit "$failed"
