#!/usr/bin/env bash
# Analyses run in confined worker processes, and a worker that dies or hangs
# costs its own photo only. Checked on the real binaries:
# - on a kernel that refuses seccomp (strace fails every seccomp call),
#   faceprobe-serve and faceprobe-batch stop at start with status 2 and a
#   message naming --no-sandbox, and run with it;
# - faceprobe-serve (--jobs 2): each worker shows its seccomp filter in
#   /proc/PID/status; a worker killed with SIGSEGV and one with SIGKILL in
#   the middle of a 24-megapixel photo each cost that request a 500 naming
#   the signal, while a normal client posting all along gets 200 every time;
#   the restarts are counted in /metrics; new workers answer at once.
# - faceprobe-serve --analysis-timeout 0.5: the large photo is answered 503
#   and counted; the next photo is analysed.
# - faceprobe-batch --jobs 2 over 13 photos, a worker killed in the middle
#   of the large one: that photo's line is ERROR: ANALYSIS FAILED with the
#   signal, every other line equals an unbroken run's, and the status is 1.
# - The same with --output, the process that forks the workers killed first:
#   the photos left get no line, the status is 2, and --resume then makes
#   the unbroken run's table.
# - Without --jobs, both start one worker per processor they may use: one
#   under taskset -c 0, and one in a cgroup whose CPU quota is one processor
#   (where this machine lets us make one, as root).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/build.sh" -DFACEPROBE_BENCH=ON >/dev/null
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "worker crashes: $*"
  failed=1
}

photo=$build/photos/grace_hopper.jpg
big=$work/large.jpg
"$build/bench/scale_photo" "$photo" "$big" 24 >/dev/null

workers_of() {  # PID: its worker processes
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = faceprobe-work ] && echo "$child"
  done
  return 0
}
# The worker of PID holding more than 300 MB: the one analysing the large
# photo. Waits up to 20 s.
busy_worker() {
  local _ pid
  for _ in $(seq 200); do
    for pid in $(workers_of "$1"); do
      [ "$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status 2>/dev/null || echo 0)" -gt 300000 ] &&
        echo "$pid" && return 0
    done
    sleep 0.1
  done
  return 1
}

start_service() {  # OPTIONS...: sets service_pid and url
  : >"$work/listening"
  (cd "$build/run" && exec ${LAUNCH:-} ./faceprobe-serve --listen 127.0.0.1:0 "$@" \
    >"$work/listening" 2>>"$work/service.log") &
  service_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/listening" 2>/dev/null && break
    sleep 0.1
  done
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/listening") || { echo "worker crashes: the service did not start"; cat "$work/service.log"; exit 1; }
}
post() {  # FILE OUT: the answer's body to OUT, "code" on standard output
  curl -s -o "$2" -w '%{http_code}\n' --max-time 120 --data-binary "@$1" "$url/analyse"
}
restarts() {  # REASON
  curl -s "$url/metrics" | awk -v r="faceprobe_worker_restarts_total{reason=\"$1\"}" '$1 == r {print $2}'
}

# A kernel that refuses seccomp (strace makes every seccomp call fail):
# status 2 and a message at start, unless --no-sandbox is given.
command -v strace >/dev/null || apt-get install -y -q strace >/dev/null
no_seccomp() { (cd "$build/run" && timeout 60 strace -f -o /dev/null -e trace=seccomp \
  -e inject=seccomp:error=ENOSYS "$@"); }
for command in "faceprobe-serve --listen 127.0.0.1:0" "faceprobe-batch $photo"; do
  status=0
  read -r -a words <<<"$command"
  no_seccomp "./${words[0]}" "${words[@]:1}" >"$work/refused.out" 2>"$work/refused.err" ||
    status=$?
  [ "$status" = 2 ] && [ ! -s "$work/refused.out" ] &&
    grep -q "could not confine itself.*--no-sandbox" "$work/refused.err" ||
    fail "${words[0]} without seccomp: status $status, $(cat "$work/refused.err")"
done
no_seccomp ./faceprobe-batch --no-sandbox --output-dir "$work" "$photo" >"$work/unconfined.tsv" 2>/dev/null ||
  fail "faceprobe-batch --no-sandbox without seccomp failed"
grep -q '	ok	' "$work/unconfined.tsv" || fail "faceprobe-batch --no-sandbox analysed nothing"
echo "worker crashes: without seccomp both refuse to start (status 2, naming --no-sandbox); the batch runs with --no-sandbox"

