"""Runs one simulated headset until SIGTERM or SIGINT; SIGUSR1 drops every
connection at once, as a network reset does (the host connects again).

The first line on standard output is "listening on 127.0.0.1:<port>".
"""

import argparse
import os
import signal
import sys
import threading

from . import scenario as scenario_mod
from .device import EventLog, Simulator


def main(argv=None):
    parser = argparse.ArgumentParser(prog="headset_sim", description=__doc__)
    parser.add_argument("--scenario", default="default",
                        help="scenario name (in scenarios/) or path to a JSON file")
    parser.add_argument("--mode", choices=scenario_mod.MODES,
                        help="overrides the scenario's mode")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--log", help="JSONL file of services and shell lines")
    parser.add_argument("--port-file", help="file that receives the port once listening")
    parser.add_argument("--authorized-key", action="append", default=[],
                        help="public key file accepted in auth-required mode (repeatable)")
    parser.add_argument("--accept-new-keys", action="store_true",
                        help="in auth-required mode, accept a key the host offers")
    args = parser.parse_args(argv)

    try:
        data = scenario_mod.load(args.scenario)
        if args.authorized_key or args.accept_new_keys:
            auth = data.setdefault("auth", {})
            auth["authorized_keys"] = auth.get("authorized_keys", []) + [
                os.path.abspath(k) for k in args.authorized_key]
            auth["accept_new_keys"] = auth.get("accept_new_keys", False) or args.accept_new_keys
        state = scenario_mod.DeviceState(data, args.mode)
        sim = Simulator(state, EventLog(args.log), args.host, args.port)
    except (scenario_mod.ScenarioError, OSError, ValueError) as e:
        print(f"headset_sim: {e}", file=sys.stderr)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: threading.Thread(target=sim.reset, daemon=True).start())
    threading.Thread(target=sim.serve_forever, daemon=True).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{sim.port}\n")
        os.replace(tmp, args.port_file)
    print(f"listening on {args.host}:{sim.port}", flush=True)
    while not stop.wait(3600):
        pass
    sim.close()
    sim.log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
