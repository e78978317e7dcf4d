#!/usr/bin/env bash
# The inside of first_day_test.sh, run in the throw-away root (see there). Its files are in /srv/first-day;
# what stands for other machines is under /srv too.
set -euo pipefail
here=/srv/first-day
journal=/run/skyrelay.journal
fail() {
  echo "FAIL: $*"
  [ ! -f "$journal" ] || { echo "--- the gateway's log:"; cat "$journal"; }
  exit 1
}
cd "$here"

export DEBIAN_FRONTEND=noninteractive
dpkg -i debs/*.deb > dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i"; }
getent passwd skyrelay > /dev/null || fail "the package created no skyrelay user"

# ---- the other machines: the service (devcloud) and the broker ---------------------------------------------
secret() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
cloud_user=board@telora.test
cloud_password=$(secret)
mqtt_password=$(secret)
mkdir -p /srv/devcloud-host /srv/broker
(cd /srv/devcloud-host &&
  devcloud --data DATA --add-user "$cloud_user" <<<"$cloud_password" > /dev/null &&
  devcloud --data DATA --add-account "$cloud_user" --account-name "First day" > /dev/null) || fail "devcloud's user"
(cd /srv/devcloud-host && exec devcloud --port 8443 --data DATA --config /srv/devcloud-host/config.json) \
  > /srv/devcloud-host/devcloud.log 2>&1 &
for _ in $(seq 1 100); do grep -q '^listening on' /srv/devcloud-host/devcloud.log && break; sleep 0.1; done
grep -q '^listening on 127.0.0.1:8443' /srv/devcloud-host/devcloud.log || fail "devcloud: $(cat /srv/devcloud-host/devcloud.log)"
printf 'relay:%s\n' "$mqtt_password" > /srv/broker/passwd
mosquitto_passwd -U /srv/broker/passwd
printf 'listener 1883 127.0.0.1\nallow_anonymous false\npassword_file /srv/broker/passwd\nuser root\n' \
  > /srv/broker/mosquitto.conf
mosquitto -c /srv/broker/mosquitto.conf > /srv/broker/log 2>&1 &
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done

# ---- the stand-ins for the commands the steps use ----------------------------------------------------------
stubs=/srv/stubs
mkdir -p "$stubs"
# sudo, and sudo -u USER
cat > "$stubs/sudo" <<'STUB'
#!/bin/bash
if [ "$1" = -u ]; then user=$2; shift 2; exec setpriv --reuid="$user" --regid="$user" --init-groups "$@"; fi
exec "$@"
STUB
# sudoedit FILE: the editor works on a copy, which then replaces the file's content (owner and mode stay).
cat > "$stubs/sudoedit" <<'STUB'
#!/bin/bash
copy=$(mktemp)
cat "$1" > "$copy"
"$EDITOR" "$copy"
cat "$copy" > "$1"
rm -f "$copy"
STUB
# scp devcloud-host:DATA/FILE DESTINATION
cat > "$stubs/scp" <<'STUB'
#!/bin/bash
case "$1" in devcloud-host:*) exec cp "/srv/devcloud-host/${1#devcloud-host:}" "$2" ;; esac
echo "scp: only devcloud-host here" >&2; exit 1
STUB
# systemctl [enable --now | start | stop] skyrelay: the unit's own fields, read from the installed unit.
cat > "$stubs/systemctl" <<'STUB'
#!/bin/bash
unit=/usr/lib/systemd/system/skyrelay.service
field() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
start() {
  local user group state
  user=$(field User); group=$(field Group); state=/var/lib/$(field StateDirectory)
  install -d -m "$(field StateDirectoryMode)" -o "$user" -g "$group" "$state"
  rm -f /run/skyrelay.status
  (
    cd "$(field WorkingDirectory)" && umask "$(field UMask)"
    setpriv --reuid="$user" --regid="$group" --init-groups \
      env -i PATH=/usr/bin:/bin "$(field Environment)" SKYRELAY_WAIT_SCALE=4 $(field ExecStart) &
    echo $! > /run/skyrelay.pid
    status=0
    wait $! || status=$?
    echo "$status" > /run/skyrelay.status
  ) >> /run/skyrelay.journal 2>&1 &
}
stop() {
  [ -f /run/skyrelay.status ] || kill -TERM "$(cat /run/skyrelay.pid)" 2>/dev/null || true
  for _ in $(seq 1 100); do [ -f /run/skyrelay.status ] && break; sleep 0.1; done
}
case "$1 $2" in
  "enable --now") start ;;
  "start skyrelay") start ;;
  "stop skyrelay") stop ;;
  "daemon-reload "*) ;;
  *) echo "systemctl: $* is not played here" >&2; exit 1 ;;
esac
STUB
# journalctl -u skyrelay -f: the log until the first reading is accepted.
cat > "$stubs/journalctl" <<'STUB'
#!/bin/bash
for _ in $(seq 1 600); do
  grep -q 'first reading accepted' /run/skyrelay.journal 2>/dev/null && break
  [ ! -f /run/skyrelay.status ] || break
  sleep 0.1
done
cat /run/skyrelay.journal
grep -q 'first reading accepted' /run/skyrelay.journal
STUB
# The operator's editing of the settings: the credentials, this board's device_id, and the board, simulated
# here (no devices).
cat > "$stubs/operator-edits" <<STUB
#!/bin/bash
cat > "\$1" <<JSON
{"mqtt_user": "relay", "mqtt_password": "$mqtt_password", "cloud_user": "$cloud_user",
 "cloud_password": "$cloud_password", "mqtt_host": "127.0.0.1", "mqtt_port": 1883, "device_id": "first-day-1",
 "board": {"backend": "simulated"}}
JSON
STUB
chmod +x "$stubs"/*
export PATH="$stubs:$PATH" EDITOR="$stubs/operator-edits"

# ---- the documented steps, as written ------------------------------------------------------------------------
[ -d /etc/telora-lib ] || fail "the package made no /etc/telora-lib"
bash -e "$here/steps.sh" > "$here/steps.log" 2>&1 || { cat "$here/steps.log"; fail "the documented steps"; }
for said in "connected to the broker at 127.0.0.1:1883 as relay" "connected to the cloud as $cloud_user" \
            "first reading accepted by the cloud"; do
  grep -qF "$said" "$journal" || fail "the gateway did not say: $said"
done
grep -q 'POST .*/devices/first-day-1/data.* 201' /srv/devcloud-host/devcloud.log ||
  fail "devcloud took no reading of the board: $(tail -5 /srv/devcloud-host/devcloud.log)"
