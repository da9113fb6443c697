"""The simulated device shell and scenario rules, without any network."""

import json
import os
import tempfile
import threading
import time
import unittest

from headset_sim import image, scenario, shell, shellwords


def make_state(overrides=None, base="default"):
    data = scenario.load(base)
    if overrides:
        data = scenario._merge(data, overrides)
    return scenario.DeviceState(data)


def run(state, line, stdin=b""):
    out, err = shell.Buffer(), shell.Buffer()
    code = shell.Shell(state, threading.Event()).run(
        line, shell.Io(shell.BytesInput(stdin), out, err))
    return out.value().decode(), err.value().decode(), code


class ShellWordsTest(unittest.TestCase):
    def test_quoting_forms_meet_the_same_words(self):
        same = [
            ("getprop 'ro.build.id'", "getprop ro.build.id"),
            ('getprop "ro.build.id"', "getprop ro.build.id"),
            ("echo a\\ b", "echo 'a b'"),
            ("dumpsys battery|grep level", "dumpsys battery | grep level"),
            ("echo e>&2", "echo e >&2"),
            ("pm 'install' '/data/local/tmp/x.apk'", "pm install /data/local/tmp/x.apk"),
        ]
        for a, b in same:
            with self.subTest(a=a):
                self.assertTrue(shellwords.same(shellwords.tokenize(a), shellwords.tokenize(b)))

    def test_distinct_lines_stay_distinct(self):
        differ = [
            ("echo 'a b'", "echo a b"),          # one word against two
            ("echo 2>x", "echo 2 >x"),           # redirection of fd 2 against an argument
            ("echo '|'", "echo |"),              # quoted operator is a word
        ]
        for a, b in differ:
            with self.subTest(a=a):
                self.assertFalse(shellwords.same(shellwords.tokenize(a), shellwords.tokenize(b)))

    def test_patterns(self):
        cases = [
            ("pm install **", "pm install -r -g /data/local/tmp/a.apk", True),
            ("pm install **", "pm install", True),
            ("pm install *.apk", "pm install /x/a.apk", True),
            ("pm install *.apk", "pm install -r /x/a.apk", False),
            ("am force-stop *", "am force-stop a b", False),
            ("** | grep *", "dumpsys battery | grep level", True),
        ]
        for pattern, line, expected in cases:
            with self.subTest(pattern=pattern, line=line):
                self.assertEqual(shellwords.pattern_match(shellwords.tokenize(pattern),
                                                          shellwords.tokenize(line)), expected)


