#!/usr/bin/env bash
# Peak resident memory of `vorn perf query` (VmHWM, read every 10 ms while it
# runs: GNU time would report the trace processor stand-in, which holds the
# whole reply) for a result of about 200 MB of compact JSON text (1,750,000
# rows) and one of 400 MB, in each output format, with the rows in batches
# of 1000 (one reply message each) from the stand-in of the tests
# (tests/peers/trace_processor). The output is counted, not kept.
#   bench/query_output.sh [VORN] [ROWS...]   (default: the built vorn; 1750000 3500000)
set -euo pipefail
# shellcheck source=bench/standin_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/standin_session.sh"
vorn=${1:-$build/vorn}
shift || true
export TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE=1000

python3 - "$vorn" "$@" <<'PY'
import os, subprocess, sys, time

vorn = sys.argv[1]
sizes = [int(n) for n in sys.argv[2:]] or [1750000, 3500000]

def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return 0

def query(rows, fmt):
    sql = (f"with recursive c(x) as (select 1 union all select x + 1 from c where x < {rows}) "
           "select x, 'row ' || x || ' ' || hex(zeroblob(40)) as name from c")
    began = time.monotonic()
    p = subprocess.Popen([vorn, "perf", "query", "bench", sql, "--format", fmt],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.set_blocking(p.stdout.fileno(), False)
    size = peak = 0
    while True:
        peak = max(peak, peak_kib(p.pid))
        try:
            chunk = p.stdout.read(1 << 20)
        except BlockingIOError:
            chunk = None
        if chunk == b"":
            break
        if chunk:
            size += len(chunk)
        else:
            time.sleep(0.01)
    err = p.stderr.read()
    code = p.wait()
    elapsed = time.monotonic() - began
    print(f"{rows} rows, --format {fmt}: {size / 1e6:.1f} MB out in {elapsed:.1f} s, exit {code}, "
          f"peak RSS {peak / 1024:.1f} MiB" + (f", stderr {err[:200]!r}" if err else ""))

print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
for rows in sizes:
    for fmt in ("table", "json", "plain"):
        query(rows, fmt)
print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
PY
