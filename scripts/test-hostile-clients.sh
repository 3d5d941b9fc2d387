#!/usr/bin/env bash
# faceprobe-serve against hostile clients, each made here with python3
# sockets beside curl as the normal client, on a service of --jobs 2
# --max-memory 2GiB and otherwise its defaults (--max-buffered 512 MiB,
# --max-body 32 MiB) but a --drain-timeout of 4 s. It must hold:
# - 16 connections that each declare a 32 MiB body and send nothing keep
#   nobody out: a normal upload beside them is answered 200 within 10 s;
# - a chunk extension and a trailer that never end are refused with 431
#   before the client has sent 64 MiB, the service's processes growing by
#   less than 16 MiB;
# - a Transfer-Encoding other than chunked alone is answered 400 and the
#   connection closed: the request sent behind it is never answered;
# - clients that leave mid-body, or after 100 Continue, leave
#   faceprobe_requests_in_flight at 0 and an access-log line (499) each;
# - with the helper that forks the workers killed, then a worker, either
#   every photo is answered 200 or /readyz (and /healthz) answer 503;
# - SIGTERM while a client trickles a 32 MiB body: exit 0 within the drain
#   deadline and 3 s.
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
  echo "hostile clients: $*"
  failed=1
}

drain=4
(cd "$build/run" && exec ./faceprobe-serve --listen 127.0.0.1:0 --jobs 2 --max-memory 2GiB \
  --drain-timeout "$drain" >"$work/listening" 2>"$work/access.log") &
service_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/listening" 2>/dev/null && break
  sleep 0.1
