#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) into a temporary directory and checks what they declare and
# hold: lintian without an error or a warning, dependencies, each package's copyright file and changelog,
# compressed man pages, the owner-only settings file as a conffile, the unit's paths under /usr, and what
# the maintainer scripts do with the unit on install, upgrade and removal; the packages' architecture and
# that of the programs in them, and, for a build with Debian's build flags, no hardening tag from lintian.
#   deb_test.sh BUILD_DIR [ARCHITECTURE [HARDENED]]    ARCHITECTURE: amd64, arm64, armhf; HARDENED: ON or OFF
set -euo pipefail
build=$1
architecture=${2:-}
hardened=${3:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
runtime=$(ls "$work"/telora_*.deb)
dev=$(ls "$work"/libtelora-dev_*.deb)
packages=("$runtime" "$dev")
devcloud=$(ls "$work"/telora-devcloud_*.deb 2>/dev/null || true)
[ -z "$devcloud" ] || packages+=("$devcloud")

command -v lintian > /dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
# Informational tags shown too: the hardening ones are among them.
lintian --fail-on error,warning --display-info "${packages[@]}" > "$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
if [ "$hardened" = ON ] && grep ' hardening-' "$work/lintian.log"; then
  fail "built with Debian's build flags, yet lintian finds hardening missing"
fi

# The architecture: every package's, and every program's in them, as file(1) reads it.
if [ -n "$architecture" ]; then
  case $architecture in
    amd64) machine='x86-64' ;;
    arm64) machine='ARM aarch64' ;;
    armhf) machine='32-bit LSB .* ARM, EABI5' ;;
    *) fail "no machine known for the architecture $architecture" ;;
  esac
  for deb in "${packages[@]}"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
      fail "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture), not $architecture"
    rm -rf "$work/unpacked" && dpkg-deb -x "$deb" "$work/unpacked"
    while IFS= read -r program; do
      description=$(file -b "$program")
      grep -q "^ELF .*$machine" <<<"$description" || fail "$(basename "$deb"): ${program#"$work"/unpacked} is $description"
    done < <(find "$work/unpacked/usr/bin" -type f 2>/dev/null)
  done
fi

runtime_depends=$(dpkg-deb -f "$runtime" Depends)
dev_depends=$(dpkg-deb -f "$dev" Depends)
for package in libcurl4 libcjson1 libmosquitto1; do
  grep -q "$package" <<<"$runtime_depends" || fail "telora does not depend on $package: $runtime_depends"
done
for package in libcurl4-openssl-dev libcjson-dev; do
  grep -q "$package" <<<"$dev_depends" || fail "libtelora-dev does not depend on $package: $dev_depends"
done
# Listings go to files first: grep -q ending a pipe early would break dpkg-deb's pipe.
dpkg-deb -c "$dev" > "$work/dev.list"
dpkg-deb -c "$runtime" > "$work/runtime.list"
grep -q './usr/include/telora/telora.h$' "$work/dev.list" || fail "libtelora-dev lacks the headers"
grep -q 'pkgconfig/telora.pc$' "$work/dev.list" || fail "libtelora-dev lacks telora.pc"

# Every package: its copyright file, its changelog (whose latest entry is the package's version), and man
# pages only compressed.
for deb in "${packages[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  dpkg-deb -c "$deb" | awk '{print $6}' > "$work/$package.files"
  for file in copyright changelog.Debian.gz; do
    grep -qx "./usr/share/doc/$package/$file" "$work/$package.files" || fail "$package lacks $file"
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc > "$work/changelog"
  head -n 1 "$work/changelog" | grep -q "^telora ($version) " ||
    fail "$package $version: the changelog begins with $(head -n 1 "$work/changelog")"
  if grep '^\./usr/share/man/.*[^/]$' "$work/$package.files" | grep -v '\.gz$'; then
    fail "$package holds an uncompressed man page"
  fi
done
# What connecting a board needs on a fresh install: the library's configuration directory, both examples,
# and the bash completion where bash-completion looks for it.
for entry in ./etc/telora-lib/ ./usr/share/doc/telora/examples/config.json.example \
             ./usr/share/doc/telora/examples/skyrelay.json.example ./usr/share/bash-completion/completions/telora; do
  grep -qxF "$entry" "$work/telora.files" || fail "telora lacks $entry"
done
for page in man1/telora.1.gz man1/heatpanel.1.gz man8/skyrelay.8.gz; do
  grep -qx "./usr/share/man/$page" "$work/telora.files" || fail "telora lacks the man page $page"
done
if [ -n "$devcloud" ]; then
  grep -qx ./usr/share/man/man1/devcloud.1.gz "$work/telora-devcloud.files" || fail "telora-devcloud lacks its man page"
  # The dashboard's chart script is served from the file that package installs.
  grep -q 'libjs-chart\.js' <<<"$(dpkg-deb -f "$devcloud" Depends)" || fail "telora-devcloud does not depend on libjs-chart.js"
fi

grep -q '^-rw------- root/root .* ./etc/skyrelay/skyrelay.json$' "$work/runtime.list" ||
  fail "the settings file is not owner-only in the package"
