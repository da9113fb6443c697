"""Scenario files: what a simulated headset is and how it answers.

The format is described in README.md next to this file.
"""

import base64
import copy
import json
import os
import re
import shutil
import tempfile
import threading

from . import shellwords
from .vfs import Vfs, Zeros

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios")
MODES = ("authorized", "unauthorized", "offline", "recovery", "auth-required")


class ScenarioError(Exception):
    pass


def _merge(base, over, key=None):
    """Deep merge: over wins, None deletes; see README for the list rules."""
    if isinstance(base, dict) and isinstance(over, dict):
        out = dict(base)
        for k, v in over.items():
            if v is None:
                out.pop(k, None)
            elif k in out:
                out[k] = _merge(out[k], v, k)
            else:
                out[k] = copy.deepcopy(v)
        return out
    if key == "commands" and isinstance(base, list) and isinstance(over, list):
        return copy.deepcopy(over) + base
    if key == "packages" and isinstance(base, list) and isinstance(over, list):
        names = {p["name"] for p in over}
        return [p for p in base if p["name"] not in names] + copy.deepcopy(over)
    return copy.deepcopy(over)


def resolve_path(name, relative_to=None):
    """A scenario name (file in scenarios/) or a path to a JSON file."""
    if os.sep in name or name.endswith(".json"):
        if relative_to and not os.path.isabs(name):
            name = os.path.join(relative_to, name)
        return os.path.abspath(name)
    return os.path.join(SCENARIO_DIR, name + ".json")


def load(name, _seen=()):
    """Loads a scenario with its chain of `extends`, merged into one dict."""
    path = resolve_path(name)
    if path in _seen:
        raise ScenarioError(f"scenario extends itself: {path}")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise ScenarioError(f"cannot read scenario {path}: {e}") from None
    if not isinstance(data, dict):
        raise ScenarioError(f"scenario {path} is not a JSON object")
    base_dir = os.path.dirname(path)
    # Key files are named relative to the scenario that lists them.
    auth = data.get("auth")
    if isinstance(auth, dict) and auth.get("authorized_keys"):
        auth["authorized_keys"] = [k if os.path.isabs(k) else os.path.join(base_dir, k)
                                   for k in auth["authorized_keys"]]
    parent = data.pop("extends", None)
    if parent:
        base = load(resolve_path(parent, base_dir), _seen + (path,))
        data = _merge(base, data)
    return data


class Rule:
    """One entry of `commands`."""

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ScenarioError(f"command rule is not an object: {spec!r}")
        self.spec = spec
        kinds = [k for k in ("match", "prefix", "pattern", "regex") if k in spec]
        if len(kinds) != 1:
            raise ScenarioError(f"command rule needs exactly one of match/prefix/pattern/regex: {spec!r}")
        self.kind = kinds[0]
        text = spec[self.kind]
        if self.kind == "regex":
            self.regex = re.compile(text)
        else:
            self.words = shellwords.tokenize(text)
        self.remaining = spec.get("times")
        self.exit = int(spec.get("exit", 0))
        self.delay = float(spec.get("delay", 0))
        self.stdout = _payload(spec, "stdout")
        self.stderr = _payload(spec, "stderr")
        self.repeat = bool(spec.get("repeat"))
        self.effects = spec.get("effects") or {}
        self.template = bool(spec.get("template"))
        self.action = spec.get("action")
        self.cut = spec.get("cut")
        if self.cut not in (None, "stream", "connection"):
            raise ScenarioError(f"cut is \"stream\" or \"connection\": {spec!r}")
        self.gone_for = float(spec.get("gone_for", 0))
        if self.gone_for and self.cut != "connection":
            raise ScenarioError(f"gone_for goes with cut \"connection\": {spec!r}")

    def match(self, tokens):
        """None when the rule does not apply, else a dict of regex groups."""
        if self.remaining is not None and self.remaining <= 0:
            return None
        if self.kind == "regex":
            m = self.regex.fullmatch(shellwords.join_plain(tokens))
            return m if m else None
        if self.kind == "match":
            ok = shellwords.same(tokens, self.words)
        elif self.kind == "prefix":
            ok = shellwords.same(tokens[:len(self.words)], self.words)
        else:
            ok = shellwords.pattern_match(self.words, tokens)
        return True if ok else None

    def output(self, which, match, state):
        data = self.stdout if which == "stdout" else self.stderr
        if not data or not (self.template or isinstance(match, re.Match)):
            return data
        return expand(data.decode("utf-8", "surrogateescape"), match,
                      state if self.template else None).encode("utf-8", "surrogateescape")


