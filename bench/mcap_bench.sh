#!/usr/bin/env bash
# MCAP recordings and exports, in one run:
#   1. `orvane stream` and `orvane stream --record run.mcap` against halvex-sim at the sensor's
#      rate on loopback for SECONDS each: their CPU difference over the wall time is what
#      recording MCAP costs beyond the client (the recording thread's own CPU time beside it),
#      and the frames the recording dropped (its queue was full);
#   2. `orvane demo` recording FRAMES frames at the sensor's rate, exported with
#      `orvane export --format mcap` at zstd levels 1, 2, 3, 5 and 9: the file's size over the
#      uncompressed CDR messages it holds, and the export's speed as a multiple of real time.
#
#   bench/mcap_bench.sh [BUILD_DIR] [SECONDS] [FRAMES]      (defaults: build 60 300)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
frames=${3:-300}
source "$(dirname "$0")/sim_session.sh"

stream_cpu=$(cpu_of "$build/tools/orvane" --log warn stream "${sensor[@]}" --duration "$seconds")
stream_frames=$(grep -o '^[0-9]* frames in' "$tmp/out" | awk '{print $1}')
record_cpu=$(cpu_of "$build/tools/orvane" --log warn stream "${sensor[@]}" --duration "$seconds" \
  --record "$tmp/run.mcap")
grep '^Recorded' "$tmp/out"
thread_cpu=$(sed -n 's/.*recording thread used \([0-9.]*\) s of CPU.*/\1/p' "$tmp/out")
echo "stream:            ${stream_cpu} s CPU in ${seconds} s (${stream_frames} frames)"
echo "stream --record:   ${record_cpu} s CPU in ${seconds} s"
awk -v a="$stream_cpu" -v b="$record_cpu" -v t="$thread_cpu" -v s="$seconds" 'BEGIN {
  printf "recording MCAP costs %.2f %% of one core beyond the client (its thread: %.2f %%)\n",
         100 * (b - a) / s, 100 * t / s }'
kill "$sim" && wait "$sim" 2>/dev/null || true
sim=

"$build/tools/orvane" demo --out "$tmp/demo" --frames "$frames" >/dev/null
for level in 1 2 3 5 9; do
  "$build/tools/orvane" export "$tmp/demo/demo.orvn" --format mcap --out "$tmp/l$level" \
    --zstd-level "$level" | sed 's/^Exported /export: /'
done
