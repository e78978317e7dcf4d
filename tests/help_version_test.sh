#!/usr/bin/env bash
# help_version_test.sh VERSION NAME=PROGRAM...: each program answers --help and --version with status 0 and
# refuses an unknown argument with a status that is not 0, without opening a device or writing a file (run in an empty directory, where
# the simulated board, the stores and devcloud's data would otherwise appear).
set -euo pipefail
version=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for named in "$@"; do
  name=${named%%=*}
  program=${named#*=}
  # argument | status | what standard output begins with
  while IFS='|' read -r argument expected_status expected_output; do
    rm -rf "$work/run" && mkdir "$work/run"
    status=0
    (cd "$work/run" && env -u SKYRELAY_SETTINGS timeout 20 "$program" "$argument" >"$work/out" 2>"$work/err") || status=$?
    [ "$status" = "$expected_status" ] || { [ "$expected_status" = failure ] && [ "$status" != 0 ]; } ||
      fail "$name $argument: status $status, not $expected_status: $(cat "$work/out" "$work/err")"
    [ -z "$expected_output" ] || [[ $(head -n 1 "$work/out") == "$expected_output"* ]] ||
      fail "$name $argument: the first line is \"$(head -n 1 "$work/out")\", not \"$expected_output...\""
    if [ "$status" = 0 ] && [ -s "$work/err" ]; then fail "$name $argument wrote on standard error: $(cat "$work/err")"; fi
    if [ "$status" != 0 ] && ! grep -q "unknown" "$work/err"; then fail "$name $argument: no reason given: $(cat "$work/err")"; fi
    leftovers=$(ls -A "$work/run")
    [ -z "$leftovers" ] || fail "$name $argument left files: $leftovers"
  done <<TABLE
--help|0|usage: $name
--version|0|$name $version
--no-such-option|failure|
TABLE
done
echo "answered: $*"
