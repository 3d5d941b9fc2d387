#!/usr/bin/env bash
# faceprobe-serve against hostile content: uploads made at test time
# (tests/make_bombs: a small file claiming a huge image in each format OpenCV
# decodes, a real progressive JPEG of 87 KB whose frame claims 10000 x 10000
# pixels, the same behind an RST0 marker and a comment holding a 16 x 16
# frame header, the photo claiming 30000 x 30000 behind a TEM marker and that
# comment, JPEGs of 150 and of 2,010 scans), each sent four at once (the
# 100-megapixel ones two at once) while a normal client posts a photo again
# and again. The service runs with --jobs 2 and --max-memory 2GiB: the lying
# JPEG's 1.3 GB fit once, not twice.
# It must hold:
# - formats it does not accept (all but JPEG, PNG and WebP): 415 in under 0.1 s;
# - every other upload answered 200 with its status (refused from its header
#   or analysed);
# - the service's peak memory within --max-memory plus what it holds once
#   idle: its process and its worker processes, each one's peak resident
#   size (VmHWM) summed, which is no less than their peak together; sampled
#   every 0.1 s, since a worker that analysed a large photo is replaced;
# - every normal request answered 200;
# - the lying JPEG (100 megapixels) analysed in the background, by a worker
#   at nice 10 that is then replaced, and so the one behind RST0: the workers
#   at the end are at nice 0;
# - the 2,010-scan JPEG refused by the scan limit;
# - four honest 19-megapixel photos at once, beside a normal client: all 200,
#   and the normal client's median within 3 times its quiet one (the large
#   ones never hold every worker).
# It prints the normal client's median time against its time on a quiet
# service (the target: within 1.5 times), a figure, not a verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/build.sh" >/dev/null
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "hostile uploads: $*"
  failed=1
}

mkdir "$work/bombs"
"$build/tests/make_bombs" "$build/photos/grace_hopper.jpg" "$work/bombs" >/dev/null
budget=$((2048 << 20))
(cd "$build/run" && exec ./faceprobe-serve --listen 127.0.0.1:0 --jobs 2 --max-memory 2GiB \
  >"$work/listening" 2>"$work/access.log") &
service_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/listening" 2>/dev/null && break
  sleep 0.1
done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/listening") || { echo "hostile uploads: the service did not start"; exit 1; }
photo=$build/photos/grace_hopper.jpg

