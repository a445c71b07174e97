#!/usr/bin/env bash
# Runs every fuzz target for a short, fixed-seed campaign. Usage: fuzz-smoke.sh BUILD_DIR [RUNS]
set -euo pipefail
dir=$1; default_runs=${2:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  runs=$default_runs
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "-- $name: $runs inputs, seed 1"
  "$target" -seed=1 -runs="$runs" -max_total_time=120 -timeout=5 -rss_limit_mb=2048 \
      "$corpus" "${seeds[@]}" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
