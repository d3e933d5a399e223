#!/usr/bin/env bash
# tarnwick-admin data check / fmt against jq empty / jq . on the same value (the JSON made
# by tarnwick-admin data to-json), each a whole process timed with /usr/bin/time.
#
#   bench/data_compare.sh [BUILD_DIR] [RUNS]     (default build-bench, 3 runs)
#
# The files come from data_bench --write-files (~64 MB of account-like dictionaries).
set -euo pipefail
build=${1:-build-bench}
runs=${2:-3}
admin="$build/tools/tarnwick-admin"
bench="$build/bench/data_bench"
for tool in "$admin" "$bench" /usr/bin/time jq; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
mapfile -t files < <("$bench" --write-files)
data=${files[0]}
json=${files[1]}
trap 'rm -rf "$(dirname "$data")"' EXIT
data_mb=$(awk -v b="$(stat -c %s "$data")" 'BEGIN { printf "%.1f", b / 1e6 }')
json_mb=$(awk -v b="$(stat -c %s "$json")" 'BEGIN { printf "%.1f", b / 1e6 }')
echo "data file ${data_mb} MB, JSON file ${json_mb} MB"

# Median user+system seconds and peak KiB of RUNS runs of a command line.
measure() {
  local label=$1 mb=$2
  shift 2
  local log
  log=$(mktemp)
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%U %S %M" -a -o "$log" sh -c "$* > /dev/null"
  done
  # Lines "user sys peakKiB": the median of user + sys, and the largest peak.
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$log" | sort -n | awk -v label="$label" -v mb="$mb" -v n="$runs" '
    { cpu[NR] = $1; if ($2 > peak) peak = $2 }
    END {
      m = cpu[int((n + 1) / 2)];
      printf "%-12s cpu %6.2f s   %7.1f MB/s   peak %6.0f MiB\n", label, m, mb / m, peak / 1024
    }'
  rm -f "$log"
}

measure "data check" "$data_mb" "$admin" data check "$data"
measure "jq empty" "$json_mb" jq empty "$json"
measure "data fmt" "$data_mb" "$admin" data fmt "$data"
measure "jq ." "$json_mb" jq . "$json"
