#!/usr/bin/env bash
# road_test.sh RUN_ROAD DEVCLOUD BOARD_ROAD
set -euo pipefail
run_road=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

first=$(bash "$run_road" "$2" "$3" "$work" 3 1000)
echo "$first"
for expected in "device created" "device activated" "sensor registered: temperatura" "reading 3: .* -> sent (201)" \
                '"rowCount":3'; do
  grep -q "$expected" <<<"$first" || { echo "first run lacks: $expected"; exit 1; }
done

second=$(bash "$run_road" "$2" "$3" "$work" 2 1000)
echo "$second"
grep -q "reading 2: .* -> sent (201)" <<<"$second" || { echo "second run did not send"; exit 1; }
if grep -q "device created\|sensor registered" <<<"$second"; then
  echo "second run set the board up again instead of using its stores"
  exit 1
fi
# Secrets never reach the service's log.
if grep -q "$(cat "$work/credentials")" "$work/devcloud.log"; then echo "password in the log"; exit 1; fi
