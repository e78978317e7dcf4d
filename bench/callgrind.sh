#!/usr/bin/env bash
# Instructions per request of each transport mode: callgrind over two fixed counts, so that start-up,
# the first connection and the handshake cancel out.
#   bash bench/callgrind.sh [build directory]
# MODES picks the modes (the reconnect ones are slow under valgrind: try LOW=5 HIGH=25).
set -euo pipefail
bench=${1:-build}/bench/transport_bench
low=${LOW:-20}
high=${HIGH:-120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

instructions() {  # mode count
  local pid total
  # The server is a child process with a profile of its own; only the client's counts.
  pid=$(valgrind --tool=callgrind --callgrind-out-file="$work/out.%p" "$bench" --mode "$1" --count "$2" 2>/dev/null |
        awk '/^client pid/ {print $3}')
  total=$(grep -E '^(summary|totals):' "$work/out.$pid" | head -n 1 | awk '{print $2}')
  rm -f "$work"/out.*
  echo "$total"
}

for mode in ${MODES:-library submit raw-reuse raw-fresh reconnect-ca reconnect-system}; do
  a=$(instructions "$mode" "$low")
  b=$(instructions "$mode" "$high")
  echo "$mode: $(( (b - a) / (high - low) )) instructions per request"
done
