#!/usr/bin/env bash
# faceprobe-serve --jobs 2 with four clients each posting a 19-megapixel JPEG
# (analysed in the background) again and again, beside a normal client
# posting build/photos/grace_hopper.jpg one request after another: the normal
# client's median and slowest time against its median on the quiet service
# (the target: within 1.5 times), and how many large photos were answered.
# Run by hand; bounded: ROUNDS normal requests under the load (default 40),
# each request at most 300 s.
# Usage: bench/large_uploads.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
rounds=${ROUNDS:-40}
[ -x "$build/bench/scale_photo" ] || BUILD_DIR=$build "$here/scripts/build.sh" -DFACEPROBE_BENCH=ON >/dev/null

work=$(mktemp -d)
service_pid=
cleanup() {
  touch "$work/stop"
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

photo=$build/photos/grace_hopper.jpg
"$build/bench/scale_photo" "$photo" "$work/large.jpg" 19 >/dev/null
(cd "$build/run" && exec ./faceprobe-serve --listen 127.0.0.1:0 --jobs 2 \
  >"$work/listening" 2>/dev/null) &
service_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/listening" 2>/dev/null && break
  sleep 0.1
done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/listening") || { echo "the service did not start"; exit 1; }
post() {  # FILE: "code seconds"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 300 --data-binary "@$1" \
    -H 'Content-Type: application/octet-stream' "$url/analyse"
}

echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%d)"
for _ in $(seq 15); do post "$photo"; done >"$work/quiet"
large_clients=()
for i in 1 2 3 4; do
  (while [ ! -e "$work/stop" ]; do post "$work/large.jpg"; done >"$work/large.$i") &
  large_clients+=($!)
done
# Once every large client has a photo in the service (the metrics' own
# request is in flight too).
for _ in $(seq 100); do
  curl -s "$url/metrics" | awk '$1 == "faceprobe_requests_in_flight" && $2 >= 5 { found = 1 }
    END { exit !found }' && break
  sleep 0.1
done
for _ in $(seq "$rounds"); do post "$photo"; done >"$work/normal"
touch "$work/stop"
wait "${large_clients[@]}"

quiet=$(cut -d' ' -f2 "$work/quiet" | median)
busy=$(cut -d' ' -f2 "$work/normal" | median)
slowest=$(cut -d' ' -f2 "$work/normal" | sort -g | tail -1)
codes=$(cut -d' ' -f1 "$work/normal" "$work"/large.? | sort | uniq -c | tr -s ' ' | tr '\n' ';')
echo "normal client: median $busy s (slowest $slowest s) under four 19 MP clients, $quiet s quiet:" \
  "$(awk -v b="$busy" -v q="$quiet" 'BEGIN { printf "%.2f", b / q }')x (target 1.5x)"
echo "large photos answered: $(cat "$work"/large.? | wc -l), median" \
  "$(cut -d' ' -f2 "$work"/large.? | median) s; status codes:$codes"
