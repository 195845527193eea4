#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and fuzzes
# each for the given number of seconds (default 60), starting from the seed corpus in
# fuzz/corpus/<target>. New inputs go to a scratch folder; a finding (crash, failed check,
# timeout, leak) is kept in build/fuzz/findings/ and makes the script fail.
#
#   ./scripts/fuzz.sh 600        # ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

findings=build/fuzz/findings
mkdir -p "$findings"
status=0
clean=0
found=0
for target in line_mode socks send_queue; do
  work=$(mktemp -d)
  log="$findings/$target.log"
  if build/fuzz/fuzz/"${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" "fuzz/corpus/$target" \
       >"$log" 2>&1; then
    result=clean
    clean=$((clean + 1))
  else
    result=FOUND
    found=$((found + 1))
    status=1
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2; exit}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2; exit}' "$log")
  echo "fuzz $target: $result after ${runs:-?} runs in ${seconds} s (${rate:-?} per second)"
  if [ "$result" != clean ]; then tail -n 60 "$log"; fi
  rm -rf "$work"
done
echo "fuzz: $clean passed, $found failed"
exit "$status"
