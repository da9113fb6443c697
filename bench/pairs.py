#!/usr/bin/env python3
"""Times two commands in turn (A B A B ...) and prints, for each, the median
wall time, processor time (user + system, the kernel's own accounting of the
finished child), peak resident memory and minor page faults, then the median
of the per-pair ratios A/B. Pairing keeps a ratio meaningful when the load of
a shared machine drifts during the run: both commands of a pair see about the
same machine.

  bench/pairs.py [--runs N] [--warmup W] [--name-a A] [--name-b B] [--before 'COMMAND']
                 [--env-a NAME=VALUE ...] [--env-b NAME=VALUE ...] 'COMMAND A' 'COMMAND B'

Each command is one string split as a shell splits words and started without
a shell; its output goes to /dev/null and its input is empty. A command that
fails ends the run with its exit status and its error output. --before names
a command run, untimed, before every run of A and of B (removing what the
last run wrote, so that each starts from the same state). --env-a and --env-b
set a variable for command A or B alone: an `env` in front of one command would
be one more program started and timed with it, and the pair no longer started
alike.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv, env=None):
    start = time.monotonic()
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as stdout:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        sys.exit(f"{shlex.join(argv)}: exit status {proc.returncode}")
    return {
        "wall": wall,
        "cpu": usage.ru_utime + usage.ru_stime,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        "rss": usage.ru_maxrss / 1024.0,
        "faults": usage.ru_minflt + usage.ru_majflt,
    }


def unit(value, key):
    if key in ("wall", "cpu", "user", "sys"):
        return f"{value * 1000:.2f} ms"
    if key == "rss":
        return f"{value:.1f} MiB"
    return f"{value:.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--name-a")
    parser.add_argument("--name-b")
    parser.add_argument("--before")
    parser.add_argument("--env-a", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--env-b", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("a")
    parser.add_argument("b")
    args = parser.parse_args()
    commands = [shlex.split(args.a), shlex.split(args.b)]
    names = [args.name_a or args.a, args.name_b or args.b]
    before = shlex.split(args.before) if args.before else None
    def environment(option, settings):
        if not settings:
            return None
        env = dict(os.environ)
        for setting in settings:
            name, sep, value = setting.partition("=")
            if not sep or not name:
                sys.exit(f"{option} {setting}: expected NAME=VALUE")
            env[name] = value
        return env

    envs = [environment("--env-a", args.env_a), environment("--env-b", args.env_b)]

    def timed(i):
        if before:
            run_once(before)
        return run_once(commands[i], envs[i])

    for _ in range(args.warmup):
        for i in range(2):
            timed(i)
    samples = [[], []]
    for _ in range(args.runs):
        for i in range(2):
            samples[i].append(timed(i))

    keys = ["wall", "cpu", "user", "sys", "rss", "faults"]
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"{args.runs} pairs, {os.cpu_count()} cores, load average now {load}")
    print(f"{'':34}" + "".join(f"{k:>13}" for k in keys))
    for name, runs in zip(names, samples):
        medians = [statistics.median(r[k] for r in runs) for k in keys]
        print(f"{name[:33]:34}" + "".join(f"{unit(m, k):>13}" for m, k in zip(medians, keys)))
    ratios = []
    for k in ("wall", "cpu", "faults"):
        pairs = [a[k] / b[k] for a, b in zip(*samples) if b[k] > 0]
        ratios.append(f"{k} {statistics.median(pairs):.2f}x" if pairs else f"{k} -")
    print(f"median ratio A/B ({names[0]} / {names[1]}): " + ", ".join(ratios))


if __name__ == "__main__":
    main()
