"""The headset's activity manager: starting apps (`am start`, `monkey`),
stopping them (`am force-stop`, and what `pm clear`/`pm uninstall` imply),
what is in front (`dumpsys activity activities`, `dumpsys window`), and apps
that take a while to show or crash soon after they start.

Time runs on the wall clock: a start schedules the app's resume (after its
`launch_ms`) and its crash (`crash.after_ms` later); whatever is due is
applied before any of these commands, or logcat, looks at the state.
"""

import time
import zlib

# system_server's pid and binder thread, as the log shows them
_SYSTEM = (1021, 1100)
_FIRST_APP_PID = 4400


def _stamp(wall):
    return time.strftime("%m-%d %H:%M:%S", time.localtime(wall)) + f".{int(wall % 1 * 1000):03d}"


def _record_id(text):
    return f"{zlib.crc32(text.encode()) & 0xfffffff:07x}"


def full_class(package, cls):
    return package + cls if cls.startswith(".") else cls


def short_name(package, cls):
    """ComponentName.flattenToShortString: the class relative to its package."""
    return f"{package}/{cls[len(package):] if cls.startswith(package + '.') else cls}"


class ActivityManager:
    def __init__(self, state):
        self.state = state
        self.home = None
        for pkg in state.packages.values():
            if pkg.get("home") and pkg.get("activities"):
                self.home = (pkg["name"], pkg["activities"][0])
        self.focus = self.home
        self.running = {self.home[0]: 2100} if self.home else {}  # package -> pid
        self.pending = []          # (monotonic due, wall due, action)
        self.next_pid = _FIRST_APP_PID
        self.latest_start = 0      # a later start takes the front from an earlier one

    # -- the clock

    def tick(self):
        now = time.monotonic()
        due = [p for p in self.pending if p[0] <= now]
        self.pending = [p for p in self.pending if p[0] > now]
        for mono, wall, action in sorted(due, key=lambda p: p[0]):
            action((mono, wall))

    def later(self, delay_ms, action, since=None):
        """Runs action((monotonic, wall)) `delay_ms` after `since` (default now)."""
        mono, wall = since or (time.monotonic(), time.time())
        self.pending.append((mono + delay_ms / 1000, wall + delay_ms / 1000, action))
        self.tick()

    def log(self, wall, pid, tid, prio, tag, message):
        self.state.logcat.append(f"{_stamp(wall)} {pid:>5} {tid:>5} {prio} {tag:<8}: {message}")

    # -- what apps do

    def activity(self, package, cls):
        """The declared activity of an installed package, or None."""
        pkg = self.state.packages.get(package)
        if pkg is None:
            return None
        full = full_class(package, cls)
        return full if full in pkg.get("activities", []) else None

    def launcher(self, package):
        pkg = self.state.packages.get(package)
        activities = pkg.get("activities", []) if pkg else []
        return activities[0] if activities else None

    def start(self, package, cls):
        """Starts the activity; returns the launch state (COLD, WARM, HOT)."""
        now = (time.monotonic(), time.time())
        wall = now[1]
        pkg = self.state.packages[package]
        self.latest_start += 1
        start = self.latest_start
        component = short_name(package, cls)
        self.log(wall, *_SYSTEM, "I", "ActivityTaskManager",
                 f"START u0 {{flg=0x10000000 cmp={component}}} from uid 2000")
        if self.focus == (package, cls) and package in self.running:
            return "HOT"
        launch_state = "WARM" if package in self.running else "COLD"
        if launch_state == "COLD":
            pid = self.running[package] = self.next_pid
            self.next_pid += 1
            uid = int(pkg.get("uid", 10100))
            self.log(wall, *_SYSTEM, "I", "ActivityManager",
                     f"Start proc {pid}:{package}/u0a{uid - 10000} for pre-top-activity "
                     f"{{{package}/{cls}}}")
        pid = self.running[package]
        launch_ms = int(pkg.get("launch_ms", 0))

        def resumed(when):
            if self.running.get(package) != pid:
                return
            if start == self.latest_start:
                self.focus = (package, cls)
            self.log(when[1], *_SYSTEM, "I", "ActivityTaskManager",
                     f"Displayed {component}: +{launch_ms}ms")
            crash = pkg.get("crash")
            if crash:
                self.later(int(crash.get("after_ms", 0)),
                           lambda at: self.crash(package, pid, crash, at[1]), since=when)

        self.later(launch_ms, resumed, since=now)
        return launch_state

    def crash(self, package, pid, crash, wall):
        if self.running.get(package) != pid:
            return
        if "signal" in crash:
            number = int(crash["signal"])
            self.log(wall, pid, pid, "F", "libc",
                     f"Fatal signal {number} (SIG{crash.get('signal_name', 'SEGV')}), code 1, "
                     f"fault addr 0x0 in tid {pid} (UnityMain), pid {pid} ({package})")
            self.log(wall, 6100, 6100, "F", "DEBUG", f"pid: {pid}, tid: {pid}, name: UnityMain  "
                     f">>> {package} <<<")
        else:
            for line in ("FATAL EXCEPTION: main", f"Process: {package}, PID: {pid}",
                         crash.get("exception", "java.lang.RuntimeException"),
                         "\tat android.app.Activity.performResume(Activity.java:8422)"):
                self.log(wall, pid, pid, "E", "AndroidRuntime", line)
        self.log(wall, *_SYSTEM, "I", "ActivityManager", f"Process {package} (pid {pid}) has died: fg  TOP ")
        self.stop(package)

    def stop(self, package):
        self.running.pop(package, None)
        if self.focus and self.focus[0] == package:
            self.focus = self.home

    # -- dumps

    def activities_dump(self):
        lines = ["ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)",
                 "Display #0 (activities from top to bottom):"]
        if self.focus:
            package, cls = self.focus
            record = (f"ActivityRecord{{{_record_id(package + cls)} u0 {short_name(package, cls)} "
                      f"t{zlib.crc32(package.encode()) % 90 + 3}}}")
            lines += [f"    mResumedActivity: {record}", f"  ResumedActivity: {record}",
                      f"  mFocusedApp={record}"]
        return "\n".join(lines) + "\n"

    def window_dump(self):
        lines = ["WINDOW MANAGER WINDOWS (dumpsys window windows)"]
        if self.focus:
            package, cls = self.focus
            lines.append(f"  mCurrentFocus=Window{{{_record_id(cls)} u0 {package}/{cls}}}")
            lines.append(f"  mFocusedApp=ActivityRecord{{{_record_id(package + cls)} u0 "
                         f"{short_name(package, cls)} t{zlib.crc32(package.encode()) % 90 + 3}}}")
        else:
            lines.append("  mCurrentFocus=null")
        return "\n".join(lines) + "\n"


