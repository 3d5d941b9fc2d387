#!/usr/bin/env bash
# The cost of replacing worker processes: faceprobe-serve --jobs 2 with
# --photos-per-worker BOUND (A) against 0, no bound (B), both services up at
# once, measured in turns (A B, then B A, ...), medians:
# - photos per second with grace_hopper.jpg (0.3 MP) at concurrency 4 (wrk,
#   SECONDS_EACH a turn, default 10);
# - the median latency of 5 requests of a 12-megapixel JPEG at concurrency 1.
# Prints each turn's figures, then the medians, their ratio (A / B) and the
# median of the rounds' ratios, which the machine's drift moves less. Run by hand.
# Usage: bench/photos_per_worker.sh [BOUND, default 1 [ROUNDS, default 6]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
bound=${1:-1}
rounds=${2:-6}
seconds=${SECONDS_EACH:-10}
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

"$build/bench/scale_photo" "$build/photos/grace_hopper.jpg" "$work/large.jpg" 12 >/dev/null
cat >"$work/small.lua" <<EOF
local f = io.open("$build/photos/grace_hopper.jpg", "rb")
local body = f:read("*a")
f:close()
request = function() return wrk.format("POST", "/analyse", {}, body) end
EOF

start_server() {  # PHOTOS_PER_WORKER: the URL on standard output
  local out=$work/serve.$1
  (cd "$build/run" && exec ./faceprobe-serve --listen 127.0.0.1:0 --jobs 2 --queue 64 \
    --photos-per-worker "$1" >"$out" 2>/dev/null) &
  servers+=($!)
  for _ in $(seq 100); do
    grep -q listening "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -o 'http://127\.0\.0\.1:[0-9]*' "$out"
}
declare -A url=([a]=$(start_server "$bound") [b]=$(start_server 0))
declare -A name=([a]=$bound [b]=0)

echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%d)"
for side in a b; do : >"$work/rate.$side"; : >"$work/large.$side"; done
for round in $(seq "$rounds"); do
  order="a b"
  [ $((round % 2)) = 0 ] && order="b a"
  for side in $order; do
    rate=$(wrk -t 2 -c 4 -d "${seconds}s" --timeout 30s -s "$work/small.lua" "${url[$side]}" |
      awk '/Requests\/sec/ {print $2}')
    large=$(for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_total}\n' --data-binary "@$work/large.jpg" \
        "${url[$side]}/analyse"
    done | median)
    echo "$rate" >>"$work/rate.$side"
    echo "$large" >>"$work/large.$side"
    echo "round $round, --photos-per-worker ${name[$side]}: $rate photos/s; 12 MP p50 $large s"
  done
done

row() {  # NAME FILE_STEM
  local a b pairs
  a=$(median <"$work/$2.a")
  b=$(median <"$work/$2.b")
  pairs=$(paste "$work/$2.a" "$work/$2.b" | awk '{ print $1 / $2 }' | median)
  echo "| $1 | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }') |" \
    "$(printf '%.3f' "$pairs") |"
}
echo
echo "| median of $rounds rounds | --photos-per-worker $bound | no bound | ratio | round's ratio, median |"
echo "|---|---|---|---|---|"
row "grace_hopper.jpg, concurrency 4: photos/s" rate
row "12 MP JPEG, concurrency 1: p50 s" large