post() {  # FILE [BODY]: "code seconds"
  curl -s -o "${2:-/dev/null}" -w '%{http_code} %{time_total}\n' --max-time 300 --data-binary "@$1" \
    -H 'Content-Type: application/octet-stream' "$url/analyse"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# FIELD (VmRSS, VmHWM) of the service and its workers, summed, in KiB.
service_kb() {
  local pid files=()
  for pid in "$service_pid" $(cat /proc/"$service_pid"/task/*/children 2>/dev/null); do
    files+=("/proc/$pid/status")
  done
  # A worker may end between the listing and the read: cat then fails, and
  # the others' sizes still count.
  { cat "${files[@]}" 2>/dev/null || true; } | awk -v field="$1:" '$1 == field { total += $2 } END { print total + 0 }'
}
# The nice values of the service's worker processes (and their helper).
worker_nices() {
  local pid
  for pid in $(cat /proc/"$service_pid"/task/*/children 2>/dev/null); do
    ps -o ni= -p "$pid" || true
  done
}

# The quiet service: the normal client's median, and the service's idle size.
for _ in $(seq 1 15); do post "$photo"; done >"$work/quiet"
idle_kb=$(service_kb VmRSS)

# The largest sum of peaks, until told (a replaced worker's goes with it),
# and the workers' nice values seen; at nice 19, out of the normal client's
# way.
echo 0 >"$work/peak"
(renice -n 19 -p "$BASHPID" >/dev/null
while [ ! -e "$work/stop" ]; do
  kb=$(service_kb VmHWM)
  [ "${kb:-0}" -gt "$(cat "$work/peak")" ] && echo "$kb" >"$work/peak"
  worker_nices >>"$work/nices"
  sleep 0.1
done) &
sampler_pid=$!

# The normal client posts the photo, one request after another, until told.
: >"$work/normal"
(while [ ! -e "$work/stop" ]; do post "$photo" >>"$work/normal"; done) &
normal_pid=$!
for bomb in "$work"/bombs/*; do
  name=$(basename "$bomb")
  # Each 100-megapixel analysis takes many seconds: two show the budget.
  copies=(1 2 3 4)
  case $name in lying-progressive.jpg | rst0-lie.jpg) copies=(1 2) ;; esac
  echo "== $name" >>"$work/nices"
  senders=()
  for i in "${copies[@]}"; do
    post "$bomb" "$work/$name.body.$i" >"$work/$name.$i" &
    senders+=($!)
  done
  wait "${senders[@]}"
  for i in "${copies[@]}"; do
    read -r code seconds <"$work/$name.$i"
    case $name in
      *.jpg | *.png)
        [ "$code" = 200 ] || fail "$name: $code" ;;
      *)
        [ "$code" = 415 ] || fail "$name: $code, not 415"
        awk -v s="$seconds" 'BEGIN { exit !(s < 0.1) }' || fail "$name: 415 after $seconds s" ;;
    esac
  done
  echo "hostile uploads: $name x${#copies[@]}: $(cut -d' ' -f1 "$work/$name".? | sort | uniq -c | tr -s ' ' | tr '\n' ';')" \
    "slowest $(cut -d' ' -f2 "$work/$name".? | sort -n | tail -1) s"
done
touch "$work/stop"
wait "$normal_pid" "$sampler_pid"

# Four honest 19-megapixel photos at once (analysed in the background)
# beside a normal client posting 12 times: the large ones never hold both
# workers, so its median stays within 3 times its quiet one (when they could,
# it was 150 times: each request waited for a large analysis), and the large
# photos, all 200, are still in flight when it ends.
cmake -S "$here" -B "$build" -DFACEPROBE_BENCH=ON >/dev/null
cmake --build "$build" --target scale_photo >/dev/null
"$build/bench/scale_photo" "$photo" "$work/large.jpg" 19 >/dev/null
large=()
for i in 1 2 3 4; do
  post "$work/large.jpg" >"$work/large.$i" &
  large+=($!)
done
for _ in $(seq 100); do  # the four in the service, and the metrics' own request
  curl -s "$url/metrics" | awk '$1 == "faceprobe_requests_in_flight" && $2 >= 5 { found = 1 }
    END { exit !found }' && break
  sleep 0.1
done
for _ in $(seq 12); do post "$photo"; done >"$work/beside_large"
wait "${large[@]}"
# The last one's worker is replaced just after its answer.
for _ in $(seq 50); do
  worker_nices | grep -qx ' *10' || break
  sleep 0.1
done
grep -qv '^200 ' "$work/beside_large" "$work"/large.? && fail "beside the 19 MP photos, not 200: $(grep -hv '^200 ' "$work/beside_large" "$work"/large.? | head -3)"
quiet=$(cut -d' ' -f2 "$work/quiet" | median)
beside=$(cut -d' ' -f2 "$work/beside_large" | median)
normal_total=$(awk '{ total += $2 } END { print total }' "$work/beside_large")
large_slowest=$(cut -d' ' -f2 "$work"/large.? | sort -g | tail -1)
awk -v l="$large_slowest" -v n="$normal_total" 'BEGIN { exit !(l > n) }' ||
  fail "the 19 MP photos (slowest $large_slowest s) ended before the normal client ($normal_total s): nothing was measured"
large_ratio=$(awk -v b="$beside" -v q="$quiet" 'BEGIN { printf "%.2f", b / q }')
awk -v r="$large_ratio" 'BEGIN { exit !(r <= 3) }' ||
  fail "beside four 19 MP photos the normal client's median is ${large_ratio}x its quiet one"
echo "hostile uploads: four 19 MP photos x1: all 200, slowest $large_slowest s; normal client" \
  "beside them: median $beside s against $quiet s quiet: ${large_ratio}x"

peak_kb=$(cat "$work/peak")
# A worker at nice 10 in the samples while each 100-megapixel JPEG was sent,
# more than a replaced one's last moments would leave.
for name in lying-progressive.jpg rst0-lie.jpg; do
  seen=$(awk -v name="== $name" '$0 == name { on = 1; next } /^==/ { on = 0 } on && $1 == 10 { n++ } END { print n + 0 }' "$work/nices")
  [ "$seen" -ge 5 ] || fail "$name: no worker seen at nice 10 (the background)"
done
for i in 1 2 3 4; do
  grep -q '"message":"a progressive JPEG of 2010 scans; at most 100 are decoded"' \
    "$work/scans-2010.jpg.body.$i" || fail "scans-2010.jpg: not refused by the scan limit: $(head -c 300 "$work/scans-2010.jpg.body.$i")"
done
left=$(worker_nices | tr -d ' ' | sort -u | tr '\n' ' ')
[ "$left" = "0 " ] || fail "the workers at the end are at nice $left, not 0"
[ $((peak_kb * 1024)) -le $((budget + idle_kb * 1024)) ] ||
  fail "peak memory $((peak_kb / 1024)) MiB, over the budget of $((budget >> 20)) MiB and $((idle_kb / 1024)) MiB idle"
quiet=$(cut -d' ' -f2 "$work/quiet" | median)
busy=$(cut -d' ' -f2 "$work/normal" | median)
grep -qv '^200 ' "$work/normal" && fail "normal requests not answered 200: $(grep -v '^200 ' "$work/normal" | head -3)"
ratio=$(awk -v b="$busy" -v q="$quiet" 'BEGIN { printf "%.2f", b / q }')
echo "hostile uploads: peak memory $((peak_kb / 1024)) MiB (budget $((budget >> 20)) MiB + idle" \
  "$((idle_kb / 1024)) MiB); normal client: $(wc -l <"$work/normal") requests, all 200, median" \
  "$busy s against $quiet s quiet: ${ratio}x (target 1.5x$(awk -v r="$ratio" 'BEGIN { if (r > 1.5) printf ", OVER" }'))"
kill -TERM "$service_pid"
wait "$service_pid" || fail "the service exited with $?"
service_pid=
exit "$failed"
