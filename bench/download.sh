#!/usr/bin/env bash
# Segmented downloads from a private nginx: vorn-devtool (which always hashes
# the file, and here checks the MD5 as well) against `aria2c -x N -s N` (no
# check), for each file size, connection count N = 1, 4, 8 and per-connection
# rate limit (`none` for no limit). The two run as interleaved pairs, the
# order alternating from pair to pair, so that a change of the machine's load
# falls on both; the script prints each pair's ratio vorn/aria2c and their
# median, the median processor time (user + system) of each, with the load
# average when the case ran. Then the peak RSS (GNU time) of both with 8
# connections for each size and rate. Every download is compared with the
# original.
#
# The limit is one of the link, not of HTTP: the script runs in a network
# namespace of its own, where nginx also listens on a second port whose
# outgoing packets an HTB class per client port holds to the rate. Each TCP
# connection is therefore limited for its whole life, however many requests
# it carries, as a CDN's or a slow link's limit per connection is (nginx's
# `limit_rate` counts per request and lets each request start with about a
# second's worth at full speed). The unlimited rows run with no queueing
# discipline on the loopback at all.
#   bench/download.sh [PAIRS] [SIZES_MIB] [RATES]   defaults: 5 "256 1024" "32m none"
# RATES are bytes per second with an optional k or m (KiB, MiB). Needs
# `unshare`, `ip` and `tc` (root, or a kernel that allows user namespaces).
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
export VORN_DEVTOOL

# Into a private network namespace: its loopback is ours to shape, and
# nothing else on the machine sees the limit.
if [[ -z "${VORN_BENCH_NETNS:-}" ]]; then
  if [[ $EUID -eq 0 ]]; then
    exec env VORN_BENCH_NETNS=1 unshare --net "$root/bench/download.sh" "$@"
  fi
  exec env VORN_BENCH_NETNS=user unshare --map-root-user --net "$root/bench/download.sh" "$@"
fi
ip link set lo up
# Client ports come from this range, one HTB class each (see shape() below).
sysctl -q -w net.ipv4.ip_local_port_range="40000 40999"
work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/out" "$work/home"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
shaped_port=$(free_port)
while [[ "$shaped_port" == "$port" ]]; do shaped_port=$(free_port); done
# Without a mapped "nobody" in a user namespace, nginx cannot switch its
# workers to another user: it serves from its one process there.
processes="worker_processes 2;"
[[ "$VORN_BENCH_NETNS" == user ]] && processes="master_process off;"
cat >"$work/nginx.conf" <<CONF
$processes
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
    listen 127.0.0.1:$port; listen 127.0.0.1:$shaped_port; root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

for size in $sizes; do
  head -c $((size * 1024 * 1024)) /dev/urandom >"$work/www/$size.bin"
done
chmod -R a+rX "$work"  # nginx's workers run as another user when started by root
export HOME="$work/home" VORN_CONFIG_DIR="$work/home/config"

echo "vorn-devtool $VORN_DEVTOOL"
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), aria2c $(aria2c --version | head -1 | awk '{print $3}'), $(nproc) cores, $(date -u '+%F %H:%M UTC')"
python3 - "$VORN_DEVTOOL" "$work" "$port" "$shaped_port" "$pairs" "$sizes" "$rates" <<'PY'
import filecmp, hashlib, os, shutil, signal, statistics, subprocess, sys, time

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # runs the clean-up below

devtool, work, port, shaped_port, pairs, sizes, rates = sys.argv[1:]
pairs = int(pairs)
out = os.path.join(work, "out")
FIRST_CLIENT_PORT, CLIENT_PORTS = 40000, 1000  # the namespace's ip_local_port_range


def bytes_per_second(rate):
    units = {"k": 1024, "m": 1024 * 1024}
    unit = units.get(rate[-1].lower())
    return int(rate[:-1]) * unit if unit else int(rate)


