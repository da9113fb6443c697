"""Test harness around the simulator: a private adb server, simulated headsets
attached to it, the built vorn run against them, and the simulators' logs.

    with DeviceHarness() as h:
        sim = h.add_simulator()                 # started and attached with adb connect
        r = h.adb("shell", "echo", "ok")        # CompletedProcess, text output
        r = h.run_vorn(["adb", "shell", "echo", "ok"], backend="cli")
        sim.shell_commands()                    # ["echo ok", ...]

Every process started here is ended by its pid in close().
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PEERS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(os.path.dirname(PEERS_DIR))
ADB = os.environ.get("VORN_TEST_ADB", "/usr/bin/adb")
EMULATOR_PORTS = range(5555, 5586)

# Variables of the caller's environment that would steer adb or vorn elsewhere.
_SCRUBBED = ("ANDROID_SERIAL", "ANDROID_SDK_HOME", "ANDROID_USER_HOME", "ADB_VENDOR_KEYS",
             "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_ADB_SERVER_PORT",
             "VORN_ADB_PATH", "VORN_USE_ADB", "VORN_CONFIG_DIR", "XDG_CONFIG_HOME",
             "XDG_DATA_HOME")


class HarnessError(Exception):
    def __init__(self, message, output=None):
        super().__init__(message)
        self.output = output  # what the failing command printed, when there is one


def free_port():
    """A free loopback port outside the range the adb server scans for emulators."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in EMULATOR_PORTS:
            return port
    raise HarnessError("no free port")