_TEMPLATE = re.compile(r"\$\{(prop|setting):([^}]*)\}")


def expand(text, match, state):
    """Regex groups (\\1, \\g<name>) and, for templates, ${prop:NAME} and
    ${setting:NAMESPACE:KEY} from the device's current state."""
    if isinstance(match, re.Match):
        text = match.expand(text)
    if state is not None:
        def value(m):
            with state.lock:
                if m.group(1) == "prop":
                    return state.properties.get(m.group(2), "")
                ns, _, key = m.group(2).partition(":")
                return state.settings.get(ns, {}).get(key, "null")
        text = _TEMPLATE.sub(value, text)
    return text


def _payload(spec, key):
    if key + "_base64" in spec:
        return base64.b64decode(spec[key + "_base64"])
    value = spec.get(key, "")
    if isinstance(value, list):
        value = "".join(value)
    return value.encode("utf-8")


def _file_entry(value):
    if isinstance(value, str):
        return {"content": value.encode("utf-8")}
    if not isinstance(value, dict):
        raise ScenarioError(f"file entry must be a string or object: {value!r}")
    entry = {"dir": bool(value.get("dir"))}
    if "link" in value:
        entry["link"] = str(value["link"])
    if "base64" in value:
        entry["content"] = base64.b64decode(value["base64"])
    elif "zeros" in value:
        entry["content"] = Zeros(value["zeros"])
    else:
        entry["content"] = value.get("content", "").encode("utf-8")
    if "perm" in value:
        entry["perm"] = int(str(value["perm"]), 8)
    if "mtime" in value:
        entry["mtime"] = int(value["mtime"])
    return entry