def shape(rate):
    """Holds every connection to the shaped port to `rate` bytes per second:
    one HTB class per client port, found through a u32 hash on the low byte
    of the destination port of the server's packets. Other traffic (the
    unshaped port, requests and acknowledgements) is not held."""
    unshape()
    lines = [
        "qdisc add dev lo root handle 1: htb default 1",
        "class add dev lo parent 1: classid 1:1 htb rate 100gbit quantum 200000",
        "filter add dev lo parent 1: prio 1 handle 2: protocol ip u32 divisor 256",
        f"filter add dev lo parent 1: prio 1 protocol ip u32 ht 800:: match ip sport {shaped_port} "
        "0xffff hashkey mask 0x000000ff at 20 link 2:",
    ]
    for i in range(CLIENT_PORTS):
        client = FIRST_CLIENT_PORT + i
        cls = f"1:{i + 16:x}"
        lines.append(f"class add dev lo parent 1: classid {cls} htb rate {rate}bps ceil {rate}bps "
                     "quantum 65536")
        lines.append(f"filter add dev lo parent 1: prio 1 protocol ip u32 ht 2:{client & 0xff:x}: "
                     f"match ip sport {shaped_port} 0xffff match ip dport {client} 0xffff flowid {cls}")
    subprocess.run(["tc", "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)


def unshape():
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run(argv, original, result):
    """Wall time and rusage of one download, checked against the original.
    Its progress lines are shown only when it fails."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as devnull, \
            open(os.path.join(work, "stderr"), "w+b") as stderr:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=devnull, stderr=stderr)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:  # interrupted: the download ends with the script
            proc.kill()
            proc.wait()
            raise
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            stderr.seek(0)
            sys.stderr.write(stderr.read().decode(errors="replace"))
            sys.exit(f"{argv[0]}: exit status {os.waitstatus_to_exitcode(status)}")
    if not filecmp.cmp(original, os.path.join(out, result), shallow=False):
        sys.exit(f"{argv[0]}: the download differs from the original")
    return elapsed, usage


def timed(argv, original, result):
    """Wall time and processor time (user + system) of one download."""
    elapsed, usage = run(argv, original, result)
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_rss_mib(argv, original, result):
    return run(argv, original, result)[1].ru_maxrss // 1024


def load():
    return open("/proc/loadavg").read().split()[0]


def commands(url, n, md5):
    vorn = [devtool, "download", url, out, "--connections", str(n), "--md5", md5]
    aria = ["aria2c", "-q", "-x", str(n), "-s", str(n), "-k", "1M", "--allow-overwrite=true",
            "--file-allocation=none", "-d", out, "-o", "aria.bin", url]
    return vorn, aria


med = statistics.median
rss = []
try:
    for rate in rates.split():
        if rate == "none":
            unshape()
        else:
            shape(bytes_per_second(rate))
        limit = "no limit" if rate == "none" else f"{rate} per connection"
        for size in sizes.split():
            original = os.path.join(work, "www", f"{size}.bin")
            md5 = md5_of(original)
            url = f"http://127.0.0.1:{port if rate == 'none' else shaped_port}/{size}.bin"
            for n in (1, 4, 8):
                vorn, aria = commands(url, n, md5)
                loads = [load()]
                ratios, tv, ta, cv, ca = [], [], [], [], []
                for i in range(pairs):
                    if i % 2 == 0:
                        v = timed(vorn, original, f"{size}.bin")
                        a = timed(aria, original, "aria.bin")
                    else:
                        a = timed(aria, original, "aria.bin")
                        v = timed(vorn, original, f"{size}.bin")
                    tv.append(v[0])
                    ta.append(a[0])
                    cv.append(v[1])
                    ca.append(a[1])
                    ratios.append(v[0] / a[0])
                loads.append(load())
                print(f"{size} MiB, N={n}, {limit}: vorn {med(tv):.2f} s (cpu {med(cv):.2f} s), "
                      f"aria2c {med(ta):.2f} s (cpu {med(ca):.2f} s), median ratio {med(ratios):.3f} "
                      f"(pairs {' '.join(f'{r:.3f}' for r in ratios)}; load {loads[0]} to {loads[1]})",
                      flush=True)
            vorn, aria = commands(url, 8, md5)
            rss.append(f"  {size} MiB, {limit}: vorn-devtool "
                       f"{peak_rss_mib(vorn, original, f'{size}.bin')} MiB, "
                       f"aria2c {peak_rss_mib(aria, original, 'aria.bin')} MiB")
finally:
    unshape()
print("peak RSS, 8 connections:")
print("\n".join(rss))
PY