done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/listening") || { echo "hostile clients: the service did not start"; exit 1; }
port=${url##*:}
photo=$build/photos/grace_hopper.jpg

post() {  # "code seconds"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 --data-binary "@$photo" \
    -H 'Content-Type: image/jpeg' "$url/analyse" || echo "000 60"
}
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url$1" || echo 000; }
# Requests in flight but the look at /metrics itself.
gauge() { curl -s --max-time 10 "$url/metrics" | awk '$1 == "faceprobe_requests_in_flight" { print $2 - 1 }'; }
# Until the gauge shows N, at most 10 s.
wait_gauge() {
  local _
  for _ in $(seq 100); do
    [ "$(gauge)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# The resident size of the service and its worker processes, in KiB.
service_kb() {
  local pid files=()
  for pid in "$service_pid" $(cat /proc/"$service_pid"/task/*/children 2>/dev/null); do
    files+=("/proc/$pid/status")
  done
  { cat "${files[@]}" 2>/dev/null || true; } | awk '$1 == "VmRSS:" { total += $2 } END { print total + 0 }'
}
log_count() { grep -c "$1" "$work/access.log" || true; }

# The clients no HTTP library would be, in python3: `python3 - PORT CASE`.
cat >"$work/clients.py" <<'EOF'
import socket, sys, time
port, case = int(sys.argv[1]), sys.argv[2]
post = b"POST /analyse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s

def answer(s, seconds=10):
    """What the service sends until it closes, at most `seconds`."""
    s.settimeout(seconds)
    got = b""
    end = time.time() + seconds
    try:
        while time.time() < end:
            part = s.recv(65536)
            if not part:
                return got.decode("latin-1")
            got += part
    except socket.timeout:
        return got.decode("latin-1") + "[still open]"
    except ConnectionError:
        return got.decode("latin-1") + "[reset]"
    return got.decode("latin-1") + "[still open]"

if case == "idle":  # 16 declarations of 32 MiB, nothing sent, held until stdin closes
    held = [connect() for _ in range(16)]
    for s in held:
        s.sendall(post + b"Content-Length: 33554432\r\n\r\n")
    print("sent", flush=True)
    sys.stdin.read()
elif case in ("extension", "trailer"):  # sent until answered, at most 64 MiB
    s = connect()
    s.sendall(post + b"Transfer-Encoding: chunked\r\n\r\n" +
              (b"1;name=" if case == "extension" else b"0\r\nX-Trailer: "))
    sent, heard = 0, b""
    s.setblocking(False)
    end = time.time() + 20
    while sent < 64 << 20 and time.time() < end and b"\r\n\r\n" not in heard:
        try:
            sent += s.send(b"a" * 65536)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
        try:
            heard += s.recv(4096)
        except BlockingIOError:
            pass
        except OSError:
            break
    s.setblocking(True)
    print(sent, (heard.decode("latin-1") + answer(s, 5)).split("\r\n")[0])
elif case == "framing":  # each bad Transfer-Encoding with a request behind it
    for coding in ["chunked, gzip", "xchunked", "identity", "gzip, chunked"]:
        s = connect()
        s.sendall(post + b"Transfer-Encoding: " + coding.encode() + b"\r\n\r\n" +
                  b"0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        text = answer(s)
        print(coding + ":", text.count("HTTP/1.1 400 "), text.count("HTTP/1.1 200 "),
              "open" if "[still open]" in text else "closed")
elif case == "leave":  # one mid-body, one after 100 Continue
    s = connect()
    s.sendall(post + b"Content-Length: 100000\r\n\r\n" + b"\xff\xd8" + b"x" * 5000)
    c = connect()
    c.sendall(post + b"Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n")
    c.settimeout(10)
    print(c.recv(100).decode("latin-1").split("\r\n")[0], flush=True)
    sys.stdin.read()  # both leave once told
elif case == "trickle":  # a byte each 0.2 s of a 32 MiB body, until the service closes
    s = connect()
    s.sendall(post + b"Content-Length: 33554432\r\n\r\n")
    print("sent", flush=True)
    try:
        for _ in range(600):
            s.sendall(b"x")
            time.sleep(0.2)
    except OSError:
        pass
EOF
client() { python3 "$work/clients.py" "$port" "$@"; }

# 1. Idle declarations hold nothing: a normal upload goes through at once.
coproc IDLE { client idle; }
read -r _ <&"${IDLE[0]}"
wait_gauge 16 || fail "the 16 declarations never were in flight: $(gauge)"
read -r code seconds < <(post)
[ "$code" = 200 ] && awk -v s="$seconds" 'BEGIN { exit !(s < 10) }' ||
  fail "beside 16 idle declarations a normal upload got $code after $seconds s"
echo "hostile clients: beside 16 idle 32 MiB declarations: $code in $seconds s"
eval "exec ${IDLE[1]}>&-"
wait "$IDLE_PID" || true
wait_gauge 0 || fail "16 declarations abandoned leave the gauge at $(gauge)"
[ "$(log_count '^POST /analyse 499 ')" = 16 ] || fail "16 abandoned uploads logged $(log_count '^POST /analyse 499 ') times"

# 2. Endless chunk extension and trailer.
before=$(service_kb)
for case in extension trailer; do
  read -r sent line < <(client "$case")
  echo "hostile clients: an endless chunk $case: '$line' after $((sent >> 10)) KiB sent"
  [[ $line == "HTTP/1.1 431 "* ]] || fail "an endless $case: '$line', not 431"
  [ "$sent" -lt $((64 << 20)) ] || fail "an endless $case was never refused"
done
grown=$(($(service_kb) - before))
[ "$grown" -lt $((16 << 10)) ] || fail "the service grew by $((grown >> 10)) MiB"

# 3. Framing: 400, closed, the request behind never answered.
while read -r line; do
  echo "hostile clients: Transfer-Encoding $line"
  [[ $line == *": 1 0 closed" ]] || fail "Transfer-Encoding $line (400s, 200s, connection)"
done < <(client framing)

# 4. Clients that leave mid-body and after 100 Continue.
coproc LEAVE { client leave; }
read -r continued <&"${LEAVE[0]}"
[[ $continued == "HTTP/1.1 100 "* ]] || fail "100-continue answered '$continued'"
wait_gauge 2 || fail "the two leaving clients never were in flight: $(gauge)"
logged=$(log_count '^POST /analyse 499 ')
eval "exec ${LEAVE[1]}>&-"
wait "$LEAVE_PID" || true
wait_gauge 0 || fail "two clients that left leave the gauge at $(gauge)"
[ "$(log_count '^POST /analyse 499 ')" = $((logged + 2)) ] || fail "two clients that left were not logged 499 each"

# 5. The helper that forks workers killed, then a worker.
helper=$(pgrep -P "$service_pid" -x faceprobe-fork) || fail "no faceprobe-fork process"
kill -KILL $helper
worker=$(pgrep -P "$service_pid" -x faceprobe-work | head -1)
kill -KILL "$worker"
for _ in $(seq 50); do [ -d "/proc/$worker" ] || break; sleep 0.1; done
codes=$(for _ in 1 2 3 4; do post; done | cut -d' ' -f1 | sort | uniq -c | tr -s ' ' | tr '\n' ';')
ready=$(status_of /readyz)
health=$(status_of /healthz)
echo "hostile clients: helper and a worker killed: photos$codes /readyz $ready, /healthz $health"
[ "$codes" = " 4 200;" ] || [ "$ready" = 503 ] || fail "photos answered$codes while /readyz says $ready"

# 6. SIGTERM beside a trickled body.
coproc TRICKLE { client trickle; }
read -r _ <&"${TRICKLE[0]}"
wait_gauge 1 || fail "the trickled body never was in flight: $(gauge)"
started=$SECONDS
kill -TERM "$service_pid"
status=0
for _ in $(seq $(((drain + 3) * 10))); do
  [ -d "/proc/$service_pid" ] && ! grep -q '^State:.*Z' "/proc/$service_pid/status" 2>/dev/null || break
  sleep 0.1
done
if [ -d "/proc/$service_pid" ] && ! grep -q '^State:.*Z' "/proc/$service_pid/status" 2>/dev/null; then
  fail "still running $((SECONDS - started)) s after SIGTERM (drain deadline $drain s)"
  kill -KILL "$service_pid"
fi
wait "$service_pid" || status=$?
service_pid=
echo "hostile clients: SIGTERM beside a trickled body: exit $status after $((SECONDS - started)) s"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
wait "$TRICKLE_PID" 2>/dev/null || true
[ "$(log_count '^POST /analyse 499 ')" = $((logged + 3)) ] || fail "the trickled body was not logged 499"
exit "$failed"