class DeviceState:
    """Everything the headset remembers; shared by its connections."""

    def __init__(self, scenario, mode=None):
        self.lock = threading.RLock()
        self.scenario = scenario
        self.mode = mode or scenario.get("mode", "authorized")
        if self.mode not in MODES:
            raise ScenarioError(f"unknown mode {self.mode!r}; one of {', '.join(MODES)}")
        self.features = list(scenario.get("features", ["shell_v2"]))
        self.properties = {k: str(v) for k, v in scenario.get("properties", {}).items()}
        self.settings = {ns: {k: str(v) for k, v in values.items()}
                         for ns, values in scenario.get("settings", {}).items()}
        self.packages = {p["name"]: dict(p) for p in scenario.get("packages", [])}
        self.logcat = list(scenario.get("logcat", []))
        self.rules = [Rule(r) for r in scenario.get("commands", [])]
        root = scenario.get("root", {})
        self.root_allowed = bool(root.get("allowed", False))
        self.is_root = bool(root.get("initially", False))
        self.reboot_downtime = float(scenario.get("reboot", {}).get("downtime", 0))
        self.reboot_refusal = scenario.get("reboot", {}).get("refusal")
        stall = scenario.get("sync", {}).get("stall_after")
        self.sync_stall_after = None if stall is None else int(stall)
        drop = scenario.get("sync", {}).get("drop_after")
        self.sync_drop_after = None if drop is None else int(drop)
        self.sync_gone_for = float(scenario.get("sync", {}).get("gone_for", 0))
        self.sync_swap_for_fifo = scenario.get("sync", {}).get("swap_for_fifo")
        reset = scenario.get("sync", {}).get("reset_after")
        self.sync_reset_after = None if reset is None else int(reset)
        space = scenario.get("sync", {}).get("space")
        self.sync_space = None if space is None else int(space)
        rate = scenario.get("sync", {}).get("bytes_per_second")
        self.sync_bytes_per_second = None if rate is None else float(rate)
        auth = scenario.get("auth", {})
        self.accept_new_keys = bool(auth.get("accept_new_keys", False))
        self.authorized_key_files = list(auth.get("authorized_keys", []))
        # A real POSIX shell of this machine that runs every shell line, in
        # place of the simulated one (rules and tools then play no part).
        self.real_shell = scenario.get("real_shell")
        self._real_shell_dir = None
        # A transport that holds the last bytes of a command's output back:
        # {"bytes": N, "seconds": S}.
        self.late_tail = scenario.get("late_tail")
        # How every shell exchange with the shell protocol ends: the exit
        # packet after the output (None), none at all ("no_exit"), or the
        # exit packet before the last output packet ("exit_first").
        self.shell_end = scenario.get("shell_end")
        if self.shell_end not in (None, "no_exit", "exit_first"):
            raise ScenarioError(f"shell_end is \"no_exit\" or \"exit_first\", not {self.shell_end!r}")
        # A slow link: every byte of a shell's output goes alone, this many
        # seconds after the one before.
        self.shell_trickle = float(scenario.get("shell_trickle", 0))
        self.reverses = {}
        self.vfs = Vfs()
        for path, value in sorted(scenario.get("files", {}).items()):
            self.apply_file(path, value)

    def apply_file(self, path, value):
        if value is None:
            if self.vfs.get(path) is not None:
                self.vfs.remove(path, recursive=True)
            return
        entry = _file_entry(value)
        if "link" in entry:
            self.vfs.symlink(path, entry["link"], mtime=entry.get("mtime"))
        elif entry.get("dir"):
            self.vfs.mkdir(path, parents=True, perm=entry.get("perm"), mtime=entry.get("mtime"))
        else:
            self.vfs.write(path, entry["content"], perm=entry.get("perm"),
                           mtime=entry.get("mtime"), make_parents=True)

    def real_shell_dir(self):
        """The real shell's working folder: a new one of its own, removed
        with the simulator."""
        with self.lock:
            if self._real_shell_dir is None:
                self._real_shell_dir = tempfile.mkdtemp(prefix="headset-real-shell-")
            return self._real_shell_dir

    def remove_real_shell_dir(self):
        with self.lock:
            folder, self._real_shell_dir = self._real_shell_dir, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)

    def banner(self):
        kind = "recovery" if self.mode == "recovery" else "device"
        props = ";".join(f"{k}={self.properties.get(k, '')}"
                         for k in ("ro.product.name", "ro.product.model", "ro.product.device"))
        return f"{kind}::{props};features={','.join(self.features)}"

    def find_rule(self, tokens):
        with self.lock:
            for rule in self.rules:
                m = rule.match(tokens)
                if m is not None:
                    if rule.remaining is not None:
                        rule.remaining -= 1
                    return rule, m
        return None, None

    def apply_effects(self, effects, match=None):
        """Effects of a rule; returns True when the connection is to be dropped.
        Text values take the regex groups of the rule's match."""
        def text(value):
            return expand(str(value), match, None)

        with self.lock:
            for name, value in effects.get("properties", {}).items():
                if value is None:
                    self.properties.pop(name, None)
                else:
                    self.properties[name] = text(value)
            for ns, values in effects.get("settings", {}).items():
                table = self.settings.setdefault(ns, {})
                for key, value in values.items():
                    if value is None:
                        table.pop(key, None)
                    else:
                        table[key] = text(value)
            for path, value in effects.get("files", {}).items():
                self.apply_file(path, value)
            for name, value in effects.get("packages", {}).items():
                if value is None:
                    self.packages.pop(name, None)
                else:
                    self.packages[name] = dict(value, name=name)
        return bool(effects.get("disconnect"))
