#!/usr/bin/env python3
"""Times a command as a person types it: each run after a pause of nothing,
telemetry on and off in turn (off: VORN_DISABLE_TELEMETRY=1 in its
environment), and prints the median wall and processor time of each. A pause
longer than the uploader's linger (20 s) shows the run that starts one; a
shorter one, the run that meets it at work.

  bench/spaced_runs.py [--runs N] [--pause SECONDS] 'COMMAND'

Run inside a bench session (bench/vorn_session.sh: HOME, the headset, the
endpoint), as bench/spaced_commands.sh does.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import time


def run_once(argv, env):
    start = time.monotonic()
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as out:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=out, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{shlex.join(argv)}: exit status {os.waitstatus_to_exitcode(status)}")
    return (time.monotonic() - start) * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--pause", type=float, default=2.3)
    parser.add_argument("command")
    args = parser.parse_args()
    argv = shlex.split(args.command)
    off = dict(os.environ, VORN_DISABLE_TELEMETRY="1")
    on = {k: v for k, v in os.environ.items() if k != "VORN_DISABLE_TELEMETRY"}
    samples = {"on": [], "off": []}
    for _ in range(args.runs):
        for name, env in (("on", on), ("off", off)):
            time.sleep(args.pause)
            samples[name].append(run_once(argv, env))
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"{args.runs} runs each, {args.pause} s apart, load average now {load}")
    medians = {}
    for name, runs in samples.items():
        medians[name] = statistics.median(wall for wall, _ in runs)
        cpu = statistics.median(cpu for _, cpu in runs)
        print(f"telemetry {name:3}  wall {medians[name]:.2f} ms  cpu {cpu:.2f} ms")
    print(f"on / off: {medians['on'] / medians['off']:.2f}x")


if __name__ == "__main__":
    main()
