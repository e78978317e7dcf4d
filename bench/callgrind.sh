#!/usr/bin/env bash
# Instructions per request (per road for the roads) of each transport mode: callgrind over two fixed
# counts, so that start-up, the first connection and the handshake cancel out; then each of the library's
# modes against its plain libcurl floor.
#   bash bench/callgrind.sh [build directory]
# MODES picks the modes (the reconnect ones are slow under valgrind: try LOW=5 HIGH=25). RUNS (default 1)
# runs each count that many times and keeps the smallest total, so that a one-off cost in one run (the
# plain floors have come out about 1 % low now and then) does not enter the figure per request.
set -euo pipefail
bench=${1:-build}/bench/transport_bench
low=${LOW:-20}
high=${HIGH:-120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs=${RUNS:-1}

instructions() {  # mode count
  local pid total smallest="" run
  for ((run = 0; run < runs; ++run)); do
    # The server is a child process with a profile of its own; only the client's counts.
    pid=$(valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" "$bench" --mode "$1" --count "$2" 2>/dev/null |
          awk '/^client pid/ {print $3}')
    total=$(grep -E '^(summary|totals):' "$work/out.$pid" | head -n 1 | awk '{print $2}')
    rm -f "$work"/out.*
    if [[ -z $smallest || $total -lt $smallest ]]; then
      smallest=$total
    fi
  done
  echo "$smallest"
}

declare -A per
for mode in ${MODES:-library submit raw-reuse login raw-login road raw-road raw-fresh reconnect-ca reconnect-system}; do
  a=$(instructions "$mode" "$low")
  b=$(instructions "$mode" "$high")
  per[$mode]=$(( (b - a) / (high - low) ))
  case $mode in
    login | raw-login | road | raw-road) unit="road (login: 2 requests, road: 9)" ;;
    *) unit=request ;;
  esac
  echo "$mode: ${per[$mode]} instructions per $unit"
done
# Each library mode against the plain libcurl floor of the same requests.
for pair in library:raw-reuse submit:raw-reuse login:raw-login road:raw-road reconnect-system:reconnect-ca; do
  ours=${pair%%:*}
  floor=${pair##*:}
  if [[ -n ${per[$ours]:-} && -n ${per[$floor]:-} && ${per[$floor]} -gt 0 ]]; then
    awk -v a="${per[$ours]}" -v b="${per[$floor]}" -v o="$ours" -v f="$floor" \
      'BEGIN { printf "%s against %s: %.3fx\n", o, f, a / b }'
  fi
done
