#!/usr/bin/env python3
"""The assistant server's start beside the command line's: spawn to the
initialize answer of `vorn mcp server` against spawn to exit of
`vorn --version`, run as interleaved pairs (a change of load falls on both).
Prints the median of each, the median of the per-pair ratios and the ratio
of the medians; with a third argument, writes the median per-pair ratio to
that file.

  bench/assistant_start.py VORN PAIRS [RATIO_FILE]
  bench/assistant_start.py --init-line    (the initialize request it sends)
"""

import os
import statistics
import subprocess
import sys
import time

INIT = (b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')


def version(vorn):
    start = time.perf_counter()
    subprocess.run([vorn, "--version"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def server(vorn):
    start = time.perf_counter()
    p = subprocess.Popen([vorn, "mcp", "server", "--log-output", "none"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(INIT)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.stdout.read()
    p.wait()
    assert line.startswith(b'{"jsonrpc":"2.0","id":0,"result":'), line
    return elapsed


def main():
    if sys.argv[1:] == ["--init-line"]:
        sys.stdout.buffer.write(INIT)
        return
    vorn, pairs = sys.argv[1], int(sys.argv[2])
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"load average at start: {load}")
    for _ in range(10):
        version(vorn), server(vorn)
    v, s = [], []
    for _ in range(pairs):
        v.append(version(vorn))
        s.append(server(vorn))
    mv, ms = statistics.median(v), statistics.median(s)
    ratio = statistics.median(b / a for a, b in zip(v, s))
    print(f"vorn --version:                 median {mv * 1000:.2f} ms over {pairs} runs")
    print(f"mcp server, spawn → initialize: median {ms * 1000:.2f} ms over {pairs} runs")
    print(f"ratio of the medians: {ms / mv:.2f}; median ratio of the pairs: {ratio:.2f}")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as out:
            out.write(f"{ratio:.2f}\n")


if __name__ == "__main__":
    main()
