#!/usr/bin/env bash
# One pe-dump process per file, as a shell loop runs it, against /bin/true: what start-up costs.
# Rounds interleave the programs so that a busy moment of a shared machine falls on all of them.
#   bench/pe_dump/startup.sh FILE PE_DUMP [PE_DUMP...]    (RUNS=500 per program, ROUNDS=5)
set -euo pipefail
file=$1
shift
runs=${RUNS:-500}
rounds=${ROUNDS:-5}
per=$((runs / rounds))
programs=(/bin/true "$@")
declare -A total
for p in "${programs[@]}"; do total[$p]=0; done
for ((r = 0; r < rounds; ++r)); do
  for p in "${programs[@]}"; do
    start=$(date +%s%N)
    for ((i = 0; i < per; ++i)); do "$p" "$file" > /dev/null; done
    total[$p]=$((total[$p] + $(date +%s%N) - start))
  done
done
echo "file: $file ($(stat -c %s "$file") bytes), $((per * rounds)) runs per program"
for p in "${programs[@]}"; do
  us=$((total[$p] / (per * rounds) / 1000))
  echo "$p: $us us per run ($(awk "BEGIN { printf \"%.2f\", ${total[$p]} / ${total[/bin/true]} }") x /bin/true)"
done
