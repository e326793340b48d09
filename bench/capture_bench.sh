#!/usr/bin/env bash
# Captures of the sensor's stream, side by side in one run against halvex-sim at the sensor's
# rate on loopback:
#   1. the CPU time of `orvane stream` and of `orvane capture` over the same SECONDS (their
#      difference over the wall time is what capturing costs beyond the client), and the
#      datagrams the capture dropped;
#   2. the capture's bytes over the datagram bytes it holds, against the least pcapng's packet
#      records and the IPv4/UDP headers need;
#   3. `orvane replay --rate max` of that capture against the stream's own duration, beside
#      `pipeline_bench`'s multiple of real time.
#
#   bench/capture_bench.sh [BUILD_DIR] [SECONDS]      (defaults: build 60)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
source "$(dirname "$0")/sim_session.sh"

stream_cpu=$(cpu_of "$build/tools/orvane" --log warn stream "${sensor[@]}" --duration "$seconds")
capture_cpu=$(cpu_of "$build/tools/orvane" --log warn capture "${sensor[@]}" \
  --duration "$seconds" -o "$tmp/run.pcapng")
captured=$(grep -o 'Captured [0-9]* datagrams ([0-9]* bytes)' "$tmp/out")
dropped=$(grep -o '[0-9]* not captured' "$tmp/out" | awk '{print $1}')
echo "stream:  ${stream_cpu} s CPU in ${seconds} s"
echo "capture: ${capture_cpu} s CPU in ${seconds} s; ${captured}; ${dropped} not captured"
awk -v a="$stream_cpu" -v b="$capture_cpu" -v s="$seconds" \
  'BEGIN { printf "capturing costs %.2f %% of one core beyond the client\n", 100 * (b - a) / s }'

info=$("$build/tools/orvane" info "$tmp/run.pcapng")
file_bytes=$(stat -c %s "$tmp/run.pcapng")
payload_bytes=$(echo "$info" | sed -n 's/^Datagrams: *[0-9]* (\([0-9]*\) bytes).*/\1/p')
datagrams=$(echo "$info" | sed -n 's/^Datagrams: *\([0-9]*\) .*/\1/p')
span=$(echo "$info" | sed -n 's/^Time span: *\([0-9.]*\) s.*/\1/p')
python3 - "$file_bytes" "$payload_bytes" "$datagrams" <<'EOF'
import sys
file_bytes, payload, n = map(int, sys.argv[1:])
# Per datagram: a 32-byte enhanced packet block around the IPv4 (20) and UDP (8) headers and
# the datagram, padded to four bytes (the sensor's datagrams are 160 and 293 bytes).
least = payload + n * (32 + 28) + 3 * n
print(f"file {file_bytes} bytes for {payload} datagram bytes: {file_bytes / payload:.3f}; "
      f"packet records and headers need at least {(payload + n * 60) / payload:.3f} "
      f"(padding included: at most {least / payload:.3f})")
EOF

start=$(date +%s.%N)
"$build/tools/orvane" --log warn replay "$tmp/run.pcapng" --rate max >"$tmp/replay.out"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v span="$span" \
  'BEGIN { printf "replay --rate max: %.2f s for %.1f s of stream = %.1fx real time\n", e - s, span, span / (e - s) }'
head -1 "$tmp/replay.out"
"$build/bench/pipeline_bench" | grep 'x real time'
