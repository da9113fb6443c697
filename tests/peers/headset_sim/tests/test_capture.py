"""The capture tools of the simulated headset: the capture service, the
screenshot listing script, perfetto, kill, which, and ls with -a."""

import re
import subprocess
import threading
import unittest

from headset_sim import capture, shell
from headset_sim.harness import DeviceHarness
from headset_sim.tests.test_shell import make_state, run

SCRIPT = ('LATEST="$(ls -t /sdcard/Brevak/Screenshots/*.jpg 2>/dev/null | head -1)"; '
          'if [ -n "$LATEST" ]; then stat -c \'%Y|%s|%n\' "$LATEST"; fi')
SERVICE = "am startservice -n com.brevak.vexacam/.capture.CaptureService -a "
SCREENSHOT = SERVICE + ("TAKE_SCREENSHOT --ei screenshot_width 1024 --ei screenshot_height 1024 "
                        "-e capture_entrypoint KZP")
CONFIG = "buffers {\n  size_kb: 4096\n}\nduration_ms: 50\n"


class ListingTest(unittest.TestCase):
    def test_long_listing_with_hidden_entries_shows_the_folder_and_its_parent(self):
        out, err, code = run(make_state(), "ls -la /sdcard/Download")
        names = [line.split()[-1] for line in out.splitlines()[1:]]
        self.assertEqual((names, err, code), ([".", "..", "notes.txt"], "", 0))
        self.assertRegex(out.splitlines()[3],
                         r"^-rw-rw---- 1 u0_a100 u0_a100 +23 \d{4}-\d\d-\d\d \d\d:\d\d notes.txt$")

    def test_missing_path_is_reported_on_standard_error(self):
        self.assertEqual(run(make_state(), "ls -la /data/misc/perfetto-traces/trace"),
                         ("", "ls: /data/misc/perfetto-traces/trace: No such file or directory\n", 1))


class CaptureServiceTest(unittest.TestCase):
    def test_each_screenshot_is_a_new_jpeg_listed_first(self):
        state = make_state()
        self.assertEqual(run(state, SCRIPT), ("", "", 0))
        seen = []
        for _ in range(2):
            self.assertEqual(run(state, SCREENSHOT)[2], 0)
            out, err, code = run(state, SCRIPT)
            m = re.fullmatch(r"(\d+)\|(\d+)\|(/sdcard/Brevak/Screenshots/vexacam_\d{8}_\d{6}_\d+\.jpg)\n",
                             out)
            self.assertIsNotNone(m, out)
            self.assertEqual(int(m[2]), len(capture.jpeg()))
            seen.append((int(m[1]), m[3]))
        self.assertGreater(seen[1][0], seen[0][0])
        self.assertNotEqual(seen[1][1], seen[0][1])
        self.assertTrue(capture.jpeg().startswith(b"\xff\xd8") and capture.jpeg().endswith(b"\xff\xd9"))

    def test_a_rule_answering_first_leaves_no_picture(self):
        state = make_state({"commands": [{"pattern": SERVICE + "TAKE_SCREENSHOT **",
                                          "stdout": "Error: Not found; no service started.\n"}]})
        self.assertEqual(run(state, SCREENSHOT), ("Error: Not found; no service started.\n", "", 0))
        self.assertEqual(run(state, SCRIPT), ("", "", 0))

    def test_recording_leaves_one_mp4_after_stop(self):
        state = make_state()
        newest = "ls -t /sdcard/Brevak/VideoShots/*.mp4 2>/dev/null | head -1"
        run(state, SERVICE + "com.brevak.vexacam.STOP_RECORDING")
        self.assertEqual(run(state, newest), ("", "", 0))  # nothing was recording
        run(state, SERVICE + "com.brevak.vexacam.SET_RECORDING_PARAMS --ei width 1920 "
                             "--ei height 1080 --ei bitrate 10000000")
        run(state, SERVICE + "com.brevak.vexacam.START_RECORDING")
        run(state, SERVICE + "com.brevak.vexacam.STOP_RECORDING")
        path = run(state, newest)[0].strip()
        self.assertRegex(path, r"^/sdcard/Brevak/VideoShots/VID_\d{8}_\d{6}_\d+\.mp4$")
        data = bytes(state.vfs.read(path))
        self.assertIn(b"bitrate=10000000 height=1080 width=1920", data)
        self.assertEqual(run(state, f"stat -c %s '{path}'"), (f"{len(data)}\n", "", 0))


