#!/usr/bin/env bash
# Builds the libFuzzer target over the engine's core with clang (address and undefined
# behaviour sanitizers) in a build folder of its own, and runs it for a bounded time from the
# seed corpus in fuzz/corpus/. Exits non-zero on any crash, leak or sanitizer report.
#
#   scripts/fuzz.sh                 60 seconds
#   FUZZ_SECONDS=600 scripts/fuzz.sh
#
# Environment: FUZZ_SECONDS (60), FUZZ_JOBS (parallel fuzzing processes, 1), FUZZ_BUILD_DIR
# (build-fuzz/). New inputs found go to FUZZ_BUILD_DIR/corpus (the seeds stay as they are);
# a crashing input is written to FUZZ_BUILD_DIR/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (apt-get install clang)" >&2; exit 2; }

# Only the fuzz target is built; the rest of the tree is configured but left alone.
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZABRN_FUZZ=ON -DZABRN_TESTS=OFF -DZABRN_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target core_fuzzer

mkdir -p "$build/corpus" "$build/artifacts"
log="$build/fuzz.log"
echo "fuzz.sh: running core_fuzzer for $seconds s ($jobs job(s)); log in $log"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
rc=0
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
      -artifact_prefix="$build/artifacts/")
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
# The first corpus folder takes what is new; the seeds are read only.
cd "$build"  # with -jobs each worker writes its own fuzz-N.log here
rm -f "$build"/fuzz-*.log
"$build/bin/core_fuzzer" "${args[@]}" "$build/corpus" "$root/fuzz/corpus" >"$log" 2>&1 || rc=$?

logs=("$log")
for worker_log in "$build"/fuzz-*.log; do [ -e "$worker_log" ] && logs+=("$worker_log"); done
# Each worker's final stats (with -jobs the parent's log repeats them: count each log once).
if [ "${#logs[@]}" -gt 1 ]; then stats_logs=("${logs[@]:1}"); else stats_logs=("$log"); fi
awk '/^stat::number_of_executed_units:/ {runs += $2} /^stat::peak_rss_mb:/ {if ($2 > rss) rss = $2}
     /^stat::new_units_added:/ {added += $2}
     END {printf "fuzz.sh: %d inputs run, %d new ones added to the corpus, peak RSS %d MB\n", runs, added, rss}' \
  "${stats_logs[@]}" || true
pattern="ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|==[0-9]+==ERROR|deadly signal|core_fuzzer: "
if [ "$rc" -ne 0 ] || grep -qE "$pattern" "${logs[@]}"; then
  echo "fuzz.sh: FAILED (status $rc); the report:" >&2
  grep -nE -A30 "$pattern" "${logs[@]}" | head -80 >&2 || tail -60 "$log" >&2
  ls "$build/artifacts" >&2 2>/dev/null || true
  exit 1
fi
echo "fuzz.sh: no crash, leak or sanitizer report in $seconds s"
