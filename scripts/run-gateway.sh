#!/usr/bin/env bash
# Runs the gateway on the simulated board against a local broker and a local devcloud, all on loopback:
# provisions a cloud user and account and an MQTT user (once per work directory, random passwords kept in
# 0600 files there), starts mosquitto and devcloud on free ports, writes skyrelay's settings file and runs
# skyrelay in the foreground for READINGS passes. Every process it started is ended when it ends, also on
# Ctrl-C.
#   run-gateway.sh DEVCLOUD SKYRELAY WORK_DIR [READINGS]
#   TELORA_CLI  the telora command: when given, a ready command that lists the board's readings is shown
set -euo pipefail
devcloud=$1
skyrelay=$2
work=$3
readings=${4:-30}
if ! [[ $readings =~ ^[1-9][0-9]*$ ]]; then
  echo "READINGS must be a positive whole number, not \"$readings\"" >&2
  exit 2
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
# True while the process runs: an ended one that is not reaped yet (a zombie) has ended.
running() {
  kill -0 "$1" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
# Ends one process: TERM, then, should it still run after PATIENCE tenths of a second, TERM again (a broker
# that had just been sent a HUP, which it takes for "reload", can miss the first one), and KILL 3 seconds
# later. It is not waited for with `wait`: in this clean-up, bash can take a child it reaped already for one
# still to come and block until every other child ends, the broker included.
end_process() {
  local pid=$1 patience=$2 tenths
  kill "$pid" 2>/dev/null || true
  for ((tenths = 1; tenths <= patience + 30; tenths++)); do
    running "$pid" || return 0
    if ((tenths == patience)); then kill "$pid" 2>/dev/null || true; fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
# Newest first: skyrelay ends before the broker and the cloud it talks to; it is given 10 seconds (it ends
# its pass and gives the request on its way 5), the others 3. A closed terminal sends HUP to every process
# of the session at once, and whoever started this script may send a TERM on top: once the clean-up runs,
# further signals are ignored, since one that cut its wait short would end the script with the broker
# still running.
stop_all() {
  trap '' INT TERM HUP
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    end_process "${pids[i]}" "$([ "$i" = "${skyrelay_index:-}" ] && echo 100 || echo 30)"
  done
}
trap stop_all EXIT
# Ended by a signal, the status says which, as a shell's does (128 + the signal).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

secret() { (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$1"); }

cloud_user=board@telora.test
mqtt_user=relay
if [ ! -f "$work/cloud-password" ]; then
  secret "$work/cloud-password"
  "$devcloud" --data "$work/devcloud-data" --add-user "$cloud_user" < "$work/cloud-password" > /dev/null
  "$devcloud" --data "$work/devcloud-data" --add-account "$cloud_user" --account-name "Demo lab" > /dev/null
fi
if [ ! -f "$work/mqtt-password" ]; then
  secret "$work/mqtt-password"
  # Written in the clear and hashed in place, so the password never shows in a process list.
  (umask 077; printf '%s:%s\n' "$mqtt_user" "$(cat "$work/mqtt-password")" > "$work/mosquitto.passwd")
  mosquitto_passwd -U "$work/mosquitto.passwd"
fi

# A loopback port that nothing answers on now.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}

mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for _ in 1 2 3; do
  mqtt_port=$(free_port)
  cat > "$work/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous false
password_file $work/mosquitto.passwd
persistence false
user $(id -un)
# No message larger than 64 KiB: readings and LED commands are a few bytes, and a client's huge message
# would otherwise be held whole in the broker and in every subscriber.
max_packet_size 65536
CONF
  "$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
  mosquitto_pid=$!
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break
    kill -0 "$mosquitto_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$mosquitto_pid" 2>/dev/null; then pids+=("$mosquitto_pid"); break; fi
  mosquitto_pid=
done
[ -n "${mosquitto_pid:-}" ] || { cat "$work/mosquitto.log"; exit 1; }

"$devcloud" --port 0 --data "$work/devcloud-data" --config "$work/config.json" > "$work/devcloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^listening on' "$work/devcloud.log" 2>/dev/null && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/devcloud.log"; exit 1; }
  sleep 0.1
done

(umask 077; cat > "$work/skyrelay.json" <<JSON
{"mqtt_user": "$mqtt_user", "mqtt_password": "$(cat "$work/mqtt-password")",
 "cloud_user": "$cloud_user", "cloud_password": "$(cat "$work/cloud-password")",
 "mqtt_host": "127.0.0.1", "mqtt_port": $mqtt_port}
JSON
)

cloud_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/devcloud.log" | head -1)
# The MQTT clients read their options, the broker's log-in included, from $XDG_CONFIG_HOME: the password
# stays off their command lines, which every user of the machine can read in the process list.
clients=$work/mqtt-clients
(umask 077; mkdir -p "$clients"
 for client in mosquitto_pub mosquitto_sub; do
   printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n' "$mqtt_port" "$mqtt_user" "$(cat "$work/mqtt-password")" \
     > "$clients/$client"
 done)
cat <<HINT
broker 127.0.0.1:$mqtt_port, devcloud https://127.0.0.1:$cloud_port/ (the dashboard); files in
  $work
dashboard log-in: $cloud_user, password in cloud-password there, its CA devcloud-data/ca.pem
Try, in another terminal (the clients' options, log-in included, are in mqtt-clients there):
  XDG_CONFIG_HOME=$clients mosquitto_pub -t LUCE -m ON
  XDG_CONFIG_HOME=$clients mosquitto_sub -t temperatura
skyrelay runs $readings passes (Ctrl-C stops it sooner); the temperature can be set in
  $work/board-control.json
HINT
if [ -n "${TELORA_CLI:-}" ]; then
  # The gateway's own configuration and stores: its log-in and device serve the command as they are.
  cat <<HINT
The readings the cloud took in the last ten minutes, with the telora command:
  $TELORA_CLI -C $work --data --pretty \\
    retrieve-data \$((\$(date +%s) - 600)) \$(date +%s) --sensor temperatura
HINT
fi

cd "$work"
# In the background, waited for: a shell defers its traps until a foreground child ends, so a TERM sent to
# this script would otherwise leave everything running until skyrelay had made all its passes. Ctrl-C
# still stops it: the INT trap ends the script, and the EXIT trap skyrelay with the rest.
TELORA_BOARD=simulated SKYRELAY_SETTINGS="$work/skyrelay.json" SKYRELAY_PASSES=$readings "$skyrelay" &
skyrelay_index=${#pids[@]}
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
unset 'pids[-1]'
exit "$status"
