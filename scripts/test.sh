#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   BUILD_DIR      build directory (default: build)
#   CXX            compiler (default: the system's c++)
#   CMAKE_ARGS     extra arguments for the configure step
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
