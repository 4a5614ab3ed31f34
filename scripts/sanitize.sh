#!/usr/bin/env bash
# Builds Zabrin with run-time checkers and runs the tests of the engine, the service, the
# console and the settings editor under them (each test program once). The tests start
# private MariaDB servers and the programs themselves (zabrnsvc, ...), which are built with
# the same checkers and report into the same folder.
#
#   scripts/sanitize.sh thread     ThreadSanitizer: data races, lock order
#   scripts/sanitize.sh address    AddressSanitizer with UndefinedBehaviorSanitizer: memory
#                                  errors, leaks, undefined behaviour
#
# Builds in build-tsan/ or build-asan/ (ZABRN_BUILD_DIR) on ZABRN_JOBS cores (all when
# unset), and runs at most three tests at once (fewer with a smaller ZABRN_JOBS). The reports
# go to <build>/sanitizer/, one file per process that reported; scripts/sanitize/*.supp list
# what is left out (only reports inside libraries of others). The last line says whether
# anything was reported; the exit status is 0 only when no test failed and nothing was
# reported.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
# The address build is compiled with clang: with g++ the undefined-behaviour checker keeps a
# runtime of its own that writes its reports to standard error, not into the report files.
case "$kind" in
  thread) build=${ZABRN_BUILD_DIR:-$root/build-tsan} compiler=g++ ;;
  address) build=${ZABRN_BUILD_DIR:-$root/build-asan} compiler=clang++ ;;
  *) echo "usage: scripts/sanitize.sh thread|address" >&2; exit 2 ;;
esac
jobs=${ZABRN_JOBS:-$(nproc)}
# The test programs that are run, and the programs that they start.
targets=(core_test odbc_test engine_test service_test service_cli_test systemd_test console_test configurator_test
         zabrnsvc zabrnapp zabrncfg)

"$root/scripts/deps.sh" --fuzz  # the packages of the build and the tests, and clang
echo "sanitize.sh: building with ZABRN_SANITIZE=$kind in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DZABRN_SANITIZE="$kind" -DZABRN_TESTS=ON -DZABRN_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

reports=$build/sanitizer
rm -rf "$reports"
mkdir -p "$reports"
# Every process writes its reports to $reports/<checker>.<program>.<pid>, and its test fails
# through the exit status. ThreadSanitizer goes on after a race, so that one run shows all of
# a program's races; AddressSanitizer and UndefinedBehaviorSanitizer stop the process at its
# first report. scripts/sanitize/<checker>.supp, where it exists, lists reports left out.
common="log_path=$reports/$kind:log_exe_name=1:print_suppressions=0"
supp() { [ -f "$root/scripts/sanitize/$1.supp" ] && echo ":suppressions=$root/scripts/sanitize/$1.supp" || true; }
# Qt, D-Bus, GLib, unixODBC and the MariaDB driver are not built with ThreadSanitizer: it
# cannot see their own synchronisation (Qt's mutexes and reference counts are atomics and
# futexes of their own), so the calls they make into the C library (free, memcpy,
# pthread_*) would be reported as races among themselves. ignore_noninstrumented_modules
# checks only such calls made from our code; every access of our code is still checked.
export TSAN_OPTIONS="$common$(supp thread):ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="print_suppressions=0$(supp leak)"
export UBSAN_OPTIONS="$common$(supp undefined):print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

# The tests whose program is one of those built.
numbers=$(cd "$build" && ctest -N -V | awk -v wanted=" ${targets[*]} " '
  /^[0-9]+: Test command: / { n = $1; sub(/:$/, "", n); program = $4; sub(/.*\//, "", program)
                              if (index(wanted, " " program " ")) list = list "," n }
  END { print substr(list, 2) }')
rc=0
(cd "$build" && ctest -I "0,0,0,$numbers" --output-on-failure -j"$(( jobs < 3 ? jobs : 3 ))" --timeout 900) || rc=$?

# One line per report: the program, the checker's summary and the first frame in this tree;
# repeated reports once, with their number.
summary=$(find "$reports" -type f -size +0 | sort | xargs -r awk -v root="$root/" '
  function flush() {
    if (first == "") return
    what = (summary != "" && first !~ /runtime error:/) ? summary : first
    sub(/ \(pid=[0-9]+\)/, "", what)
    printf "  %s: %s%s\n", program, substr(what, 1, 160), (ours != "" ? ", from " ours : "")
    first = summary = ours = ""
  }
  FNR == 1 { flush(); program = FILENAME; sub(/.*\//, "", program); sub(/\.[0-9]+$/, "", program) }
  /^WARNING: ThreadSanitizer|^==.*==ERROR: |: runtime error: / { flush(); first = $0; sub(/^==.*==ERROR: /, "", first); sub(/^WARNING: /, "", first); next }
  /^SUMMARY: / { summary = substr($0, 10) }
  ours == "" && /^ +#[0-9]+ / && index($0, root) { ours = substr($0, index($0, root) + length(root)); sub(/ .*/, "", ours) }
  END { flush() }' | sort | uniq -c | sed 's/^ *1 //; s/^ *\([0-9][0-9]*\) \(.*\)$/\2 (\1 times)/')
count=$(printf '%s' "$summary" | grep -c . || true)
[ -z "$summary" ] || printf '%s\n' "$summary"
if [ "$count" -gt 0 ]; then
  echo "sanitize.sh: $kind: REPORTS FOUND: $count kinds of report (above; whole reports in $reports)"
  exit 1
elif [ "$rc" -ne 0 ]; then
  echo "sanitize.sh: $kind: no reports, but tests failed (ctest status $rc)"
  exit 1
fi
echo "sanitize.sh: $kind: no reports; every test passed"