def manager(state):
    """The state's activity manager, made on first use, with what is due applied."""
    with state.lock:
        am = getattr(state, "activity_manager", None)
        if am is None:
            am = state.activity_manager = ActivityManager(state)
        am.tick()
        return am


# ---------------------------------------------------------------- commands

def am_command(sh, argv, io):
    args = argv[1:]
    state = sh.state
    if args[:1] == ["force-stop"] and len(args) >= 2:
        with state.lock:
            manager(state).stop(args[-1])
        return 0
    if args[:1] == ["start"]:
        return _am_start(sh, args[1:], io)
    io.err(f"Unknown command: {args[0]}\n" if args else
           "usage: am [start|force-stop|broadcast|startservice] ...\n")
    return 255


def _am_start(sh, args, io):
    wait = "-W" in args
    component = None
    for i, a in enumerate(args):
        if a == "-n" and i + 1 < len(args):
            component = args[i + 1]
    if component is None or "/" not in component:
        io.err("Exception occurred while executing 'start':\n"
               f"java.lang.IllegalArgumentException: Bad component name: {component}\n"
               "\tat android.content.Intent.parseCommandArgs(Intent.java:7855)\n")
        return 255
    package, cls = component.split("/", 1)
    state = sh.state
    with state.lock:
        am = manager(state)
        found = am.activity(package, cls)
        shown = short_name(package, full_class(package, cls))
        # Errors go where the result goes with -W, else to standard error.
        report = io.out if wait else io.err
        io.out(f"Starting: Intent {{ cmp={shown} }}\n")
        if found is None:
            report("Error type 3\n"
                   f"Error: Activity class {{{package}/{full_class(package, cls)}}} does not exist.\n")
            return 0
        if am.focus == (package, found) and package in am.running:
            report("Warning: Activity not started, intent has been delivered to currently "
                   "running top-most instance.\n")
            return 0
        launch_state = am.start(package, found)
        launch_ms = int(state.packages[package].get("launch_ms", 0))
    if wait:
        sh.sleep(launch_ms / 1000)
        io.out(f"Status: ok\nLaunchState: {launch_state}\nActivity: {shown}\n"
               f"TotalTime: {launch_ms}\nWaitTime: {launch_ms + 3}\nComplete\n")
    return 0


def monkey_command(sh, argv, io):
    args = argv[1:]
    io.out("".join(f"  bash arg: {a}\n" for a in args))
    package = args[args.index("-p") + 1] if "-p" in args and args.index("-p") + 1 < len(args) else None
    state = sh.state
    with state.lock:
        am = manager(state)
        launcher = am.launcher(package) if package else None
        if launcher is None:
            io.err("** No activities found to run, monkey aborted.\n")
            return 252
        io.out(f"args: [{', '.join(args)}]\n")
        am.start(package, launcher)
    io.out("Events injected: 1\n"
           "## Network stats: elapsed time=38ms (0ms mobile, 0ms wifi, 38ms not connected)\n")
    return 0


def dumpsys(state, service):
    """The dump of `activity activities` or `window`, else None."""
    if service not in ("activity", "window"):
        return None
    with state.lock:
        am = manager(state)
        return am.activities_dump() if service == "activity" else am.window_dump()
