#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small program against it, once with pkg-config
# and once with find_package(telora); checks what the install holds (the service files owner-only, kept on
# a second install) and, where systemd is there, that the unit verifies.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE CXX [FLAGS]
# A cross build gives its toolchain file (CONSUMER_TOOLCHAIN) and emulator (CONSUMER_EMULATOR, words separated
# by spaces) in the environment, with PKG_CONFIG_LIBDIR pointing at the target's .pc files.
set -euo pipefail
build=$1
consumer=$2
cxx=$3
flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix=$work/prefix
read -r -a run <<<"${CONSUMER_EMULATOR:-}"
toolchain=()
[ -z "${CONSUMER_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$CONSUMER_TOOLCHAIN")

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
pc_dir=$(dirname "$(find "$prefix" -name telora.pc)")
[ -n "$pc_dir" ] || fail "no telora.pc installed"
for file in include/telora/telora.h include/telora/data_api.h include/telora/rule_management.h bin/telora \
            share/bash-completion/completions/telora share/man/man1/telora.1.gz; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
[ ! -e "$prefix/include/telora/util.h" ] || fail "the library's internal header is installed"
find "$prefix" -name libtelora.a | grep -q . || fail "libtelora.a is not installed"
find "$prefix" -name teloraConfig.cmake | grep -q . || fail "the CMake package is not installed"

# pkg-config: the flags of the library and its dependencies.
PKG_CONFIG_PATH=$pc_dir pkg-config --exists telora || fail "pkg-config does not find telora"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags -o "$work/consumer-pkg-config" "$consumer/main.cpp" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs telora)
"${run[@]}" "$work/consumer-pkg-config" | tee "$work/pkg-config.out"
grep -q '^telora .* 1 {"name":"warm"' "$work/pkg-config.out" || fail "the pkg-config build gave a wrong answer"

# find_package(telora): telora::telora brings headers and dependencies.
cmake -S "$consumer" -B "$work/consumer-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/consumer-configure.log" ||
  { cat "$work/consumer-configure.log"; fail "find_package(telora) failed"; }
cmake --build "$work/consumer-build" > "$work/consumer-build.log" || { cat "$work/consumer-build.log"; fail "build"; }
"${run[@]}" "$work/consumer-build/consumer" | grep -q '^telora .* 1 {"name":"warm"' || fail "the find_package build gave a wrong answer"

# The gateway's service files, where the gateway is built.
unit=$prefix/lib/systemd/system/skyrelay.service
if [ -e "$prefix/bin/skyrelay" ]; then
  [ -e "$unit" ] || fail "skyrelay is installed without its unit"
  settings=$prefix/etc/skyrelay/skyrelay.json
  [ "$(stat -c %a "$settings")" = 600 ] || fail "the settings file is mode $(stat -c %a "$settings"), not 600"
  grep -qx "ExecStart=$prefix/bin/skyrelay" "$unit" || fail "the unit does not start the installed program"
  grep -qx "Environment=SKYRELAY_SETTINGS=$settings" "$unit" || fail "the unit does not name the settings"
  [ -e "$prefix/lib/sysusers.d/skyrelay.conf" ] || fail "no system user for the unit"
  [ -e "$prefix/share/man/man8/skyrelay.8.gz" ] || fail "no man page for skyrelay"
  [ -e "$prefix/share/doc/telora/examples/config.json.example" ] || fail "no example of the library's configuration"
  grep -qx "Type=notify" "$unit" && grep -qx "WatchdogSec=30" "$unit" || fail "the unit does not watch the gateway"
  # Filled-in settings survive another install.
  echo '{"cloud_user":"kept"}' > "$settings"
  cmake --install "$build" --prefix "$prefix" > /dev/null
  grep -q kept "$settings" || fail "a second install replaced the settings"
  if command -v systemd-analyze > /dev/null; then
    # The unit's Documentation= is checked against the installed man page where man is there.
    man_check=--man=no
    command -v man > /dev/null && man_check=--man=yes
    MANPATH=$prefix/share/man systemd-analyze verify "$man_check" "$unit" 2>&1 | tee "$work/verify.log"
    # Offline, the unit's user and its runtime surroundings cannot be checked; everything else must be clean.
    if grep -v -e "Failed to resolve user" -e "not running as PID 1" "$work/verify.log" | grep -q .; then
      fail "systemd-analyze verify is not clean"
    fi
  fi
fi
echo "installed, and built against with pkg-config and find_package(telora)"
