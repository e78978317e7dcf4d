#!/usr/bin/env bash
# Runs the board's road against a fresh or kept devcloud: provisions a user and an account (once per work
# directory), starts devcloud on a free port, and runs board-road on the simulated board.
#   run-road.sh DEVCLOUD BOARD_ROAD WORK_DIR [READINGS] [INTERVAL_MS]
set -euo pipefail
devcloud=$1
board_road=$2
work=$3
readings=${4:-5}
interval_ms=${5:-1000}
mkdir -p "$work"

devcloud_pid=
stop_devcloud() {
  if [ -n "$devcloud_pid" ]; then kill "$devcloud_pid" 2>/dev/null || true; wait "$devcloud_pid" 2>/dev/null || true; fi
}
trap stop_devcloud EXIT

user=board@telora.test
credentials="$work/credentials"
if [ ! -f "$credentials" ]; then
  # A fresh password for every new work directory; it lives only in this 0600 file.
  (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$credentials")
  "$devcloud" --data "$work/devcloud-data" --add-user "$user" < "$credentials"
  account=$("$devcloud" --data "$work/devcloud-data" --add-account "$user" --account-name "Demo lab")
  (umask 077; printf '%s' "$account" | sed -n 's/.*"activationCode":"\([^"]*\)".*/\1/p' > "$work/activation-code")
fi

"$devcloud" --port 0 --data "$work/devcloud-data" --config "$work/config.json" > "$work/devcloud.log" 2>&1 &
devcloud_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on' "$work/devcloud.log" 2>/dev/null && break
  kill -0 "$devcloud_pid" 2>/dev/null || { cat "$work/devcloud.log"; exit 1; }
  sleep 0.1
done
grep '^listening on' "$work/devcloud.log"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/devcloud.log")
echo "dashboard: https://127.0.0.1:$port/ (log in as $user, password in $credentials, CA $work/devcloud-data/ca.pem)"

cd "$work"
TELORA_BOARD=simulated TELORA_PASSWORD=$(cat "$credentials") "$board_road" --user "$user" --activation-code "$(cat activation-code)" \
  --readings "$readings" --interval-ms "$interval_ms"
