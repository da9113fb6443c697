"""The simulated activity and package managers: starting, stopping and
clearing apps, what is in front, apps that crash, installs that are refused."""

import json
import threading
import time
import unittest

from headset_sim import scenario, shell


def make_state(overrides=None):
    data = scenario.load("apps")
    if overrides:
        data = scenario._merge(data, overrides)
    return scenario.DeviceState(data)


def run(state, line):
    out, err = shell.Buffer(), shell.Buffer()
    code = shell.Shell(state, threading.Event()).run(
        line, shell.Io(shell.BytesInput(), out, err))
    return out.value().decode(), err.value().decode(), code


RESUMED = "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'"
WINDOW = "dumpsys window | grep mCurrentFocus"


def front(state):
    return run(state, WINDOW)[0].strip()


def wait_until(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.02)


class StartingAppsTest(unittest.TestCase):
    def test_answers_of_the_activity_manager_and_monkey(self):
        monkey_args = ("  bash arg: -p\n  bash arg: {0}\n  bash arg: -c\n"
                       "  bash arg: android.intent.category.LAUNCHER\n  bash arg: 1\n")
        cases = [
            ("am start -n com.example.vrgame/com.unity3d.player.UnityPlayerActivity",
             "Starting: Intent { cmp=com.example.vrgame/com.unity3d.player.UnityPlayerActivity }\n", "", 0),
            ("am start -n com.example.game/.Nope",
             "Starting: Intent { cmp=com.example.game/.Nope }\n",
             "Error type 3\nError: Activity class {com.example.game/com.example.game.Nope} does not exist.\n", 0),
            # With -W the error is part of the result on standard output.
            ("am start -W -n com.nope/.Main",
             "Starting: Intent { cmp=com.nope/.Main }\nError type 3\n"
             "Error: Activity class {com.nope/com.nope.Main} does not exist.\n", "", 0),
            ("am start -n 'com.x;reboot/.Main' 2>&1",
             "Starting: Intent { cmp=com.x;reboot/.Main }\nError type 3\n"
             "Error: Activity class {com.x;reboot/com.x;reboot.Main} does not exist.\n", "", 0),
            ("am start -n com.example.game", "",
             "Exception occurred while executing 'start':\n"
             "java.lang.IllegalArgumentException: Bad component name: com.example.game\n"
             "\tat android.content.Intent.parseCommandArgs(Intent.java:7855)\n", 255),
            ("am start -n com.brevak.vrshell/.HomeActivity",
             "Starting: Intent { cmp=com.brevak.vrshell/.HomeActivity }\n",
             "Warning: Activity not started, intent has been delivered to currently running "
             "top-most instance.\n", 0),
            ("am force-stop com.nope", "", "", 0),
            ("monkey -p com.example.vrgame -c android.intent.category.LAUNCHER 1",
             monkey_args.format("com.example.vrgame") +
             "args: [-p, com.example.vrgame, -c, android.intent.category.LAUNCHER, 1]\n"
             "Events injected: 1\n"
             "## Network stats: elapsed time=38ms (0ms mobile, 0ms wifi, 38ms not connected)\n", "", 0),
            ("monkey -p com.example.companion -c android.intent.category.LAUNCHER 1",
             monkey_args.format("com.example.companion"),
             "** No activities found to run, monkey aborted.\n", 252),
            ("monkey -p com.nope -c android.intent.category.LAUNCHER 1",
             monkey_args.format("com.nope"), "** No activities found to run, monkey aborted.\n", 252),
        ]
        for line, out, err, code in cases:
            with self.subTest(line=line):
                self.assertEqual(run(make_state(), line), (out, err, code))

    def test_wait_reports_the_launch_once_the_app_shows(self):
        state = make_state()
        started = time.monotonic()
        self.assertEqual(run(state, "am start -W -n com.example.game/.MainActivity"), (
            "Starting: Intent { cmp=com.example.game/.MainActivity }\nStatus: ok\n"
            "LaunchState: COLD\nActivity: com.example.game/.MainActivity\nTotalTime: 400\n"
            "WaitTime: 403\nComplete\n", "", 0))
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        # Another activity of the running app is a warm start.
        self.assertIn("LaunchState: WARM\n",
                      run(state, "am start -W -n com.example.game/.SettingsActivity")[0])

    def test_the_front_follows_starts_and_stops(self):
        state = make_state()
        home = "mCurrentFocus=Window{%s u0 com.brevak.vrshell/com.brevak.vrshell.HomeActivity}"
        self.assertRegex(front(state), home % "[0-9a-f]{7}")
        self.assertEqual(run(state, RESUMED)[0],
                         "    mResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n"
                         "  ResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n")
        run(state, "am start -n com.example.game/.MainActivity")
        # The game takes 400 ms to show; until then home stays in front.
        self.assertIn("com.brevak.vrshell", front(state))
        wait_until(lambda: "com.example.game/com.example.game.MainActivity" in front(state))
        self.assertIn("com.example.game/.MainActivity", run(state, RESUMED)[0])
        run(state, "am force-stop com.example.game")
        self.assertIn("com.brevak.vrshell", front(state))

    def test_a_later_start_keeps_the_front(self):
        state = make_state()
        run(state, "am start -n com.example.game/.MainActivity")       # shows after 400 ms
        run(state, "am start -n com.example.vrgame/com.unity3d.player.UnityPlayerActivity")
        time.sleep(0.5)
        self.assertIn("com.example.vrgame", front(state))

    def test_an_app_that_crashes_logs_it_and_leaves_the_front(self):
        state = make_state({"logcat": []})
        self.assertEqual(run(state, "monkey -p com.example.crashy -c android.intent.category.LAUNCHER 1")[2], 0)
        wait_until(lambda: "com.example.crashy" in front(state))
        wait_until(lambda: "com.brevak.vrshell" in front(state))
        log = [line[19:] for line in run(state, "logcat -d -t 200")[0].splitlines()]
        self.assertEqual(log, [
            " 1021  1100 I ActivityTaskManager: START u0 {flg=0x10000000 cmp=com.example.crashy/.MainActivity} from uid 2000",
            " 1021  1100 I ActivityManager: Start proc 4400:com.example.crashy/u0a125 for pre-top-activity "
            "{com.example.crashy/com.example.crashy.MainActivity}",
            " 1021  1100 I ActivityTaskManager: Displayed com.example.crashy/.MainActivity: +200ms",
            " 4400  4400 E AndroidRuntime: FATAL EXCEPTION: main",
            " 4400  4400 E AndroidRuntime: Process: com.example.crashy, PID: 4400",
            " 4400  4400 E AndroidRuntime: java.lang.IllegalStateException: XR runtime not available",
            " 4400  4400 E AndroidRuntime: \tat android.app.Activity.performResume(Activity.java:8422)",
            " 1021  1100 I ActivityManager: Process com.example.crashy (pid 4400) has died: fg  TOP ",
        ])

    def test_a_native_crash_names_the_package(self):
        state = make_state({"logcat": [], "packages": [
            {"name": "com.example.native", "activities": ["com.example.native.Main"],
             "crash": {"signal": 11}}]})
        run(state, "am start -n com.example.native/.Main")
        log = run(state, "logcat -d -t 200")[0]
        self.assertIn("F libc    : Fatal signal 11 (SIGSEGV), code 1, fault addr 0x0 in tid 4400 "
                      "(UnityMain), pid 4400 (com.example.native)\n", log)
        self.assertIn("F DEBUG   : pid: 4400, tid: 4400, name: UnityMain  >>> com.example.native <<<\n", log)

    def test_rules_still_come_first(self):
        state = make_state({"commands": [{"match": "dumpsys window", "stdout": ""}]})
        self.assertEqual(run(state, WINDOW), ("", "", 1))


