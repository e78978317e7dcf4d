#!/usr/bin/env bash
# Builds everything for a board's architecture on a Debian 12 machine of another one (amd64, say), with
# Debian's own means, and the three Debian packages for that architecture; then checks the packages
# (architecture, programs, lintian, contents).
#   cross.sh ARCH [--test | --unit-tests]
#     ARCH          arm64 (Raspberry Pi 3, 4 and 5 on a 64-bit system) or armhf (32-bit systems, BeagleBone)
#     --test        also runs every test of the cross-built programs under qemu's user-mode emulation, with
#                   mosquitto and a devcloud built for this machine running natively as their peers
#     --unit-tests  also runs, under emulation, the suites that start no program (ctest label "unit")
#   BUILD_DIR       the cross build (default: build-ARCH); the packages land in BUILD_DIR/packages
#   HOST_BUILD_DIR  the native build whose devcloud the tests use (default: build; built when missing)
#   CMAKE_ARGS      extra arguments for the cross build's configure step
# What is missing is installed with apt-get (through sudo when not root): ARCH is added to dpkg's
# architectures, then the cross compilers, qemu-user-static and the -dev packages of every dependency for
# ARCH, beside this machine's own. An installation that would remove a package is refused.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/cross.sh arm64|armhf [--test | --unit-tests]" >&2; exit 2; }
[ $# -ge 1 ] || usage
arch=$1
shift
tests=packages
for argument in "$@"; do
  case $argument in
    --test) tests=all ;;
    --unit-tests) tests=unit ;;
    *) usage ;;
  esac
done
case $arch in
  arm64|armhf) ;;
  *) usage ;;
esac

# The build machine's tools, then the target's libraries (Multi-Arch: same, installed side by side).
packages=(
  cmake ninja-build pkg-config dpkg-dev file lintian qemu-user-static "crossbuild-essential-$arch"
  libjs-chart.js
)
for package in libcurl4-openssl-dev libcjson-dev libmosquitto-dev libsqlite3-dev libssl-dev libsystemd-dev \
               libcpp-httplib-dev libgtest-dev libgmock-dev; do
  packages+=("$package:$arch")
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
apt_get() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  fi
  apt_get update -q
  # A target's -dev package must have the very version of the build machine's: apt upgrades the machine's
  # to match where the archive moved on. It must never remove one of them.
  plan=$(apt_get install -s -q --no-install-recommends "${missing[@]}")
  if grep '^Remv ' <<<"$plan"; then
    echo "installing ${missing[*]} would remove the packages above: not done" >&2
    exit 1
  fi
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build-$arch}
jobs=$(nproc 2>/dev/null || echo 2)
configure=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain/$arch.cmake" -DTELORA_BUILD_BENCH=OFF)

if [ "$tests" = all ]; then
  # The peers run natively: this machine's own build of devcloud (and its packages: mosquitto, ...).
  bash scripts/install-deps.sh
  host_build=${HOST_BUILD_DIR:-build}
  [ -f "$host_build/CMakeCache.txt" ] || cmake -S . -B "$host_build" -G Ninja
  cmake --build "$host_build" -j "$jobs" --target devcloud
  configure+=(-DTELORA_HOST_DEVCLOUD="$(cd "$host_build" && pwd)/devcloud/devcloud")
fi

start=$(date +%s)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja "${configure[@]}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
built=$(date +%s)

rm -rf "$build_dir/packages"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$build_dir/packages" > "$build_dir/cpack.log" 2>&1 ||
  { cat "$build_dir/cpack.log"; exit 1; }
rm -rf "$build_dir/packages/_CPack_Packages"

# The packages' own checks run natively (nothing of the target runs), in every case.
case $tests in
  all)
    # Emulated programs run several times slower, and a few tests have deadlines a loaded machine can
    # miss: what fails is run once more, alone, and must pass then. The first run's list says which.
    if ! ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300; then
      echo "cross.sh: the failed tests once more, one at a time"
      ctest --test-dir "$build_dir" --output-on-failure --rerun-failed --timeout 300
    fi ;;
  unit)
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 -L '^unit$'
    ctest --test-dir "$build_dir" --output-on-failure -R '^Install\.DebianPackages$' ;;
  packages) ctest --test-dir "$build_dir" --output-on-failure -R '^Install\.DebianPackages$' ;;
esac
tested=$(date +%s)

echo "$arch: built in $((built - start)) s, packaged and checked (tests: $tests) in $((tested - built)) s"
for deb in "$build_dir"/packages/*.deb; do
  printf '  %s  %s bytes  %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Architecture)"
done
