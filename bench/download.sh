#!/usr/bin/env bash
# Segmented downloads from a private nginx: vorn-devtool (which always hashes
# the file, and here checks the MD5 as well) against `aria2c -x N -s N` (no
# check), for each file size, connection count N = 1, 4, 8 and per-connection
# rate limit (`none` for no limit). The two run as interleaved pairs, the
# order alternating from pair to pair, so that a change of the machine's load
# falls on both; the script prints each pair's ratio vorn/aria2c and their
# median, with the load average when the case ran. Then the peak RSS (GNU
# time) of both with 8 connections for each size. Every download is compared
# with the original.
#   bench/download.sh [PAIRS] [SIZES_MIB] [RATES]   defaults: 5 "256 1024" "32m none"
# VORN_DEVTOOL measures another build of vorn-devtool (an older one, for a
# before/after table); otherwise the tree's own is built and used.
set -euo pipefail
pairs="${1:-5}"
sizes="${2:-256 1024}"
rates="${3:-32m none}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
if [[ -z "${VORN_DEVTOOL:-}" ]]; then
  "$root/scripts/build" --target vorn-devtool >/dev/null
  VORN_DEVTOOL="$build/vorn-devtool"
fi

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/out" "$work/home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
locations=""
for rate in $rates; do
  [[ "$rate" == none ]] && continue
  locations+="    location /$rate/ { limit_rate $rate; }"$'\n'
done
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
    listen 127.0.0.1:$port; root $work/www;
$locations  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

for size in $sizes; do
  head -c $((size * 1024 * 1024)) /dev/urandom >"$work/www/$size.bin"
  for rate in $rates; do
    [[ "$rate" == none ]] && continue
    mkdir -p "$work/www/$rate"
    ln "$work/www/$size.bin" "$work/www/$rate/$size.bin"
  done
done
chmod -R a+rX "$work"  # nginx's workers run as another user when started by root
export HOME="$work/home" VORN_CONFIG_DIR="$work/home/config"

echo "vorn-devtool $VORN_DEVTOOL"
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), aria2c $(aria2c --version | head -1 | awk '{print $3}'), $(nproc) cores, $(date -u '+%F %H:%M UTC')"
python3 - "$VORN_DEVTOOL" "$work" "$port" "$pairs" "$sizes" "$rates" <<'PY'
import filecmp, hashlib, os, shutil, statistics, subprocess, sys, time

devtool, work, port, pairs, sizes, rates = sys.argv[1:]
pairs = int(pairs)
out = os.path.join(work, "out")

def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def timed(argv, original, result):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if not filecmp.cmp(original, os.path.join(out, result), shallow=False):
        sys.exit(f"{argv[0]}: the download differs from the original")
    return elapsed

def load():
    return open("/proc/loadavg").read().split()[0]

for size in sizes.split():
    original = os.path.join(work, "www", f"{size}.bin")
    md5 = md5_of(original)
    for rate in rates.split():
        path = f"/{size}.bin" if rate == "none" else f"/{rate}/{size}.bin"
        url = f"http://127.0.0.1:{port}{path}"
        for n in (1, 4, 8):
            vorn = [devtool, "download", url, out, "--connections", str(n), "--md5", md5]
            aria = ["aria2c", "-q", "-x", str(n), "-s", str(n), "-k", "1M", "--allow-overwrite=true",
                    "--file-allocation=none", "-d", out, "-o", "aria.bin", url]
            loads = [load()]
            ratios, tv, ta = [], [], []
            for i in range(pairs):
                if i % 2 == 0:
                    v = timed(vorn, original, f"{size}.bin")
                    a = timed(aria, original, "aria.bin")
                else:
                    a = timed(aria, original, "aria.bin")
                    v = timed(vorn, original, f"{size}.bin")
                tv.append(v)
                ta.append(a)
                ratios.append(v / a)
            loads.append(load())
            limit = "no limit" if rate == "none" else f"{rate} per connection"
            print(f"{size} MiB, N={n}, {limit}: vorn {statistics.median(tv):.2f} s, "
                  f"aria2c {statistics.median(ta):.2f} s, median ratio {statistics.median(ratios):.3f} "
                  f"(pairs {' '.join(f'{r:.3f}' for r in ratios)}; load {loads[0]} to {loads[1]})",
                  flush=True)
PY

peak() {  # prints the peak RSS in MiB of the command
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1
  echo "$(( $(cat "$work/rss") / 1024 )) MiB"
}
echo "peak RSS, 8 connections, no limit:"
for size in $sizes; do
  rm -rf "$work/out"/*
  echo "  $size MiB: vorn-devtool $(peak "$VORN_DEVTOOL" download "http://127.0.0.1:$port/$size.bin" "$work/out" --connections 8)," \
    "aria2c $(peak aria2c -q -x 8 -s 8 -k 1M --file-allocation=none -d "$work/out" -o a.bin "http://127.0.0.1:$port/$size.bin")"
  cmp "$work/www/$size.bin" "$work/out/$size.bin"
done