class PackageManagerTest(unittest.TestCase):
    def test_clear_and_uninstall_stop_the_app(self):
        for line, answer in [("pm clear com.example.vrgame", ("Success\n", "", 0)),
                             ("pm uninstall com.example.vrgame", ("Success\n", "", 0))]:
            with self.subTest(line=line):
                state = make_state()
                run(state, "am start -n com.example.vrgame/com.unity3d.player.UnityPlayerActivity")
                self.assertIn("com.example.vrgame", front(state))
                self.assertEqual(run(state, line), answer)
                self.assertIn("com.brevak.vrshell", front(state))
        self.assertEqual(run(make_state(), "pm clear com.nope"), ("", "Failed\n", 1))

    def test_paths_of_split_apks(self):
        self.assertEqual(run(make_state(), "pm path com.example.game"), (
            "package:/data/app/com.example.game-1/base.apk\n"
            "package:/data/app/com.example.game-1/split_config.arm64_v8a.apk\n", "", 0))

    def test_installs_read_the_manifest_and_refuse_as_the_device_does(self):
        state = make_state()

        def install(flags, manifest):
            state.vfs.write("/data/local/tmp/app.apk", json.dumps(manifest).encode())
            return run(state, f"pm install {flags} /data/local/tmp/app.apk".replace("  ", " "))

        steps = [
            ("", {"package": "com.example.beta", "test_only": True},
             ("Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]\n", "", 1)),
            ("-t", {"package": "com.example.beta", "test_only": True, "version_code": 5,
                    "activities": ["com.example.beta.Main"]}, ("Success\n", "", 0)),
            ("-r", {"package": "com.example.beta", "version_code": 4},
             ("Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 4 "
              "is older than current 5]\n", "", 1)),
            ("-r -d", {"package": "com.example.beta", "version_code": 4,
                       "activities": ["com.example.beta.Main"]}, ("Success\n", "", 0)),
        ]
        for flags, manifest, answer in steps:
            with self.subTest(flags=flags, manifest=manifest):
                self.assertEqual(install(flags, manifest), answer)
        self.assertEqual(run(state, "monkey -p com.example.beta -c android.intent.category.LAUNCHER 1")[2], 0)
        self.assertIn("versionCode=4 ", run(state, "dumpsys package com.example.beta")[0])


if __name__ == "__main__":
    unittest.main()
