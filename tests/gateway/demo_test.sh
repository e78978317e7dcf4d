#!/usr/bin/env bash
# demo_test.sh RUN_GATEWAY DEVCLOUD SKYRELAY: the demo's runner, as a user starts it (without a terminal):
# it must run its passes, show the commands to try, end every process it started and print no password.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

output=$(SKYRELAY_WAIT_SCALE=20 bash "$1" "$2" "$3" "$work" 3 2>&1)
echo "$output"
for expected in "mosquitto_pub -h 127.0.0.1 -p [0-9]* -u relay .* -t LUCE -m ON" \
                "mosquitto_sub -h 127.0.0.1 -p [0-9]* -u relay .* -t temperatura"; do
  grep -q -- "$expected" <<<"$output" || { echo "the demo does not show: $expected"; exit 1; }
done
grep -q '"Send to Cloud   "' "$work/board-state.json" || { echo "the last pass did not reach the cloud"; exit 1; }
if pgrep -f -- "$work" >/dev/null; then
  echo "left running:"; pgrep -af -- "$work"; exit 1
fi
for secret in mqtt-password cloud-password; do
  if grep -rqF -- "$(cat "$work/$secret")" <(echo "$output") "$work/devcloud.log" "$work/mosquitto.log"; then
    echo "$secret was printed"; exit 1
  fi
done
[ "$(stat -c %a "$work/skyrelay.json")" = 600 ] || { echo "settings file readable by others"; exit 1; }