class BuiltinShellTest(unittest.TestCase):
    def test_command_lines(self):
        # (command line, stdout, stderr, exit code) against the default scenario
        cases = [
            ("echo ok", "ok\n", "", 0),
            ("false", "", "", 1),
            ("echo e >&2; exit 3", "", "e\n", 3),
            ("echo a && echo b || echo c", "a\nb\n", "", 0),
            ("false || echo fallback", "fallback\n", "", 0),
            ("getprop ro.product.model", "Vyrel 2\n", "", 0),
            ("getprop no.such.prop", "\n", "", 0),
            ("getprop no.such.prop fallback", "fallback\n", "", 0),
            ("dumpsys battery | grep level", "  level: 87\n", "", 0),
            ("df /data | tail -1", "/dev/block/dm-5 115249236 23145120  92104116  21% /data\n", "", 0),
            ("uiautomator dump --compressed /dev/null 2>&1", "UI hierchary dumped to: /dev/null\n", "", 0),
            ("settings get secure immersive_mode_confirmations", "null\n", "", 0),
            ("settings get global window_animation_scale", "1.0\n", "", 0),
            ("stat -c '%a %s %Y' /sdcard/Download/notes.txt", "660 23 1700000000\n", "", 0),
            ("stat -c %s /sdcard/nope", "", "stat: '/sdcard/nope': No such file or directory\n", 1),
            ("ls /sdcard/Download", "notes.txt\n", "", 0),
            ("ls /nope", "", "ls: /nope: No such file or directory\n", 1),
            ("rm /sdcard/nope", "", "rm: /sdcard/nope: No such file or directory\n", 1),
            ("rm -f /sdcard/nope", "", "", 0),
            ("rm /sdcard/Download", "", "rm: /sdcard/Download: Is a directory\n", 1),
            ("mkdir /sdcard/a/b", "", "mkdir: '/sdcard/a/b': No such file or directory\n", 1),
            ("mkdir /sdcard/Download", "", "mkdir: '/sdcard/Download': File exists\n", 1),
            ("echo x > /nodir/file", "", "/system/bin/sh: can't create /nodir/file: No such file or directory\n", 1),
            ("pm list packages -3", "package:com.example.vrgame\n", "", 0),
            ("pm list packages -s vexacam", "package:com.brevak.vexacam\n", "", 0),
            ("pm path com.example.vrgame", "package:/data/app/com.example.vrgame-1/base.apk\n", "", 0),
            ("pm path com.nope", "", "", 1),
            ("pm uninstall com.nope", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", "", 1),
            ("dumpsys package com.nope", "Unable to find package: com.nope\n", "", 0),
            ("cmd package 'uninstall' com.nope", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n", "", 1),
            ("cmd package uninstall com.example.vrgame", "Success\n", "", 0),
            ("cmd package list packages -3", "package:com.example.vrgame\n", "", 0),
            ("cmd nosuchservice call", "", "cmd: Can't find service: nosuchservice\n", 20),
            ("logcat -d Unity:E *:S",
             "01-15 10:00:01.500  4321  4350 E Unity   : NullReferenceException: Object reference "
             "not set to an instance of an object\n", "", 0),
            ("frobnicate now", "", "/system/bin/sh: frobnicate: inaccessible or not found\n", 127),
            ("echo 'open", "", "/system/bin/sh: syntax error: unmatched '\n", 1),
            ("su -c id", "", "/system/bin/sh: su: inaccessible or not found\n", 127),
            # $? and variables, printf: the line that ends an answer with its status
            ("false; s=$?; printf '\\nend:%s\\n' \"$s\"; exit \"$s\"", "\nend:1\n", "", 1),
            ("echo ok; echo $? ${NOPE} $NOPE", "ok\n0 ${NOPE} $NOPE\n", "", 0),
            ("printf '%s=%d;' a 1 b 2", "a=1;b=2;", "", 0),
            ("printf 'tab\\tline\\n100%%\\n'", "tab\tline\n100%\n", "", 0),
            ("printf", "", "printf: Need 1 argument\n", 1),
        ]
        for line, out, err, code in cases:
            with self.subTest(line=line):
                self.assertEqual(run(make_state(), line), (out, err, code))

    def test_file_system_round_trip(self):
        state = make_state()
        steps = [
            ("mkdir -p /sdcard/a/b && echo '{\"k\": 1}' > /sdcard/a/b/c.json", ("", "", 0)),
            ("cat /sdcard/a/b/c.json", ('{"k": 1}\n', "", 0)),
            ("echo more >> /sdcard/a/b/c.json; wc -l /sdcard/a/b/c.json", ("2\n", "", 0)),
            ("ls /sdcard/a/b/*.json", ("/sdcard/a/b/c.json\n", "", 0)),
            ("rm -r /sdcard/a && ls /sdcard/a", ("", "ls: /sdcard/a: No such file or directory\n", 1)),
        ]
        for line, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(run(state, line), expected)

    def test_ls_b_writes_each_name_on_one_line(self):
        state = make_state()
        state.vfs.write("/sdcard/e/a b\\\n\x1b\x7f\udcff", b"", mtime=0, make_parents=True)
        state.vfs.symlink("/sdcard/e/l", "t x", mtime=0)
        date = time.strftime("%Y-%m-%d %H:%M", time.localtime(0))
        self.assertEqual(run(state, "ls -b /sdcard/e"),
                         ("a\\ b\\\\\\n\\e\\177\\377\nl\n", "", 0))
        self.assertEqual(run(state, "ls -lb /sdcard/e")[0].splitlines()[1:],
                         [f"-rw-rw---- 1 u0_a100 u0_a100        0 {date} a\\ b\\\\\\n\\e\\177\\377",
                          f"lrwxrwxrwx 1 root root        3 {date} l -> t\\ x"])

    def test_screencap_writes_the_png_to_stdout_or_a_file(self):
        state = make_state()
        out, err = shell.Buffer(), shell.Buffer()
        shell.Shell(state, threading.Event()).run("screencap -p", shell.Io(shell.BytesInput(), out, err))
        self.assertEqual(out.value(), image.png())
        self.assertEqual(run(state, "screencap -p /sdcard/s.png"), ("", "", 0))
        self.assertEqual(bytes(state.vfs.read("/sdcard/s.png")), image.png())

    def test_properties_and_settings_are_remembered(self):
        state = make_state()
        steps = [
            ("setprop debug.vorn.x 'a b'", ("", "", 0)),
            ("getprop debug.vorn.x", ("a b\n", "", 0)),
            ("setprop ro.product.model X", ("", "setprop: failed to set property 'ro.product.model' to 'X'\n", 1)),
            ("settings put global stay_on_while_plugged_in 7", ("", "", 0)),
            ("settings get global stay_on_while_plugged_in", ("7\n", "", 0)),
            ("settings delete global stay_on_while_plugged_in", ("Deleted 1 rows\n", "", 0)),
            ("settings delete global stay_on_while_plugged_in", ("Deleted 0 rows\n", "", 0)),
            ("settings get global stay_on_while_plugged_in", ("null\n", "", 0)),
            ("settings get bogus key", ("", "Invalid namespace 'bogus'\n", 1)),
        ]
        for line, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(run(state, line), expected)

    def test_install_needs_the_staged_file_and_lists_the_package(self):
        state = make_state()
        self.assertEqual(run(state, "pm install -r /data/local/tmp/game.apk"),
                         ("", "Error: Unable to open file: /data/local/tmp/game.apk\n"
                              "Consider using a file under /data/local/tmp/\n", 1))
        state.vfs.write("/data/local/tmp/game.apk", b"PK")
        self.assertEqual(run(state, "pm install -r /data/local/tmp/game.apk"), ("Success\n", "", 0))
        self.assertIn("package:game\n", run(state, "pm list packages -3")[0])

    def test_logcat_formats(self):
        state = make_state({"logcat": [
            "01-15 10:00:00.250  4321  4322 D Unity   : SystemInfo CPU = ARM64",
            "not a log line",
        ]})
        cases = [
            ("brief", "D/Unity   ( 4321): SystemInfo CPU = ARM64\n"),
            ("process", "D( 4321) SystemInfo CPU = ARM64  (Unity)\n"),
            ("tag", "D/Unity   : SystemInfo CPU = ARM64\n"),
            ("thread", "D( 4321: 4322) SystemInfo CPU = ARM64\n"),
            ("raw", "SystemInfo CPU = ARM64\n"),
            ("time", "01-15 10:00:00.250 D/Unity   ( 4321): SystemInfo CPU = ARM64\n"),
            ("threadtime", "01-15 10:00:00.250  4321  4322 D Unity   : SystemInfo CPU = ARM64\n"),
            ("long", "[ 01-15 10:00:00.250  4321: 4322 D/Unity    ]\nSystemInfo CPU = ARM64\n\n"),
        ]
        for fmt, first in cases:
            with self.subTest(fmt=fmt):
                self.assertEqual(run(state, f"logcat -d -v {fmt}"), (first + "not a log line\n", "", 0))

    def test_log_writes_a_line_that_logcat_shows(self):
        state = make_state({"logcat": []})
        self.assertEqual(run(state, "log -p w -t MyApp 'low memory' now"), ("", "", 0))
        self.assertEqual(run(state, "log -p q x"), ("", "log: invalid priority 'q'\n", 1))
        self.assertEqual(run(state, "logcat -d -v brief"), ("W/MyApp   ( 6000): low memory now\n", "", 0))

    def test_following_logcat_shows_lines_written_later(self):
        state = make_state({"logcat": ["01-15 10:00:00.100  1021  1021 I Boot    : up"]})
        out, cancelled, ended = shell.Buffer(), threading.Event(), []

        def follow():
            try:
                shell.Shell(state, cancelled).run("logcat -v tag Boot:I Game:W *:S",
                                                  shell.Io(shell.BytesInput(), out, shell.Buffer()))
            except shell.Cancelled:
                ended.append("cancelled")

        follower = threading.Thread(target=follow)
        follower.start()
        try:
            run(state, "log -p i -t Game hidden")
            run(state, "log -p e -t Game shown")
            deadline = time.time() + 5
            while b"shown" not in out.value() and time.time() < deadline:
                time.sleep(0.05)
        finally:
            cancelled.set()
            follower.join()
        self.assertEqual(out.value().decode(), "I/Boot    : up\nE/Game    : shown\n")
        self.assertEqual(ended, ["cancelled"])


class RuleTest(unittest.TestCase):
    def test_rules_come_before_builtins_and_match_quoted_forms(self):
        state = make_state({"commands": [
            {"match": "getprop 'ro.product.model'", "stdout": "Scripted\n"},
        ]})
        self.assertEqual(run(state, "getprop ro.product.model"), ("Scripted\n", "", 0))
        self.assertEqual(run(state, 'getprop "ro.product.model"'), ("Scripted\n", "", 0))

    def test_a_rule_applies_inside_pipes_and_lists(self):
        state = make_state({"commands": [{"match": "pidof app", "stdout": "4321\n"}]})
        self.assertEqual(run(state, "pidof app | wc -l; echo done"), ("1\ndone\n", "", 0))

    def test_times_limits_a_rule_then_the_next_applies(self):
        state = make_state({"commands": [
            {"match": "ls /sdcard/Brevak/Screenshots", "times": 1, "stdout": ""},
            {"match": "ls /sdcard/Brevak/Screenshots", "stdout": "shot.jpg\n"},
        ]})
        self.assertEqual([run(state, "ls /sdcard/Brevak/Screenshots")[0] for _ in range(3)],
                         ["", "shot.jpg\n", "shot.jpg\n"])

    def test_regex_groups_reach_output_and_effects(self):
        state = make_state()
        self.assertEqual(run(state, "cmd media_session volume --set 11 --stream 3")[2], 0)
        self.assertIn("volume is 11 in range [0..15]\n",
                      run(state, "cmd media_session volume --get --stream 3")[0])

    def test_effects_change_later_answers(self):
        state = make_state()
        before = run(state, "dumpsys vrpowermanager | grep Virtual")[0]
        run(state, "am broadcast -a com.brevak.vrpowermanager.prox_close --ei duration 7200000")
        after = run(state, "dumpsys vrpowermanager | grep Virtual")[0]
        self.assertEqual((before, after), ("  Virtual proximity state: DISABLED\n",
                                           "  Virtual proximity state: CLOSE\n"))

    def test_an_answers_end_line_runs_after_the_command_it_ends(self):
        state = make_state({"commands": [
            {"pattern": "tool **", "stdout": "told\n", "exit": 3},
        ]})
        token = "0123456789abcdef0123456789abcdef"
        end = " ); s=$?; printf '\\n" + token + ":%s\\n' \"$s\"; exit \"$s\""
        cases = [
            ("tool a b", "told\n", 3),
            # The command's own exit ends only its subshell: the end follows.
            ("echo x; exit 4", "x\n", 4),
            ("exec tool", "told\n", 3),
            # The command is one quoted word: its own quotes come back.
            ("echo 'it'\\''s'", "it's\n", 0),
        ]
        for command, out, status in cases:
            with self.subTest(command=command):
                quoted = "'" + command.replace("'", "'\\''") + "'"
                self.assertEqual(run(state, "( eval " + quoted + end),
                                 (out + "\n" + token + ":" + str(status) + "\n", "", status))

    def test_exit_stderr_and_binary_output(self):
        state = make_state({"commands": [
            {"match": "tool", "stdout_base64": "AAEC", "stderr": "warn\n", "exit": 4},
        ]})
        out, err = shell.Buffer(), shell.Buffer()
        code = shell.Shell(state, threading.Event()).run("tool", shell.Io(shell.BytesInput(), out, err))
        self.assertEqual((out.value(), err.value(), code), (b"\x00\x01\x02", b"warn\n", 4))


class ScenarioFileTest(unittest.TestCase):
    def test_extends_merges_and_commands_of_the_child_come_first(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "child.json")
            with open(path, "w") as f:
                json.dump({"extends": "default", "properties": {"ro.product.model": "Vyrel 3",
                                                               "ro.debuggable": None},
                           "commands": [{"match": "dumpsys battery", "stdout": "level: 5\n"}]}, f)
            state = scenario.DeviceState(scenario.load(path))
        self.assertEqual(state.properties["ro.product.model"], "Vyrel 3")
        self.assertNotIn("ro.debuggable", state.properties)
        self.assertEqual(state.properties["ro.build.id"], "VQ3A.240705.002")
        self.assertEqual(run(state, "dumpsys battery"), ("level: 5\n", "", 0))

    def test_faulty_scenarios_are_reported(self):
        cases = [
            ({"extends": "default", "mode": "sleepy"}, "unknown mode 'sleepy'"),
            ({"extends": "default", "commands": [{"stdout": "x"}]}, "exactly one of"),
            ({"extends": "no-such-scenario"}, "cannot read scenario"),
        ]
        for spec, message in cases:
            with self.subTest(spec=spec), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "s.json")
                with open(path, "w") as f:
                    json.dump(spec, f)
                with self.assertRaises(scenario.ScenarioError) as ctx:
                    scenario.DeviceState(scenario.load(path))
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