start_service --jobs 2
for pid in $(workers_of "$service_pid"); do
  grep -Eq '^Seccomp:[[:space:]]+2$' "/proc/$pid/status" || fail "worker $pid has no seccomp filter"
done
[ "$(workers_of "$service_pid" | wc -l)" = 2 ] || fail "not 2 workers: $(workers_of "$service_pid" | wc -l)"

: >"$work/normal"
(while [ ! -e "$work/stop" ]; do post "$photo" /dev/null >>"$work/normal"; done) &
normal_pid=$!
for signal in SEGV KILL; do
  post "$big" "$work/killed.json" >"$work/killed.code" &
  sender=$!
  victim=$(busy_worker "$service_pid") || fail "no worker took the large photo"
  kill -s "$signal" "$victim" 2>/dev/null || true
  wait "$sender"
  code=$(cat "$work/killed.code")
  number=$(kill -l "$signal")
  [ "$code" = 500 ] && grep -q "signal $number (SIG$signal)" "$work/killed.json" ||
    fail "SIG$signal: $code $(cat "$work/killed.json")"
  echo "worker crashes: SIG$signal in mid-analysis: $code $(cat "$work/killed.json")"
done
touch "$work/stop"
wait "$normal_pid"
grep -qv '^200$' "$work/normal" && fail "normal requests not all 200: $(sort "$work/normal" | uniq -c | tr '\n' ' ')"
echo "worker crashes: the normal client meanwhile: $(wc -l <"$work/normal") requests, $(grep -c '^200$' "$work/normal") answered 200"
[ "$(restarts signal)" = 2 ] || fail "restarts by signal: $(restarts signal), not 2"
[ "$(post "$photo" "$work/after.json")" = 200 ] && grep -q '"status":"ok"' "$work/after.json" ||
  fail "no analysis after the restarts: $(cat "$work/after.json")"
for pid in $(workers_of "$service_pid"); do
  grep -Eq '^Seccomp:[[:space:]]+2$' "/proc/$pid/status" || fail "new worker $pid has no seccomp filter"
done
kill -TERM "$service_pid"
wait "$service_pid" || fail "the service exited with $?"

start_service --jobs 1 --analysis-timeout 0.5
code=$(post "$big" "$work/slow.json")
[ "$code" = 503 ] && [ "$(restarts timeout)" = 1 ] || fail "timeout: $code $(cat "$work/slow.json")"
echo "worker crashes: past --analysis-timeout 0.5: $code $(cat "$work/slow.json")"
[ "$(post "$photo" /dev/null)" = 200 ] || fail "no analysis after the timeout"
kill -TERM "$service_pid"
wait "$service_pid" || fail "the service exited with $?"
service_pid=

# Without --jobs, as many workers as processors the process may use.
# A cgroup whose CPU quota is one processor, where this machine lets us make one.
one_cpu_group() {
  local group
  if [ -w /sys/fs/cgroup/cpu ]; then # cgroup v1
    group=/sys/fs/cgroup/cpu/faceprobe-test-$$
    mkdir -p "$group" && echo 100000 >"$group/cpu.cfs_period_us" &&
      echo 100000 >"$group/cpu.cfs_quota_us" && echo "$group"
  elif [ -w /sys/fs/cgroup/cgroup.subtree_control ]; then # cgroup v2
    group=/sys/fs/cgroup/faceprobe-test-$$
    echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
    mkdir -p "$group" && echo "100000 100000" >"$group/cpu.max" && echo "$group"
  fi
}
launcher() {  # SHELL LINE: $work/launch runs its arguments after it
  printf '#!/bin/sh\n%s "$@"\n' "$1" >"$work/launch"
  chmod +x "$work/launch"
}
default_workers() {  # EXPECTED: workers of a service and a batch run through $work/launch
  local expected=$1 batch_pid
  LAUNCH=$work/launch start_service
  [ "$(workers_of "$service_pid" | wc -l)" = "$expected" ] ||
    fail "$(cat "$work/launch" | tail -1): faceprobe-serve has $(workers_of "$service_pid" | wc -l) workers, not $expected"
  kill -TERM "$service_pid"
  wait "$service_pid" || fail "the service exited with $?"
  service_pid=
  # The batch reads its photos from a pipe that stays open while it is looked at.
  mkfifo "$work/hold"
  "$work/launch" "$build/run/faceprobe-batch" --data "$build/run" - <"$work/hold" >/dev/null 2>&1 &
  batch_pid=$!
  exec 7>"$work/hold"
  for _ in $(seq 100); do
    [ "$(workers_of "$batch_pid" | wc -l)" -ge "$expected" ] && break
    sleep 0.1
  done
  [ "$(workers_of "$batch_pid" | wc -l)" = "$expected" ] ||
    fail "$(tail -1 "$work/launch"): faceprobe-batch has $(workers_of "$batch_pid" | wc -l) workers, not $expected"
  exec 7>&-
  wait "$batch_pid" || true
  rm "$work/hold"
}
launcher exec
default_workers "$(nproc)"
launcher "exec taskset -c 0"
default_workers 1
echo "worker crashes: without --jobs, $(nproc) workers; under taskset -c 0, 1"
group=$(one_cpu_group 2>/dev/null || true)
if [ -n "$group" ]; then
  launcher "echo \$\$ >$group/cgroup.procs && exec"
  default_workers 1
  rmdir "$group" || true
  echo "worker crashes: in a cgroup with a quota of one processor, 1 worker"
