#!/usr/bin/env bash
# Load figures: wrk against kestrano-host with the filter loaded and without
# it (--no-filter), for an unprotected page, an own-site image and a refused
# hotlink (a foreign Referer), printed side by side in requests per second.
# Afterwards, with the filtered host stopped and its log written, it checks
# that the log holds exactly one line per refused request.
#
# Not a test: the figures depend on the machine. Environment:
#   KESTRANO_BUILD        build directory with the host and the filter (build/plain)
#   KESTRANO_LOAD_SECONDS seconds per run (10)
#   KESTRANO_LOAD_CONNECTIONS, KESTRANO_LOAD_WRK_THREADS, KESTRANO_LOAD_HOST_THREADS (32, 4, 4)
#   KESTRANO_LOAD_KEEP=1  keep the working directory (wrk's output, the log)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRANO_BUILD:-$root/build/plain}
seconds=${KESTRANO_LOAD_SECONDS:-10}
connections=${KESTRANO_LOAD_CONNECTIONS:-32}
wrk_threads=${KESTRANO_LOAD_WRK_THREADS:-4}
host_threads=${KESTRANO_LOAD_HOST_THREADS:-4}

"$root/scripts/setup" wrk curl
"$root/scripts/fetch-hiredis" >/dev/null  # configuring only looks for it
if [ ! -x "$build/tools/kestrano-host/kestrano-host" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DKESTRANO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target kestrano kestrano-host
fi
host_exe=$build/tools/kestrano-host/kestrano-host

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrano-load.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KESTRANO_LOAD_KEEP:-0}" = 1 ]; then echo "load: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# An installation that refuses hotlinks of images and logs every refusal.
mkdir -p "$work/install" "$work/log" "$work/site/images"
cp "$root/demo/x.gif" "$root/demo/x.htm" "$root/demo/t.htm" "$work/install/"
printf '%s\n' ';--protecttype=.jpg|.gif|.png' ';--blocklink=true' ';--canlog=true' >"$work/install/kestrano.ini"
cat >"$work/kestrano.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]
"MajorVersion"=dword:00000005

[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]
"inidir"="$work/install/"
"logpath"="$work/log/"
EOF
cp "$root/demo/site/index.html" "$work/site/index.html"
cp "$root/demo/site/images/lake.jpg" "$work/site/images/lake.jpg"

start_host() {  # name, args...; leaves the URL in $started_url
  local name=$1; shift
  KESTRANO_RUNTIME_DIR="$work/runtime-$name" "$host_exe" "$@" --listen 127.0.0.1:0 --threads "$host_threads" \
    >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  eval "${name}_pid=$pid"
  started_url=
  for _ in $(seq 1 200); do
    started_url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/$name.out" 2>/dev/null | head -1 || true)
    [ -n "$started_url" ] && return
    sleep 0.05
  done
  echo "load: the $name host did not start" >&2
  cat "$work/$name.out" "$work/$name.err" >&2
  exit 1
}
mkdir -p "$work/runtime-filtered" "$work/runtime-plain"
start_host filtered --registry "$work/kestrano.reg" --root "$work/site" --filter "$build/src/libkestrano.so"
filtered_url=$started_url
start_host plain --no-filter --root "$work/site"
plain_url=$started_url

run_wrk() {  # url, path, referer (may be empty); prints "requests rps"
  local url=$1 path=$2 referer=$3 out
  local args=(-t "$wrk_threads" -c "$connections" -d "${seconds}s")
  [ -n "$referer" ] && args+=(-H "Referer: $referer")
  out=$(wrk "${args[@]}" "$url$path")
  echo "$out" >>"$work/wrk.log"
  local requests rps
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec:/ {print $2}')
  echo "$requests $rps"
}

echo "kestrano-host, $host_threads threads; wrk -t$wrk_threads -c$connections, ${seconds}s per run"
printf '%-34s %16s %16s\n' "" "with the filter" "without"
refused_by_wrk=0
for row in "unprotected page|/index.html|" "own-site image|/images/lake.jpg|own" \
           "refused hotlink|/images/lake.jpg|http://other.test/page.html"; do
  IFS='|' read -r label path referer <<<"$row"
  [ "$referer" = own ] && own=1 || own=0
  filtered_ref=$referer plain_ref=$referer
  if [ "$own" = 1 ]; then filtered_ref="$filtered_url/"; plain_ref="$plain_url/"; fi
  read -r filtered_requests filtered_rps <<<"$(run_wrk "$filtered_url" "$path" "$filtered_ref")"
  read -r _ plain_rps <<<"$(run_wrk "$plain_url" "$path" "$plain_ref")"
  printf '%-34s %16s %16s\n' "$label (req/s)" "$filtered_rps" "$plain_rps"
  [ "$label" = "refused hotlink" ] && refused_by_wrk=$filtered_requests
done

# Stop the filtered host: TerminateFilter writes what the log still holds.
kill -TERM "$filtered_pid"
wait "$filtered_pid"
finished=$(sed -n 's/.* \([0-9]*\) finished by the filter.*/\1/p' "$work/filtered.out")
lines=$(cat "$work"/log/Kestrano*.htm | grep -o '<font color=red>block</font>' | wc -l)
echo
# A refusal has no Content-Length and ends with the connection, so wrk
# counts each one as a response and as a socket read error as well.
echo "refused requests: $refused_by_wrk answered within wrk's runs, $finished finished by the filter in all"
echo "log lines with the block verdict: $lines"
# wrk does not count the responses still on their way when a run ends, so
# the filter may have refused up to one request per connection more.
if [ "$lines" -ne "$finished" ] || [ "$lines" -lt "$refused_by_wrk" ] ||
   [ "$lines" -gt $((refused_by_wrk + connections)) ]; then
  echo "load: the log does not hold one line per refused request" >&2
  exit 1
fi
echo "log check: one line per refused request"
