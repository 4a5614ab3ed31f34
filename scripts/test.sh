#!/usr/bin/env bash
# Installs what the tests need, builds with warnings as errors, and runs every test.
# The database tests start their own private MariaDB servers; nothing else must run.
# ZABRN_JOBS limits the cores that the build and the tests use (all of them when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DZABRN_WERROR=ON -DZABRN_TESTS=ON -DZABRN_BENCHMARKS=ON
cd "${ZABRN_BUILD_DIR:-$root/build}"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-tests=error -j"${ZABRN_JOBS:-$(nproc)}" --timeout 600
