#!/usr/bin/env python3
"""Writes to standard output the default headset scenario with a log of
LINES lines (about 100 bytes each), for the benches of long logs.
    bench/long_log_scenario.py LINES"""
import json
import os
import sys

default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers",
                       "headset_sim", "scenarios", "default.json")
with open(default) as f:
    scenario = json.load(f)
tags = ["ActivityManager", "VrRuntime", "Unity", "audio_hw", "SurfaceFlinger"]
scenario["logcat"] = [
    f"12-14 08:{i // 60000 % 60:02d}:{i // 1000 % 60:02d}.{i % 1000:03d} {1000 + i % 7:5d} "
    f"{2000 + i % 13:5d} {'VDIWE'[i % 5]} {tags[i % 5]:<8}: frame {i} presented after "
    f"{i % 97} ms, queue depth {i % 5}, thermal ok"
    for i in range(int(sys.argv[1]))
]
json.dump(scenario, sys.stdout)