[ "$(stat -c '%U %a' /etc/skyrelay/skyrelay.json)" = "skyrelay 600" ] || fail "the settings file: $(stat -c '%U %a' /etc/skyrelay/skyrelay.json)"

# ---- a run by hand as root, the wrong way, then the documented way -------------------------------------------
systemctl stop skyrelay
stores=/var/lib/skyrelay
(cd "$stores" && SKYRELAY_SETTINGS=/etc/skyrelay/skyrelay.json SKYRELAY_PASSES=1 SKYRELAY_WAIT_SCALE=4 skyrelay) \
  > "$here/as-root.log" 2>&1 || { cat "$here/as-root.log"; fail "the run as root"; }
find "$stores" -maxdepth 1 -user root -name '*.json' | grep -q . || fail "the run as root left no root-owned store"
(cd "$stores" && find . -maxdepth 1 -type f -exec sha256sum {} + | sort) > "$here/stores.before"
: > "$journal"
systemctl start skyrelay
for _ in $(seq 1 100); do [ -f /run/skyrelay.status ] && break; sleep 0.1; done
[ "$(cat /run/skyrelay.status 2>/dev/null)" = 4 ] || fail "the service over root-owned stores ended with $(cat /run/skyrelay.status 2>/dev/null)"
grep -q "^skyrelay: the store file /var/lib/skyrelay/.* cannot be read and written: Permission denied; it belongs to root: skyrelay runs as skyrelay" "$journal" ||
  fail "the refusal does not say why"
(cd "$stores" && find . -maxdepth 1 -type f -exec sha256sum {} + | sort) > "$here/stores.after"
cmp -s "$here/stores.before" "$here/stores.after" || fail "the stores changed: $(diff "$here/stores.before" "$here/stores.after")"
sudo chown -R skyrelay:skyrelay "$stores"
SKYRELAY_PASSES=2 SKYRELAY_WAIT_SCALE=4 bash -e "$here/by-hand.sh" > "$here/by-hand.log" 2>&1 ||
  { cat "$here/by-hand.log"; fail "the documented by-hand run"; }
grep -q 'first reading accepted by the cloud' "$here/by-hand.log" || fail "the by-hand run sent nothing: $(cat "$here/by-hand.log")"
if find "$stores" -not -user skyrelay | grep -q .; then fail "the by-hand run left files of another user"; fi
if ls "$stores" | grep -q corrupt; then fail "a store was moved aside: $(ls "$stores")"; fi

# ---- the purge ------------------------------------------------------------------------------------------------
# What must not outlive it: the tokens the stores hold and the passwords of the settings.
: > "$here/secrets"
for member in authorization deviceToken; do
  sed -n "s/^ *\"$member\": \"\([^\"]*\)\".*/\1/p" "$stores"/*.json >> "$here/secrets"
done
[ "$(grep -c . "$here/secrets")" -ge 2 ] || fail "the stores hold no tokens"
printf '%s\n%s\n' "$mqtt_password" "$cloud_password" >> "$here/secrets"
dpkg --purge telora > "$here/purge.log" 2>&1 || { cat "$here/purge.log"; fail "dpkg --purge"; }
[ ! -e /var/lib/skyrelay ] || fail "the purge left /var/lib/skyrelay: $(ls -A /var/lib/skyrelay)"
[ ! -e /etc/skyrelay/skyrelay.json ] || fail "the purge left the settings"
if getent passwd skyrelay; then fail "the purge left the user skyrelay"; fi
if getent group skyrelay; then fail "the purge left the group skyrelay"; fi
echo "inside: done"
