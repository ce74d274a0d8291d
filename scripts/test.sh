#!/usr/bin/env bash
# test.sh - builds everything (Release) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
# --no-tests=error: a configure that found no GoogleTest builds no tests, and
# that must not pass for a green run.
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900 --no-tests=error