dpkg-deb -e "$runtime" "$work/control"
grep -qx /etc/skyrelay/skyrelay.json "$work/control/conffiles" || fail "the settings file is not a conffile"
[ -x "$work/control/postinst" ] || fail "no postinst to create the gateway's user"
dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/lib/systemd/system/skyrelay.service > "$work/unit"
grep -qx 'ExecStart=/usr/bin/skyrelay' "$work/unit" || fail "the packaged unit does not start /usr/bin/skyrelay"
grep -qx 'Environment=SKYRELAY_SETTINGS=/etc/skyrelay/skyrelay.json' "$work/unit" || fail "the packaged unit's settings"
# Restarted on failure, not for a failure that needs a person, and never a failure forced to count as none.
grep -qx 'Restart=on-failure' "$work/unit" || fail "the packaged unit is not restarted on failure"
grep -qx 'RestartPreventExitStatus=1 2 3 4 6 7' "$work/unit" || fail "the packaged unit's statuses that need a person"
if grep -q '^RestartForceExitStatus' "$work/unit"; then fail "the packaged unit forces a restart on a status"; fi

# The maintainer scripts, run against stand-ins that log their calls for the systemd helpers and for what
# would change this machine (users, file owners); a directory stands for /run/systemd/system (systemd
# running). deb-systemd-helper answers from UNIT_STATE: empty for a unit it never saw, "disabled" or
# "enabled".
stubs=$work/stubs
mkdir -p "$stubs" "$work/systemd-running"
for command in deb-systemd-invoke systemctl systemd-sysusers adduser chown chmod rm deluser delgroup userdel groupdel; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$command" "$work/calls" > "$stubs/$command"
done
# The gateway's user and group are there.
printf '#!/bin/sh\necho "$2:x:999:999::/var/lib/skyrelay:/usr/sbin/nologin"\n' > "$stubs/getent"
printf '#!/bin/sh
echo "deb-systemd-helper $*" >> "%s"
case "$1 $2" in
  "debian-installed "*) [ -n "$UNIT_STATE" ] ;;
  "--quiet was-enabled") [ "$UNIT_STATE" = enabled ] ;;
esac
' "$work/calls" > "$stubs/deb-systemd-helper"
chmod +x "$stubs/"*
for script in postinst prerm postrm; do
  sed -e "s|/run/systemd/system|$work/systemd-running|g" -e "s|/usr/bin/deb-systemd-helper|$stubs/deb-systemd-helper|g" \
    "$work/control/$script" > "$work/$script.under-test"
done
run_script() {  # STATE SCRIPT ARGUMENTS...: the script's calls, one a line
  local state=$1 script=$2
  shift 2
  : > "$work/calls"
  env -u DPKG_ROOT UNIT_STATE="$state" PATH="$stubs:$PATH" sh -e "$work/$script.under-test" "$@" ||
    fail "$script $* failed"
  cat "$work/calls"
}
# unit state | script | its arguments (- for an empty one) | what starts, stops, enables or purges the unit
while IFS='|' read -r state script arguments expected; do
  read -r -a words <<<"$arguments"
  for i in "${!words[@]}"; do [ "${words[$i]}" != - ] || words[$i]=""; done
  actual=$(run_script "$state" "$script" "${words[@]}" |
           grep -E -e '^deb-systemd-invoke ' -e '^deb-systemd-helper (enable|purge) ' -e '^systemctl .*(start|stop)' |
           paste -sd ';' || true)
  [ "$actual" = "$expected" ] || fail "$script $arguments with the unit '$state': '$actual', expected '$expected'"
done <<'TABLE'
|postinst|configure -|
|postinst|configure 0.1.0-1|deb-systemd-invoke try-restart skyrelay.service
disabled|postinst|configure 0.1.0-1|deb-systemd-invoke try-restart skyrelay.service
enabled|postinst|configure 0.1.0-1|deb-systemd-helper enable skyrelay.service;deb-systemd-invoke try-restart skyrelay.service
enabled|prerm|upgrade 0.1.0-1|
enabled|prerm|remove|deb-systemd-invoke stop skyrelay.service
enabled|postrm|remove|
enabled|postrm|purge|deb-systemd-helper purge skyrelay.service
TABLE
grep -qx 'systemd-sysusers skyrelay.conf' <<<"$(run_script "" postinst configure "")" ||
  fail "postinst does not create the gateway's user"
# A purge removes the gateway's state (its tokens and waiting readings) and its user and group; a removal
# keeps them.
purged=$(run_script enabled postrm purge)
for expected in 'rm -rf /var/lib/skyrelay /var/lib/private/skyrelay' 'deluser --quiet --system skyrelay' \
                'delgroup --quiet --system --only-if-empty skyrelay'; do
  grep -qxF "$expected" <<<"$purged" || fail "postrm purge does not run: $expected"
done
if run_script enabled postrm remove | grep -E '^(rm|deluser|delgroup) '; then fail "postrm remove removes the state"; fi
echo "Debian packages: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
