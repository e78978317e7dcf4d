#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts devcloud (the local stand-in for the cloud
# service) on a free port, provisions a user and an account for the board, and runs the board's road on
# the simulated board against it: log in, create and activate the device, register the temperature
# sensor, send readings and read them back.
#   DEMO_DIR   keep the demo's files here, so a second run finds the board already set up
#              (default: a temporary directory removed at the end)
#   READINGS   how many readings to send, one a second (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target devcloud board-road

work=${DEMO_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
bash scripts/run-road.sh "$PWD/$build_dir/devcloud/devcloud" "$PWD/$build_dir/examples/board-road" \
  "$(mkdir -p "$work" && cd "$work" && pwd)" "${READINGS:-5}"
