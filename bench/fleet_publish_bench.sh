#!/usr/bin/env bash
# Several sensors merged and published on DDS by one process, in one run: four halvex-sim
# emulators at the sensor's rate on loopback, placed around one wall, and one
# `orvane publish --config a.json --config b.json --config c.json --config d.json` publishing
# each sensor's clouds and ego velocity, the merged clouds and the diagnostics for SECONDS, with
# an `orvane subscribe` of the merged clouds in another process. Prints the publisher's CPU over
# the wall time (GNU time: user + system of the whole process: four clients, the merge, the
# ego-motion estimates, serialising and writing every topic), its summary (frames and clouds
# published, late, dropped, clouds without a sensor, merge latency p50 / p99 from the last
# frame of a set to its cloud written) and the subscriber's losses. Then the same without the
# ego velocities (--no-ego-velocity).
#
#   bench/fleet_publish_bench.sh [BUILD_DIR] [SECONDS]      (defaults: build 60)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
tmp=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# x y z roll pitch yaw, and the wall's distance ahead: the plane x = 10 m of the parent frame.
poses=("0 0 0 0 0 0 10" "2 -1.5 0.3 20 0 0 8" "16 1 0.5 0 0 180 6" "13 -2 -0.4 -25 0 180 3")
configs=()
for k in 0 1 2 3; do
  read -r x y z roll pitch yaw wall <<<"${poses[$k]}"
  control=$(port)
  stream=$(port)
  "$build/tools/halvex-sim" --control "127.0.0.1:$control" --stream-port "$stream" \
    --multicast-interface 127.0.0.1 --state pointcloud --scene "wall:$wall" --seed $((k + 1)) \
    --log warn >"$tmp/sim$k.log" 2>&1 &
  sims+=($!)
  cat >"$tmp/lidar_$k.json" <<JSON
{"receiver": {"multicast": {"bind_addr": "127.0.0.1:$stream", "interface_addr": "127.0.0.1"}},
 "sdl": {"target_addr": "127.0.0.1:$control"},
 "pose": {"x": $x, "y": $y, "z": $z, "roll_deg": $roll, "pitch_deg": $pitch, "yaw_deg": $yaw},
 "frame_id": "lidar_$k"}
JSON
  configs+=(--config "$tmp/lidar_$k.json")
done
sleep 0.5

run() {
  local name=$1
  shift
  local ns="/bench_$$_$name"
  "$build/tools/orvane" --log warn subscribe --namespace "$ns" --timeout 30 >"$tmp/sub.out" \
    2>"$tmp/sub.err" &
  local sub=$!
  /usr/bin/time -f '%U %S %e' -o "$tmp/time" "$build/tools/orvane" --log warn publish \
    "${configs[@]}" --namespace "$ns" --duration "$seconds" --wait-subscribers 1 "$@" \
    >"$tmp/pub.out" 2>"$tmp/pub.err"
  kill -INT "$sub" 2>/dev/null || true
  wait "$sub" 2>/dev/null || true
  echo "== $name"
  grep -E '^(Sensor|Published)' "$tmp/pub.out"
  grep -E '^Received' "$tmp/sub.out" || cat "$tmp/sub.err"
  awk -v s="$seconds" '{ printf "publisher CPU: %.2f s in %.1f s = %.1f %% of one core\n",
                         $1 + $2, $3, 100 * ($1 + $2) / $3 }' "$tmp/time"
}

run all
run no_ego --no-ego-velocity
