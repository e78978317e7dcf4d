#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) into a temporary directory and checks what they declare and
# hold: dependencies, the owner-only settings file as a conffile, the unit's paths under /usr.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
runtime=$(ls "$work"/telora_*.deb)
dev=$(ls "$work"/libtelora-dev_*.deb)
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

grep -q '^-rw------- root/root .* ./etc/skyrelay/skyrelay.json$' "$work/runtime.list" ||
  fail "the settings file is not owner-only in the package"
dpkg-deb -e "$runtime" "$work/control"
grep -qx /etc/skyrelay/skyrelay.json "$work/control/conffiles" || fail "the settings file is not a conffile"
[ -x "$work/control/postinst" ] || fail "no postinst to create the gateway's user"
dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/lib/systemd/system/skyrelay.service > "$work/unit"
grep -qx 'ExecStart=/usr/bin/skyrelay' "$work/unit" || fail "the packaged unit does not start /usr/bin/skyrelay"
grep -qx 'Environment=SKYRELAY_SETTINGS=/etc/skyrelay/skyrelay.json' "$work/unit" || fail "the packaged unit's settings"
echo "Debian packages: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
