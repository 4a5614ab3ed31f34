#!/usr/bin/env bash
# Configures and builds Zabrin into build/ (or $ZABRN_BUILD_DIR), on $ZABRN_JOBS cores (all
# of them when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZABRN_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"${ZABRN_JOBS:-$(nproc)}"
