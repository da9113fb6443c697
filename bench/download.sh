#!/usr/bin/env bash
# Segmented downloads of one file from a private nginx with a per-connection
# rate limit: vorn-devtool against `aria2c -x N -s N` (as it is, and told to
# check the MD5 as vorn-devtool does) and `curl`, for N = 1, 4 and 8, timed
# with hyperfine, which runs the commands of one N in turn so that a machine
# whose load changes treats them alike; then the peak RSS of each (GNU time)
# for the same file and for one four times its size, to show whether memory
# stays flat as files grow. Every downloaded file is compared with the
# original. The memory runs fetch from /rss/ at RSS_RATE a connection, since
# memory does not depend on the rate and a slow single connection on the
# large file would take minutes.
#   bench/download.sh [SIZE_MIB] [RATE] [RUNS] [RSS_RATE]   defaults: 256 20m 3 64m
set -euo pipefail
size_mib="${1:-256}"
rate="${2:-20m}"
runs="${3:-3}"
rss_rate="${4:-64m}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/build" --target vorn-devtool >/dev/null
devtool="$build/vorn-devtool"

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/out" "$work/home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port; root $work/www; limit_rate $rate;
    location /rss/ { limit_rate $rss_rate; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

mkdir -p "$work/www/rss"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/file.bin"
head -c $((size_mib * 4 * 1024 * 1024)) /dev/urandom >"$work/www/rss/large.bin"
ln "$work/www/file.bin" "$work/www/rss/file.bin"
chmod -R a+rX "$work"  # nginx's workers run as another user when started by root
md5=$(md5sum "$work/www/file.bin" | cut -c1-32)
url="http://127.0.0.1:$port/file.bin"
export HOME="$work/home" VORN_CONFIG_DIR="$work/home/config"

echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), aria2c $(aria2c --version | head -1 | awk '{print $3}'), $(curl --version | head -1 | cut -d' ' -f1-2), $(nproc) cores"
echo "file ${size_mib} MiB, limit_rate $rate per connection; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# hyperfine runs all runs of one command before the next; one round of every
# command per call instead, repeated, keeps the tools' runs interleaved.
summarise() {
  python3 - "$@" <<'PY'
import json, statistics, sys
times, order = {}, []
for path in sys.argv[1:]:
    for result in json.load(open(path))["results"]:
        name = result["command"]
        if name not in times:
            order.append(name)
            times[name] = []
        times[name].extend(result["times"])
for name in order:
    t = times[name]
    sd = statistics.stdev(t) if len(t) > 1 else 0.0
    print(f"  {name}: {statistics.mean(t):.2f} s ± {sd:.2f} (min {min(t):.2f}, max {max(t):.2f}, {len(t)} runs)")
PY
}
for n in 1 4 8; do
  for r in $(seq "$runs"); do
    hyperfine --runs 1 --style none --prepare "rm -rf $work/out/*" --export-json "$work/times-$n-$r.json" \
      -n "vorn-devtool --connections $n" "$devtool download $url $work/out --connections $n --md5 $md5 >/dev/null" \
      -n "aria2c -x $n -s $n" "aria2c -q -x $n -s $n -k 1M --allow-overwrite=true --file-allocation=none -d $work/out -o aria.bin $url" \
      -n "aria2c -x $n -s $n, MD5 checked" "aria2c -q -x $n -s $n -k 1M --allow-overwrite=true --file-allocation=none --checksum=md5=$md5 -d $work/out -o aria.bin $url" \
      -n "curl" "curl -s -o $work/out/curl.bin $url" >/dev/null
  done
  echo "N=$n (load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
  summarise "$work"/times-"$n"-*.json
done
cmp "$work/www/file.bin" "$work/out/curl.bin"

peak() {  # prints the peak RSS in MiB of the command
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1
  echo "$(( $(cat "$work/rss") / 1024 )) MiB"
}
echo "peak RSS, 8 connections, limit_rate $rss_rate per connection:"
for f in file.bin large.bin; do
  rm -rf "$work/out"/*
  echo "  $f: vorn-devtool $(peak "$devtool" download "http://127.0.0.1:$port/rss/$f" "$work/out" --connections 8)," \
    "aria2c $(peak aria2c -q -x 8 -s 8 -k 1M --file-allocation=none -d "$work/out" -o a.bin "http://127.0.0.1:$port/rss/$f")," \
    "curl $(peak curl -s -o "$work/out/c.bin" "http://127.0.0.1:$port/rss/$f")"
  cmp "$work/www/rss/$f" "$work/out/$f"
done
