#!/usr/bin/env bash
# LAS export speed as a multiple of real time: `orvane export --format las` of a recording of
# the emulator (orvane demo: room scene, 10 fps) into one file and into a file per frame, beside
# the PLY export of the same frames, alternating, REPEATS times each. Prints each run's frames
# written per second and the median's ratio to the recording's frame rate.
#
#   bench/las_export_bench.sh [BUILD_DIR] [FRAMES] [REPEATS]      (defaults: build 300 5)
set -euo pipefail
build=${1:-build}
frames=${2:-300}
repeats=${3:-5}
tool=$build/tools/orvane
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$tool" demo --out "$tmp" --frames "$frames" >/dev/null 2>&1
fps=$("$tool" info "$tmp/demo.orvn" | sed -n 's/.*, \([0-9.]*\) frames\/s$/\1/p')
points=$("$tool" info "$tmp/demo.orvn" | sed -n 's/^Points: *\([0-9]*\) total.*/\1/p')
echo "recording: $frames frames at $fps frames/s, $points points"

declare -A rates
for ((i = 0; i < repeats; ++i)); do
  for kind in las-one-file las-per-frame ply-per-frame; do
    case $kind in
      las-one-file) args=(--format las --one-file) ;;
      las-per-frame) args=(--format las) ;;
      ply-per-frame) args=(--format ply) ;;
    esac
    line=$("$tool" export "$tmp/demo.orvn" "${args[@]}" --force --out "$tmp/$kind")
    rates[$kind]+="$(sed -n 's/.*(\([0-9.]*\) frames\/s)$/\1/p' <<<"$line") "
  done
done
du -b "$tmp/las-one-file/demo.las" | awk -v p="$points" '{printf "one LAS file: %d bytes, %.1f bytes per point\n", $1, $1 / p}'
for kind in las-one-file las-per-frame ply-per-frame; do
  # shellcheck disable=SC2086
  printf '%s\n' ${rates[$kind]} | sort -g | awk -v kind="$kind" -v fps="$fps" '
    { r[NR] = $1; all = all " " $1 }
    END { m = r[int((NR + 1) / 2)]; printf "%-14s median %7.1f frames/s = %5.1fx real time  (runs:%s)\n", kind, m, m / fps, all }'
done