def _port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _stop(proc, grace=2.0):
    """Ends a child by its pid: SIGTERM, then SIGKILL after grace; always reaps."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _completed(args, code, out, err, text):
    if text:
        out = out.decode("utf-8", "replace")
        err = err.decode("utf-8", "replace")
    return subprocess.CompletedProcess(args, code, out, err)


def run(argv, env, input=None, timeout=60, text=True, cwd=None):
    """Runs a child to its end (stdin /dev/null unless input is given)."""
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL)
    try:
        data = input.encode() if isinstance(input, str) else input
        out, err = proc.communicate(data, timeout=timeout)
    except subprocess.TimeoutExpired:
        _stop(proc, 0.5)
        raise HarnessError(f"timed out after {timeout}s: {argv}") from None
    return _completed(argv, proc.returncode, out, err, text)


class AdbServer:
    """A private adb server: its own port, HOME and TMPDIR, ended in stop()."""

    def __init__(self, workdir, adb=ADB):
        self.workdir = workdir
        self.adb_path = adb
        self.home = os.path.join(workdir, "home")
        self.tmp = os.path.join(workdir, "tmp")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        self.port = None
        self.proc = None
        self.log_path = os.path.join(workdir, "adb-server.log")

    @property
    def env(self):
        """Environment for any child that talks to this server."""
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        # adb hands the caller's terminal type to the headset's shell, and the
        # simulator logs it: the suite's own terminal must not change the log.
        env.update(HOME=self.home, TMPDIR=self.tmp, ANDROID_ADB_SERVER_PORT=str(self.port),
                   TERM="xterm")
        return env

    @property
    def key_path(self):
        """The server's private key; its public half is key_path + ".pub"."""
        return os.path.join(self.home, ".android", "adbkey")

    def start(self, timeout=10.0):
        # The key exists before the server starts, so that tests can hand its
        # public half to a headset without racing the server's own key creation.
        if not os.path.exists(self.key_path):
            os.makedirs(os.path.dirname(self.key_path), exist_ok=True)
            env = self.env
            del env["ANDROID_ADB_SERVER_PORT"]
            r = run([self.adb_path, "keygen", self.key_path], env)
            if r.returncode != 0:
                raise HarnessError(f"adb keygen failed: {r.stderr}")
        for _ in range(5):
            self.port = free_port()
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [self.adb_path, "-P", str(self.port), "nodaemon", "server"], env=self.env,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break  # most likely the port was taken meanwhile: try another
                if _port_open(self.port):
                    return self
                time.sleep(0.02)
            _stop(self.proc)
        raise HarnessError(f"adb server did not start; see {self.log_path}")

    def run(self, *args, input=None, timeout=60, text=True):
        return run([self.adb_path, "-P", str(self.port), *args], self.env, input, timeout, text)

    def devices(self):
        """{serial: state} from `adb devices`."""
        out = self.run("devices").stdout
        found = {}
        for line in out.splitlines()[1:]:
            parts = line.split()
            if len(parts) >= 2:
                found[parts[0]] = parts[1]
        return found

    def wait_for_state(self, serial, state, timeout=10.0):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.devices().get(serial)
            if seen == state:
                return
            time.sleep(0.05)
        raise HarnessError(f"{serial} is {seen or 'not listed'}, expected {state}")

    def connect(self, serial, state="device", timeout=15.0):
        """adb connect, checking the printed text (a failed connect still exits 0),
        then waits until the server lists the serial in the given state."""
        if state == "offline":
            # The server waits 10 s for a headset that never answers before it
            # prints anything; the transport is listed at once, so stop waiting.
            proc = subprocess.Popen([self.adb_path, "-P", str(self.port), "connect", serial],
                                    env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.wait_for_state(serial, "offline", timeout)
            finally:
                _stop(proc, 0.5)
            return
        r = self.run("connect", serial, timeout=timeout)
        text = r.stdout.strip()
        accepted = [f"connected to {serial}", f"already connected to {serial}"]
        if state == "unauthorized":
            accepted.append(f"failed to authenticate to {serial}")
        if text not in accepted and not (state == "device" and text.startswith("failed to authenticate")):
            raise HarnessError(f"adb connect {serial} printed {text!r} (stderr {r.stderr.strip()!r})",
                               r.stdout)
        self.wait_for_state(serial, state, timeout)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.run("kill-server", timeout=5)
            except HarnessError:
                pass
        _stop(self.proc)
        self.proc = None


class Simulator:
    """One simulated headset process with its own scenario file and JSONL log."""

    def __init__(self, workdir, name, scenario="default", mode=None, overrides=None,
                 authorized_keys=(), accept_new_keys=False):
        self.workdir = workdir
        self.name = name
        self.mode = mode
        self.log_path = os.path.join(workdir, f"{name}.jsonl")
        self.port_file = os.path.join(workdir, f"{name}.port")
        self.scenario_path = os.path.join(workdir, f"{name}-scenario.json")
        spec = dict(overrides or {})
        spec["extends"] = scenario if (os.sep not in scenario and not scenario.endswith(".json")) \
            else os.path.abspath(scenario)
        with open(self.scenario_path, "w", encoding="utf-8") as f:
            json.dump(spec, f, indent=1)
        self.authorized_keys = list(authorized_keys)
        self.accept_new_keys = accept_new_keys
        self.proc = None
        self.port = None

    @property
    def serial(self):
        return f"127.0.0.1:{self.port}"

    def start(self, timeout=10.0):
        argv = [sys.executable, "-m", "headset_sim", "--scenario", self.scenario_path,
                "--log", self.log_path, "--port-file", self.port_file]
        if self.mode:
            argv += ["--mode", self.mode]
        for key in self.authorized_keys:
            argv += ["--authorized-key", key]
        if self.accept_new_keys:
            argv.append("--accept-new-keys")
        env = dict(os.environ, PYTHONPATH=PEERS_DIR, PYTHONDONTWRITEBYTECODE="1")
        err_path = os.path.join(self.workdir, f"{self.name}.stderr")
        with open(err_path, "ab") as err:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    self.port = int(f.read())
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        _stop(self.proc)
        with open(err_path, errors="replace") as f:
            raise HarnessError(f"simulator {self.name} did not start: {f.read()}")

    def stop(self):
        _stop(self.proc)
        self.proc = None

    # -- the log
    def events(self, event=None, since=0):
        """Records of the log (optionally of one event kind), from index since on."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()][since:]
        return [r for r in records if event is None or r["event"] == event]

    def wait_for(self, event, count=1, since=0, timeout=10.0):
        """Waits until the log holds count records of event (after since)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.events(event, since)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        raise HarnessError(f"{self.name}: fewer than {count} {event!r} records after {timeout}s")

    def mark(self):
        """An index for events(since=...): only what is logged after this call."""
        return len(self.events())

    def shell_commands(self, since=0):
        """Command lines received by shell and exec services, raw, in order."""
        return [r["command"] for r in self.events("shell", since)]

    def services(self, since=0):
        return [r["service"] for r in self.events("open", since)]


def expected_state(mode, authorized):
    return {"offline": "offline", "recovery": "recovery", "unauthorized": "unauthorized",
            "auth-required": "device" if authorized else "unauthorized"}.get(mode or "authorized",
                                                                             "device")


class DeviceHarness:
    """A private adb server with simulated headsets attached; a context manager."""

    def __init__(self, workdir=None, adb=ADB):
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="vorn-devices-")
        self.server = AdbServer(self.workdir, adb)
        self.simulators = []

    def __enter__(self):
        try:
            self.server.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def add_simulator(self, scenario="default", mode=None, overrides=None, connect=True,
                      authorized_keys=(), accept_new_keys=False, server_key_authorized=False):
        """Starts a simulator and, unless connect is False, attaches it and waits
        for the state its mode gives. server_key_authorized adds this server's own
        public key to the keys an auth-required headset accepts."""
        keys = list(authorized_keys)
        if server_key_authorized:
            keys.append(self.server_public_key())
        sim = Simulator(self.workdir, f"sim{len(self.simulators) + 1}", scenario, mode,
                        overrides, keys, accept_new_keys)
        self.simulators.append(sim)
        sim.start()
        if connect:
            self.server.connect(sim.serial,
                                expected_state(mode, bool(keys) or accept_new_keys))
        return sim

    def server_public_key(self):
        """The path of the server's public key (adbkey.pub)."""
        return self.server.key_path + ".pub"

    def adb(self, *args, **kwargs):
        return self.server.run(*args, **kwargs)

    def vorn_env(self, backend="cli", extra=None):
        env = self.server.env
        env.update(VORN_CONFIG_DIR=os.path.join(self.workdir, "config"),
                   VORN_DISABLE_TELEMETRY="1")
        if backend == "cli":
            env["VORN_ADB_PATH"] = self.server.adb_path
        elif backend != "builtin":
            raise ValueError(f"backend is cli or builtin, not {backend!r}")
        env.update(extra or {})
        return env

    def run_vorn(self, args, backend="cli", input=None, env=None, timeout=60, text=True,
                 binary=None):
        binary = binary or os.environ.get("VORN_BINARY") or os.path.join(SOURCE_DIR, "build", "vorn")
        return run([binary, *args], self.vorn_env(backend, env), input, timeout, text,
                   cwd=self.workdir)

    def close(self):
        for sim in self.simulators:
            sim.stop()
        self.server.stop()
        if self.own_workdir and not os.environ.get("VORN_KEEP_TEST_DIRS"):
            shutil.rmtree(self.workdir, ignore_errors=True)
