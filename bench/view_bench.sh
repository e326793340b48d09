#!/usr/bin/env bash
# `orvane view --demo` for SECONDS with PAGES headless Chromium pages watching (0: none), then
# the tool's own summary: frames published, sent and replaced before a page took them, the
# client's lost datagrams and dropped frames, and the CPU time of the server's thread, of the
# frame encoding and of the whole process.
#
# With SENSORS of 1 or more: that many halvex-sim processes on 127.0.0.1 (the room scene, in
# PointCloud), each with a configuration of its own turned another way about z, and `orvane
# view --config ...` showing their merged clouds (the emulators then run outside the tool's
# process, so its CPU time is the clients', the merge's and the viewer's alone).
#
#   bench/view_bench.sh [BUILD_DIR] [SECONDS] [PAGES] [SENSORS]  (defaults: build 60 1 0)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
pages=${3:-1}
sensors=${4:-0}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

source=(--demo)
if [ "$sensors" -ge 1 ]; then
  port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  source=()
  for k in $(seq 0 $((sensors - 1))); do
    control=$(port)
    stream=$(port)
    "$build/tools/halvex-sim" --control "127.0.0.1:$control" --stream-to "127.0.0.1:$stream" \
      --state pointcloud --scene room --seed $((k + 1)) --duration $((seconds + 30)) \
      >"$tmp/sim$k.log" 2>&1 &
    pids+=($!)
    cat >"$tmp/sensor$k.json" <<EOF
{"receiver": {"multicast": {"bind_addr": "127.0.0.1:$stream", "interface_addr": "127.0.0.1"}},
 "sdl": {"target_addr": "127.0.0.1:$control"},
 "frame_id": "lidar_$k", "pose": {"x": $k, "yaw_deg": $((k * 360 / sensors))}}
EOF
    source+=(--config "$tmp/sensor$k.json")
  done
  sleep 0.5
fi
"$build/tools/orvane" view "${source[@]}" --listen 127.0.0.1:0 --duration "$seconds" \
  >"$tmp/view.out" 2>"$tmp/view.err" &
view=$!
url=
for _ in $(seq 300); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$tmp/view.out" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$tmp/view.out" "$tmp/view.err" >&2; exit 1; }
for p in $(seq "$pages"); do
  chromium --headless --no-sandbox --use-angle=swiftshader --enable-unsafe-swiftshader \
    --disable-quic --no-first-run --disable-background-networking --disable-component-update \
    --disable-sync --disable-extensions --disable-dev-shm-usage --window-size=1000,600 \
    --user-data-dir="$tmp/profile$p" "$url" >/dev/null 2>&1 &
  pids+=($!)
done
wait "$view"
grep -E '^(Client:|Sensor [0-9]+ |Merged:|Viewer:|CPU:)' "$tmp/view.out"
