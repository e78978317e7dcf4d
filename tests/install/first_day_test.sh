#!/usr/bin/env bash
# first_day_test.sh BUILD_DIR SOURCE_DIR: an operator's first day on the installed packages, in a throw-away
# root: this machine's own file system seen through an overlay whose changes live in a temporary directory,
# in mount, network and process namespaces of their own, so nothing of this machine's /etc or /var changes
# and the ports are the test's. In it:
#   - the packages are installed with dpkg; a devcloud ("devcloud-host") and a broker stand for the service
#     and the board's broker;
#   - the steps of "Connecting a board to a service", as the documentation writes them, run with sudo,
#     sudoedit, scp, systemctl and journalctl played by small stand-ins (no systemd here: the systemctl one
#     starts the unit's ExecStart as its User, in its WorkingDirectory and StateDirectory, with its
#     Environment), and end with the board delivering readings;
#   - a run by hand as root leaves root-owned stores: the service then refuses with its own status, naming
#     the file, which stays in place; the documented recipe gives them back and runs as the service's user;
#   - `dpkg --purge telora` removes the gateway's state and user: no token or password is left anywhere
#     the packages or the gateway wrote.
# Needs root and unshare (else it is skipped, status 77).
set -euo pipefail
build=$1
source=$2
for command in unshare setpriv ip mosquitto dpkg cpack; do
  command -v "$command" > /dev/null || { echo "needs $command"; exit 77; }
done
if [ "$(id -u)" != 0 ] || ! unshare --mount --net true 2>/dev/null; then
  echo "needs root and mount and network namespaces"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
rm -rf "$work/debs/_CPack_Packages"

# The steps as the documentation writes them: the indented block of the section.
# (README.md or a page under docs/, at any heading level.)
steps_page=$(grep -l -E '^#+ Connecting a board to a service' "$source/README.md" "$source"/docs/*.md 2>/dev/null | head -1)
[ -n "$steps_page" ] || fail "no section \"Connecting a board to a service\""
awk '/^#+ Connecting a board to a service/ {on = 1; next} on && /^#/ {exit} on && /^    / {print substr($0, 5)}' \
  "$steps_page" > "$work/steps.sh"
grep -q 'systemctl enable --now skyrelay' "$work/steps.sh" || fail "the steps do not start the service: $(cat "$work/steps.sh")"
# The by-hand recipe as the service's user.
by_hand=$(grep -h -o "sudo -u skyrelay sh -c '[^']*'" "$source/README.md" "$source"/docs/*.md 2>/dev/null | head -1)
[ -n "$by_hand" ] || fail "no by-hand recipe that runs as the service's user"
echo "$by_hand" > "$work/by-hand.sh"

mkdir -p "$work/layers" "$work/root"
cp "$(dirname "$0")/first_day_inside.sh" "$work/inside.sh"

unshare --mount --net --pid --fork bash -euo pipefail -c '
  work=$1
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$work/layers"
  mkdir "$work/layers/upper" "$work/layers/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/root" ||
    { echo "needs an overlay file system"; exit 77; }
  mount --rbind /dev "$work/root/dev"
  mount -t proc proc "$work/root/proc"
  mount -t tmpfs tmpfs "$work/root/run"
  mount -t tmpfs tmpfs "$work/root/tmp"
  ip link set lo up
  mkdir -p "$work/root/srv/first-day"
  cp -r "$work/debs" "$work/steps.sh" "$work/by-hand.sh" "$work/inside.sh" "$work/root/srv/first-day/"
  status=0
  chroot "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash /srv/first-day/inside.sh || status=$?
  # What the packages and the gateway wrote is in the upper layer: no credential may be left there, but in
  # the stand-ins for the other machines (/srv).
  if [ "$status" = 0 ]; then
    while IFS= read -r secret; do
      [ -n "$secret" ] || continue
      if grep -rlF --exclude-dir=srv -- "$secret" "$work/layers/upper" > "$work/found"; then
        echo "FAIL: a credential is left after the purge in: $(sed "s|$work/layers/upper||" "$work/found" | tr "\n" " ")"
        status=1
      fi
    done < "$work/root/srv/first-day/secrets"
  fi
  exit "$status"
' first-day "$work"
echo "first day: the steps, the by-hand runs and the purge on the installed packages"
