#!/usr/bin/env bash
# demo_test.sh RUN_GATEWAY DEVCLOUD SKYRELAY TELORA: the demo's runner, as a user starts it (without a
# terminal): it must run its passes, show the commands to try (the telora one works as printed), end every
# process it started and print no password.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export TELORA_CLI=$4
output=$(SKYRELAY_WAIT_SCALE=20 bash "$1" "$2" "$3" "$work" 3 2>&1)
echo "$output"
for expected in "^  XDG_CONFIG_HOME=$work/mqtt-clients mosquitto_pub -t LUCE -m ON$" \
                "^  XDG_CONFIG_HOME=$work/mqtt-clients mosquitto_sub -t temperatura$"; do
  grep -q -- "$expected" <<<"$output" || { echo "the demo does not show: $expected"; exit 1; }
done
# The hints fit 100 columns (but for the telora command's own path) and put no password on a command line.
if grep -v -F -- "$TELORA_CLI" <<<"$output" | grep -v '^skyrelay: ' | grep '.\{101\}'; then
  echo "a hint is wider than 100 columns"; exit 1
fi
if grep -e ' -P ' -e '--pw' <<<"$output"; then echo "a hint puts a password on the command line"; exit 1; fi
[ "$(stat -c %a "$work/mqtt-clients/mosquitto_sub")" = 600 ] || { echo "the clients' options are readable by others"; exit 1; }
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

# Stopped from outside while skyrelay would run for a long time (a TERM to the runner, as a service manager
# or a closed session sends it): everything it started ends within seconds, not after its passes.
# In a session of its own, so that a failed check can still end all of it.
rm -f "$work/board-state.json"
SKYRELAY_WAIT_SCALE=1 setsid bash "$1" "$2" "$3" "$work" 100000 >"$work/second-run.txt" 2>&1 &
runner=$!
for _ in $(seq 1 300); do
  grep -q '"Temp: ' "$work/board-state.json" 2>/dev/null && break
  sleep 0.1
done
grep -q '"Temp: ' "$work/board-state.json" || { echo "the second run did not reach its passes"; cat "$work/second-run.txt"; exit 1; }
# The telora command it shows, run as printed while the gateway sends, lists the readings the cloud took.
for _ in $(seq 1 300); do
  grep -q '"Send to Cloud   "' "$work/board-state.json" 2>/dev/null && break
  sleep 0.1
done
example=$(grep -A1 -- "-C $work --data --pretty" "$work/second-run.txt") ||
  { echo "the demo does not show the telora command"; cat "$work/second-run.txt"; kill -TERM "$runner"; exit 1; }
listed=$(eval "$example") || { echo "the shown telora command failed: $example"; kill -TERM "$runner"; exit 1; }
grep -q '"componentName": "temperatura"' <<<"$listed" && grep -q '"value": "' <<<"$listed" ||
  { echo "the shown telora command listed no reading: $listed"; kill -TERM "$runner"; exit 1; }
# The MQTT clients' hints work as printed: the subscriber sees a reading, the publisher's command is taken.
sub=$(grep -- ' mosquitto_sub -t temperatura$' "$work/second-run.txt")
reading=$(eval "${sub# } -C 1 -W 20") || { echo "the shown mosquitto_sub failed: $sub"; kill -TERM "$runner"; exit 1; }
[[ $reading =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "the shown mosquitto_sub received \"$reading\""; kill -TERM "$runner"; exit 1; }
pub=$(grep -- ' mosquitto_pub -t LUCE -m ON$' "$work/second-run.txt")
eval "${pub# }" || { echo "the shown mosquitto_pub failed: $pub"; kill -TERM "$runner"; exit 1; }
kill -TERM "$runner"
for _ in $(seq 1 100); do
  pgrep -f -- "$work" >/dev/null || break
  sleep 0.1
done
if pgrep -f -- "$work" >/dev/null; then
  echo "left running 10 s after a TERM:"; pgrep -af -- "$work"; kill -KILL -- "-$runner"; exit 1
fi
status=0
wait "$runner" || status=$?
[ "$status" = 143 ] || { echo "a TERM ended the runner with status $status, not 143 (128 + TERM)"; exit 1; }

# A closed terminal: the runner started from an interactive shell in a terminal of its own, which then goes
# away. The kernel and the shell both send HUP to every process of the job, broker and devcloud included;
# nothing may be left running.
if command -v script >/dev/null; then
  rm -f "$work/board-state.json"
  mkfifo "$work/typed"
  setsid script -qfc "bash --norc -i" /dev/null <"$work/typed" >/dev/null 2>&1 &
  terminal=$!
  exec 7>"$work/typed"
  printf 'SKYRELAY_WAIT_SCALE=1 bash %q %q %q %q 100000 >%q 2>&1\n' "$1" "$2" "$3" "$work" "$work/third-run.txt" >&7
  for _ in $(seq 1 300); do
    grep -q '"Temp: ' "$work/board-state.json" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '"Temp: ' "$work/board-state.json" || { echo "the third run did not reach its passes"; cat "$work/third-run.txt"; kill -KILL -- "-$terminal"; exit 1; }
  kill -KILL "$terminal"
  exec 7>&-
  wait "$terminal" 2>/dev/null || true
  for _ in $(seq 1 200); do
    pgrep -f -- "$work" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f -- "$work" >/dev/null; then
    echo "left running 20 s after the terminal closed:"; pgrep -af -- "$work"; kill -KILL $(pgrep -f -- "$work"); exit 1
  fi
fi

# A READINGS that is no positive whole number is refused at once, by the runner and by the demo (before
# it builds anything), instead of running for ever.
for bad in abc 0 -3 1.5 "2 3"; do
  for script in "$1" "$(dirname "$1")/demo.sh"; do
    status=0
    if [ "$script" = "$1" ]; then
      said=$(timeout 20 bash "$script" "$2" "$3" "$work/refused" "$bad" 2>&1) || status=$?
    else
      said=$(READINGS=$bad timeout 20 bash "$script" 2>&1) || status=$?
    fi
    [ "$status" = 2 ] || { echo "$script ran with READINGS=\"$bad\" (status $status): $said"; exit 1; }
    grep -qF "READINGS must be a positive whole number, not \"$bad\"" <<<"$said" ||
      { echo "$script did not say why READINGS=\"$bad\" was refused: $said"; exit 1; }
  done
done
grep -qx "max_packet_size 65536" "$work/mosquitto.conf" || { echo "the demo's broker takes messages of any size"; exit 1; }
