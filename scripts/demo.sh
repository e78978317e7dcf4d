#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the gateway, skyrelay, on the simulated board
# with its LCD drawn in the terminal, against a local MQTT broker (Debian's mosquitto) and devcloud (the
# local stand-in for the cloud service), each on a free loopback port. It prints commands to try beside
# it: one switches the LED over MQTT, one shows the readings the gateway publishes, one lists the readings
# the cloud took with the telora command (built too) against the demo's directory.
#   DEMO_DIR   keep the demo's files here, so a second run finds the board already set up
#              (default: a temporary directory removed at the end)
#   READINGS   how many passes (readings) skyrelay makes, one a second (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

readings=${READINGS:-30}
if ! [[ $readings =~ ^[1-9][0-9]*$ ]]; then
  echo "READINGS must be a positive whole number, not \"$readings\"" >&2
  exit 2
fi

bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target devcloud skyrelay telora-cli

work=${DEMO_DIR:-}
temporary=
if [ -z "$work" ]; then
  work=$(mktemp -d)
  temporary=yes
fi
# The runner is waited for in the background, so that a TERM or HUP sent to this script reaches it at once
# (a shell defers its traps while a foreground child runs); it then ends everything it started.
# A closed terminal sends HUP to the whole session at once: the runner ends what it started by itself, and
# the clean-up here ignores further signals, so that a second one cannot cut its wait for the runner short
# and remove the directory under a broker that is still running.
runner=
finish() {
  trap '' INT TERM HUP
  if [ -n "$runner" ]; then
    kill "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  if [ -n "$temporary" ]; then rm -rf "$work"; fi
}
trap finish EXIT
# Ended by a signal, the status says which, as a shell's does (128 + the signal).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
TELORA_CLI="$PWD/$build_dir/tools/telora/telora" bash scripts/run-gateway.sh "$PWD/$build_dir/devcloud/devcloud" "$PWD/$build_dir/src/skyrelay" "$work" \
  "$readings" &
runner=$!
status=0
wait "$runner" || status=$?
runner=
exit "$status"
