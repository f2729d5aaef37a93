#!/usr/bin/env bash
# Thumbnail worker (pipwren-thumbnailer, Release) on a 12-megapixel JPEG, a
# 12-megapixel HEIC and a 4K HEVC video: wall time and peak memory (max RSS)
# per thumbnail, median [min .. max] over --runs (default 5), beside each
# decoder's own full decode by Debian's tools in the same run (ffmpeg for
# JPEG and video, heif-convert for HEIC), as a ratio. BUILD_DIR chooses the
# build directory (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps
BUILD_DIR=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target pipwren-thumbnailer -j1 >/dev/null
worker="$BUILD_DIR/desktop/pipwren-thumbnailer"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/thumbnail-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "making the files (x265 takes a while)..."
ffmpeg -v error -y -f lavfi -i testsrc2=s=4032x3024 -frames:v 1 -q:v 2 "$scratch/photo.jpg"
ffmpeg -v error -y -f lavfi -i testsrc2=s=4032x3024 -frames:v 1 "$scratch/photo.png"
heif-enc -q 70 -o "$scratch/photo.heic" "$scratch/photo.png" >/dev/null
ffmpeg -v error -y -f lavfi -i testsrc2=s=3840x2160:r=30 -t 2 -pix_fmt yuv420p -c:v libx265 -preset ultrafast \
  -x265-params log-level=error -tag:v hvc1 "$scratch/video.mov"

# "seconds KiB" of one command, from /usr/bin/time.
measure() {
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$scratch/time"
}

# median [min .. max] of the numbers on standard input.
summary() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%s [%s .. %s]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

row() {
  local label=$1 kind=$2 file=$3
  shift 3
  : >"$scratch/ours"
  : >"$scratch/ref"
  for _ in $(seq "$runs"); do
    measure "$worker" "$kind" 128 "$file" >>"$scratch/ours"
    measure "$@" >>"$scratch/ref"
  done
  local ours_s ours_m ref_s ref_m
  ours_s=$(cut -d' ' -f1 "$scratch/ours" | summary)
  ours_m=$(cut -d' ' -f2 "$scratch/ours" | awk '{ printf "%.1f\n", $1 / 1024 }' | summary)
  ref_s=$(cut -d' ' -f1 "$scratch/ref" | summary)
  ref_m=$(cut -d' ' -f2 "$scratch/ref" | awk '{ printf "%.1f\n", $1 / 1024 }' | summary)
  local ratio
  ratio=$(paste -d' ' <(cut -d' ' -f1 "$scratch/ours" | sort -g) <(cut -d' ' -f1 "$scratch/ref" | sort -g) |
    awk '{ o[NR] = $1; r[NR] = $2 } END { m = int((NR + 1) / 2); printf "%.2f", (r[m] > 0 ? o[m] / r[m] : 0) }')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$ours_s" "$ours_m" "$ref_s" "$ref_m" "$ratio"
}

echo
echo "| file | thumbnail s | thumbnail peak MiB | full decode s | full decode peak MiB | time ratio |"
echo "| --- | --- | --- | --- | --- | --- |"
row "JPEG 4032x3024" image "$scratch/photo.jpg" ffmpeg -v error -i "$scratch/photo.jpg" -f null -
row "HEIC 4032x3024" image "$scratch/photo.heic" heif-convert "$scratch/photo.heic" "$scratch/out.y4m"
row "HEVC 3840x2160, 2 s" video "$scratch/video.mov" \
  ffmpeg -v error -ss 1 -i "$scratch/video.mov" -frames:v 1 -f null -
