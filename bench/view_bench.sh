#!/usr/bin/env bash
# `orvane view --demo` for SECONDS with PAGES headless Chromium pages watching (0: none), then
# the tool's own summary: frames published, sent and replaced before a page took them, the
# client's lost datagrams and dropped frames, and the CPU time of the server's thread, of the
# frame encoding and of the whole process.
#
#   bench/view_bench.sh [BUILD_DIR] [SECONDS] [PAGES]      (defaults: build 60 1)
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
pages=${3:-1}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tools/orvane" view --demo --listen 127.0.0.1:0 --duration "$seconds" \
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
grep -E '^(Client|Viewer|CPU):' "$tmp/view.out"