else
  echo "worker crashes: no cgroup could be made here; the quota is not checked"
fi

# The batch: a list with the large photo in the middle.
mkdir "$work/out"
{
  for i in 1 2 3 4 5 6; do echo "$build/photos/grace_hopper.jpg"; done
  echo "$big"
  for i in 1 2 3; do echo "$build/photos/einstein.jpg"; echo "$build/photos/astronaut.png"; done
} >"$work/list"
batch() { exec "$build/run/faceprobe-batch" --data "$build/run" --jobs 2 --output-dir "$work/out" - <"$work/list"; }
(batch >"$work/whole.tsv" 2>/dev/null)
batch >"$work/broken.tsv" 2>"$work/broken.err" &
batch_pid=$!
victim=$(busy_worker "$batch_pid") || fail "no batch worker took the large photo"
kill -KILL "$victim" 2>/dev/null || true
status=0
wait "$batch_pid" || status=$?
[ "$status" = 1 ] || fail "the batch exited with $status, not 1"
diff <(grep -v "^$big	" "$work/whole.tsv") <(grep -v "^$big	" "$work/broken.tsv") >/dev/null ||
  fail "other lines differ from an unbroken run's"
grep -q "^$big	ERROR: ANALYSIS FAILED	.*signal 9 (SIGKILL)" "$work/broken.tsv" ||
  fail "the killed photo's line: $(grep "^$big" "$work/broken.tsv" | cut -c1-200)"
echo "worker crashes: batch with a worker killed: $(($(wc -l <"$work/broken.tsv") - 1)) lines, status $status;" \
  "$(grep -c '	ok	' "$work/broken.tsv") ok as in the unbroken run; $(tail -1 "$work/broken.err")"

# The process that forks the batch's workers killed, then the worker of the
# large photo: the photos left get no line (status 2), and --resume makes
# the table of an unbroken run.
lost=$work/lost.tsv
batch_to() {
  exec "$build/run/faceprobe-batch" --data "$build/run" --jobs 2 --output-dir "$work/out" \
    --output "$lost" "$@" - <"$work/list"
}
batch_to 2>"$work/lost.err" &
batch_pid=$!
victim=$(busy_worker "$batch_pid") || fail "no batch worker took the large photo"
for child in $(cat /proc/"$batch_pid"/task/*/children 2>/dev/null); do
  [ "$(cat /proc/"$child"/comm 2>/dev/null)" = faceprobe-fork ] && kill -KILL "$child"
done
kill -KILL "$victim" 2>/dev/null || true
status=0
wait "$batch_pid" || status=$?
[ "$status" = 2 ] || fail "with its workers lost the batch exited with $status, not 2"
grep -q "the process that starts worker processes has ended" "$work/lost.err" ||
  fail "with its workers lost: $(tail -1 "$work/lost.err")"
grep -q "^$big	" "$lost" && fail "the photo whose worker was lost has a line: $(grep "^$big" "$lost" | cut -c1-200)"
kept=$(($(wc -l <"$lost") - 1))
(batch_to --resume >/dev/null 2>&1) || fail "--resume after the workers were lost failed"
cmp -s "$lost" "$work/whole.tsv" || fail "--resume after the workers were lost: not the unbroken run's table"
echo "worker crashes: batch with its workers' helper and a worker killed: $kept lines kept, status $status; --resume made the unbroken run's table"
exit "$failed"
