#!/usr/bin/env bash
# This build's faceprobe-batch and faceprobe-serve against another build's
# (an earlier commit's), both sides in one run, alternating, medians:
# - the batch, --jobs 2 over 30 photos (the test photos and copies rescaled
#   to 0.3-3 megapixels): wall seconds, 5 rounds;
# - the service at concurrency 8 (wrk, 10 s a round, the three test photos in
#   turn): requests per second, 3 rounds;
# - the service at concurrency 1 on a 12-megapixel JPEG: the median latency of
#   5 requests a round, 3 rounds;
# - the worker round trip (bench/worker_round_trip), this build only.
# Prints the figures and each ratio (this build / the other). Run by hand.
# Usage: bench/front_ends_ab.sh OTHER_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
other=${1:?usage: front_ends_ab.sh OTHER_BUILD_DIR}
"$here/scripts/build.sh" -DFACEPROBE_BENCH=ON >/dev/null
command -v wrk >/dev/null || apt-get install -y -q wrk >/dev/null

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

mkdir "$work/photos"
for photo in grace_hopper.jpg astronaut.png einstein.jpg; do
  stem=${photo%.*}
  for copy in 1 2 3 4; do cp "$build/photos/$photo" "$work/photos/$stem-$copy.${photo##*.}"; done
  for mp in 0.3 0.6 1 1.5 2 3; do
    "$build/bench/scale_photo" "$build/photos/$photo" "$work/photos/$stem-$mp.png" "$mp" >/dev/null
  done
done
"$build/bench/scale_photo" "$build/photos/grace_hopper.jpg" "$work/large.jpg" 12 >/dev/null

seconds() { date +%s.%N; }
echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%d)"
for side in new old; do : >"$work/batch.$side"; done
for _ in 1 2 3 4 5; do
  for side in new old; do
    dir=$build
    [ "$side" = old ] && dir=$other
    start=$(seconds)
    (cd "$dir/run" && ./faceprobe-batch --jobs 2 --output-dir "$work/out-$side" "$work/photos" \
      >/dev/null 2>&1) || true
    echo "$(seconds) $start" | awk '{print $1 - $2}' >>"$work/batch.$side"
  done
done

start_server() {  # BUILD_DIR: the URL on standard output
  local out=$work/serve.$RANDOM
  (cd "$1/run" && exec ./faceprobe-serve --listen 127.0.0.1:0 --jobs 2 --queue 64 \
    >"$out" 2>/dev/null) &
  servers+=($!)
  for _ in $(seq 100); do
    grep -q listening "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -o 'http://127\.0\.0\.1:[0-9]*' "$out"
}
cat >"$work/photos.lua" <<EOF
local bodies = {}
for _, name in ipairs({"grace_hopper.jpg", "astronaut.png", "einstein.jpg"}) do
  local f = io.open("$build/photos/" .. name, "rb")
  bodies[#bodies + 1] = f:read("*a")
  f:close()
end
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/analyse", {}, bodies[(n % #bodies) + 1])
end
EOF
new_url=$(start_server "$build")
old_url=$(start_server "$other")
for side in new old; do : >"$work/rps.$side"; : >"$work/large.$side"; done
for _ in 1 2 3; do
  for side in new old; do
    url=$new_url
    [ "$side" = old ] && url=$old_url
    wrk -t 2 -c 8 -d 10s --timeout 30s -s "$work/photos.lua" "$url" |
      awk '/Requests\/sec/ {print $2}' >>"$work/rps.$side"
    for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_total}\n' --data-binary "@$work/large.jpg" "$url/analyse"
    done | median >>"$work/large.$side"
  done
done

row() {  # NAME FILE_STEM UNIT
  local new old
  new=$(median <"$work/$2.new")
  old=$(median <"$work/$2.old")
  echo "| $1 | $new | $old | $(awk -v n="$new" -v o="$old" 'BEGIN { printf "%.3f", n / o }') |"
}
echo
echo "| median | this build | other build | ratio |"
echo "|---|---|---|---|"
row "batch, --jobs 2, 30 photos: wall s" batch
row "service, concurrency 8: requests/s" rps
row "service, concurrency 1, 12 MP JPEG: p50 s" large
echo
"$build/bench/worker_round_trip"
