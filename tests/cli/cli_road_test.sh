#!/usr/bin/env bash
# The telora command as a user runs it against devcloud: log in with the password on standard input,
# take an account, create and activate the device, register a sensor, submit, read back; with the exit
# status of each step, refusals and usage errors, -C, and the bash completion.
#   cli_road_test.sh TELORA DEVCLOUD COMPLETION_SCRIPT
set -euo pipefail
telora=$1
devcloud=$2
completion=$3
work=$(mktemp -d)
devcloud_pid=
cleanup() {
  if [ -n "$devcloud_pid" ]; then kill "$devcloud_pid" 2>/dev/null || true; wait "$devcloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# expect STATUS INPUT ARGUMENTS...: runs telora in $work with INPUT on standard input and checks the exit
# status; standard output and error are left in $work/out and $work/err.
expect() {
  local expected=$1 input=$2 status=0
  shift 2
  (cd "$work" && "$telora" "$@") < "$input" > "$work/out" 2> "$work/err" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "telora $*: exit status $status, expected $expected"; echo "stdout:"; cat "$work/out"; echo "stderr:"; cat "$work/err"
    exit 1
  fi
}
out_has() { grep -q -- "$1" "$work/out" || fail "standard output lacks '$1': $(cat "$work/out")"; }
err_has() { grep -q -- "$1" "$work/err" || fail "standard error lacks '$1': $(cat "$work/err")"; }

user=me@example.org
(umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$work/password")
echo "not-the-password" > "$work/wrong-password"
"$devcloud" --data "$work/data" --add-user "$user" < "$work/password" > /dev/null
code=$("$devcloud" --data "$work/data" --add-account "$user" --account-name Lab |
       sed -n 's/.*"activationCode":"\([^"]*\)".*/\1/p')
mkdir "$work/board"
"$devcloud" --port 0 --data "$work/data" --config "$work/board/config.json" > "$work/devcloud.log" 2>&1 &
devcloud_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on' "$work/devcloud.log" 2>/dev/null && break
  kill -0 "$devcloud_pid" 2>/dev/null || { cat "$work/devcloud.log"; exit 1; }
  sleep 0.1
done
none=/dev/null

# Where no config.json is, nothing runs and no store is left behind; -C names where to run.
expect 2 $none list-all-devices
err_has "no config.json"
[ -z "$(ls "$work" | grep -v -x -e board -e data -e password -e wrong-password -e devcloud.log -e out -e err)" ] ||
  fail "telora left files where it had no configuration: $(ls "$work")"
expect 2 $none -C no-such-directory list-all-devices
err_has "cannot change to directory no-such-directory"

# Log in: the password is a line of standard input, never an argument.
expect 2 $none -C board login "$user"
err_has "no password on standard input"
expect 1 "$work/wrong-password" -C board login "$user"
out_has '"code":401'
expect 0 "$work/password" -C board -v login "$user"
out_has '"code":200'
[ -f "$work/board/telora-store/authorization.json" ] || fail "login kept no token in the board's stores"
# -v: one line per request with method, URL, status and time, and nothing of the password or the token.
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/devcloud.log")
grep -Eqx "telora: POST https://127\.0\.0\.1:$port/v1/api/auth/token 200 [0-9]+ ms" "$work/err" ||
  fail "-v gave no line for the log-in: $(cat "$work/err")"
user_token=$(sed -n 's/.*"authorization": *"\([^"]*\)".*/\1/p' "$work/board/telora-store/authorization.json")
[ -n "$user_token" ] || fail "no user token in the store"
grep -qF -e "$(cat "$work/password")" -e "$user_token" "$work/err" && fail "-v showed the password or the token"

# A fresh board holds no account: the library refuses the device, and says why.
echo '{"device_id":"board-1","gateway_id":"board-1","device_name":"Lab board","tags":["lab"]}' > "$work/board/device.json"
expect 2 $none -C board create-a-device --json device.json
[ -s "$work/err" ] || fail "a refused request gave no reason"
[ ! -s "$work/out" ] || fail "a refused request printed an answer"
expect 0 $none -C board store-data-account-id-info
out_has '"data_account_name":"Lab"'

# Records: an unknown member is named; the file is read relative to -C.
echo '{"device_id":"board-1","gateway_id":"board-1","device_name":"Lab","tag":["lab"]}' > "$work/board/typo.json"
expect 2 $none -C board create-a-device --json typo.json
err_has 'typo.json: member "tag" is unknown'
expect 0 $none -C board create-a-device --json device.json
out_has '"code":201'

expect 0 $none -C board activate-a-device "$code"
out_has '"deviceToken"'
expect 2 $none -C board activate-a-device "$code"
err_has "already activated"
expect 0 $none -C board is-device-activated
out_has true

expect 0 $none -C board add-component temperatura temperature.v1.0
out_has '"code":201'
expect 0 $none -C board --verbose submit-data temperatura 21.5
out_has '"code":201'
[ "$(wc -l < "$work/err")" -eq 1 ] || fail "-v wrote more than one line for one request: $(cat "$work/err")"
grep -Eqx "telora: POST https://127\.0\.0\.1:$port/v1/api/accounts/[^/ ]+/devices/board-1/data 201 [0-9]+ ms" "$work/err" ||
  fail "-v gave no line for the submission: $(cat "$work/err")"
device_token=$(sed -n 's/.*"deviceToken": *"\([^"]*\)".*/\1/p' "$work/board/telora-store/device_config.json")
[ -n "$device_token" ] || fail "no device token in the store"
grep -qF -e "$device_token" -e "21.5" "$work/err" && fail "-v showed the device token or the body"
expect 2 $none -C board submit-data humidity 40
err_has "Component is not registered"
err_has "telora add-component humidity TYPE"
now=$(date +%s)
expect 0 $none -C board --data retrieve-data $((now - 600)) $((now + 600)) --sensor temperatura
out_has '"value":"21.5"'
grep -q '^{"code"' "$work/out" && fail "--data printed the whole envelope"
expect 0 $none -C board --pretty get-my-device-info
out_has '^  "code": 200,$'

# Other codes are 1 (a 404 here; 2xx were 0 above); usage errors 2, with a message.
expect 1 $none -C board get-one-device-info no-such-device
out_has '"code":404'
expect 2 $none -C board list-all-devices extra
err_has "unexpected argument 'extra'"
expect 2 $none -C board retrieve-data yesterday today
err_has "FROM must be a whole number"
expect 2 $none -C board create-a-devic
err_has "did you mean create-a-device"
expect 0 $none help submit-data
out_has "usage: telora submit-data NAME VALUE"

# The password reached neither devcloud's log nor the stores.
if grep -rq "$(cat "$work/password")" "$work/devcloud.log" "$work/board"; then fail "the password was written down"; fi

# No answer at all (nobody listens on the port any more) is 3 with code 0, so a script knows to retry.
kill "$devcloud_pid"; wait "$devcloud_pid" 2>/dev/null || true; devcloud_pid=
expect 3 $none -C board -v list-all-devices
out_has '"code":0'
err_has "^telora: GET https://127.0.0.1:$port/v1/api/accounts/[^ ]*/devices 0 (no answer) [0-9]* ms$"

# The completion written from the table completes commands and each command's options.
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _telora; printf "%s\n" "${COMPREPLY[@]}"' \
    completion "$completion" "$@"
}
complete_line telora create-a-d | grep -qx create-a-device || fail "completion lacks create-a-device"
complete_line telora -C board retrieve-data 1 2 --se | grep -qx -- --sensor || fail "completion lacks --sensor"
echo "telora road: every step gave its exit status"
