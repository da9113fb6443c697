"""A private adb server with simulated headsets for trying vorn by hand
(scripts/sim-headset). Runs until Ctrl-C or SIGTERM, then ends every process
it started by its pid.
"""

import argparse
import os
import signal
import sys
import threading

from . import scenario as scenario_mod
from .harness import ADB, DeviceHarness, HarnessError


def main(argv=None):
    parser = argparse.ArgumentParser(prog="sim-headset", description=__doc__)
    parser.add_argument("--scenario", default="default",
                        help="scenario name (in tests/peers/headset_sim/scenarios) or JSON file")
    parser.add_argument("--mode", choices=scenario_mod.MODES, help="overrides the scenario's mode")
    parser.add_argument("--count", type=int, default=1, help="number of simulated headsets")
    parser.add_argument("--env-file", help="also write the export lines to this file, with "
                        "VORN_ADB_PATH, SIM_SERIALS and SIM_LOGS as plain variables")
    args = parser.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        with DeviceHarness() as h:
            sims = [h.add_simulator(args.scenario, args.mode) for _ in range(args.count)]
            # vorn's built-in ADB client needs only the server and the headset;
            # the adb executable is the option.
            exports = [f"export ANDROID_ADB_SERVER_PORT={h.server.port}"]
            if len(sims) == 1:
                exports.append(f"export ANDROID_SERIAL={sims[0].serial}")
            print(f"Private adb server on port {h.server.port} (files in {h.workdir}).")
            for sim in sims:
                state = h.server.devices().get(sim.serial, "not listed")
                print(f"  {sim.serial}  {state}  log: {sim.log_path}")
            print("\nIn another shell, for vorn's built-in ADB client:\n")
            print("\n".join("  " + e for e in exports))
            print("\nTo go through the adb executable instead, also:\n")
            print(f"  export VORN_ADB_PATH={ADB}")
            print("\nThen try vorn there (scripts/run from the source tree): scripts/run shell, "
                  "scripts/run device list.\nCtrl-C stops everything.", flush=True)
            if args.env_file:
                tmp = args.env_file + ".tmp"
                with open(tmp, "w") as f:
                    f.write("\n".join(exports) + "\n")
                    # Not exported: who sources the file gets the built-in client.
                    f.write(f"VORN_ADB_PATH={ADB}\n")
                    f.write("SIM_SERIALS='" + " ".join(s.serial for s in sims) + "'\n")
                    f.write("SIM_LOGS='" + " ".join(str(s.log_path) for s in sims) + "'\n")
                os.replace(tmp, args.env_file)
            while not stop.wait(3600):
                pass
    except HarnessError as e:
        print(f"sim-headset: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