class PerfettoTest(unittest.TestCase):
    def test_which_knows_the_device_tools(self):
        state = make_state()
        self.assertEqual(run(state, "which perfetto"), ("/system/bin/perfetto\n", "", 0))
        self.assertEqual(run(state, "which nosuchtool"), ("", "", 1))

    def test_foreground_capture_reads_its_config_from_standard_input(self):
        state = make_state()
        line = "perfetto -c - --txt -o /data/misc/perfetto-traces/trace"
        self.assertEqual(run(state, line, CONFIG.encode()), ("", "", 0))
        data = bytes(state.vfs.read("/data/misc/perfetto-traces/trace"))
        self.assertTrue(data.endswith(CONFIG.encode()))
        self.assertEqual(run(state, line, b"not a config"), ("", "Failed to parse trace config\n", 1))

    def test_foreground_capture_without_duration_runs_until_the_stream_goes(self):
        state = make_state()
        cancelled = threading.Event()
        threading.Timer(0.2, cancelled.set).start()
        with self.assertRaises(shell.Cancelled):
            shell.Shell(state, cancelled).run(
                "perfetto -c - --txt -o /data/misc/perfetto-traces/trace",
                shell.Io(shell.BytesInput(b"buffers {\n}\n"), shell.Buffer(), shell.Buffer()))

    def test_background_capture_prints_its_pid_and_writes_the_trace_on_interrupt(self):
        state = make_state()
        run(state, "echo 'buffers {\n}' > /data/local/tmp/vorn_perfetto.cfg")
        out, err, code = run(state, "perfetto -c /data/local/tmp/vorn_perfetto.cfg --txt "
                                    "-o /data/misc/perfetto-traces/trace --background")
        self.assertEqual((out, err, code), (f"{capture.FIRST_PERFETTO_PID}\n", "", 0))
        self.assertEqual(run(state, "stat -c %s /data/misc/perfetto-traces/trace"), ("0\n", "", 0))
        self.assertEqual(run(state, f"kill -INT {capture.FIRST_PERFETTO_PID}"), ("", "", 0))
        self.assertNotEqual(run(state, "stat -c %s /data/misc/perfetto-traces/trace")[0], "0\n")
        self.assertEqual(run(state, f"kill -INT {capture.FIRST_PERFETTO_PID}"),
                         ("", f"/system/bin/sh: kill: {capture.FIRST_PERFETTO_PID}: No such process\n", 1))


class ThroughAdbTest(unittest.TestCase):
    def test_config_reaches_perfetto_over_adb_standard_input(self):
        with DeviceHarness() as h:
            sim = h.add_simulator()
            r = h.adb("-s", sim.serial, "shell", "perfetto", "-c", "-", "--txt", "-o",
                      "/data/misc/perfetto-traces/trace", input=CONFIG)
            self.assertEqual((r.stdout, r.stderr, r.returncode), ("", "", 0))
            r = h.adb("-s", sim.serial, "shell", "cat", "/data/misc/perfetto-traces/trace")
            self.assertTrue(r.stdout.endswith(CONFIG), r.stdout)

    def test_closing_the_stream_ends_a_running_capture(self):
        with DeviceHarness() as h:
            sim = h.add_simulator()
            mark = sim.mark()
            client = subprocess.Popen(
                [h.server.adb_path, "-P", str(h.server.port), "-s", sim.serial, "shell",
                 "perfetto", "-c", "-", "--txt", "-o", "/data/misc/perfetto-traces/trace"],
                env=h.server.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            client.stdin.write(b"buffers {\n}\n")
            client.stdin.close()
            [opened] = sim.wait_for("shell", since=mark)
            # Only once perfetto has its whole configuration is it recording.
            sim.wait_for("close_stdin", since=mark)
            client.kill()
            client.wait()
            [ended] = sim.wait_for("hangup", since=mark)
            self.assertEqual(ended["stream"], opened["stream"])
            self.assertEqual(sim.events("exit", mark), [])


if __name__ == "__main__":
    unittest.main()
