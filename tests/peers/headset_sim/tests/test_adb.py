"""The simulator behind Debian's real adb server, through the harness."""

import os
import pty
import select
import subprocess
import time
import unittest

from headset_sim import harness, image
from headset_sim.harness import DeviceHarness


def devices_long(*entries):
    lines = "".join(f"{serial:<22} {rest}\n" for serial, rest in entries)
    return f"List of devices attached\n{lines}\n"


HEADSET = "device product:vyrel2 model:Vyrel_2 device:vyrel2"


class AttachedHeadsetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = DeviceHarness().__enter__()
        cls.sim = cls.h.add_simulator(overrides={"commands": [
            {"pattern": "pm install ** /data/local/tmp/old.apk",
             "stdout": "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", "exit": 1},
        ]})

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def adb(self, *args, **kwargs):
        return self.h.adb("-s", self.sim.serial, *args, **kwargs)

    def local(self, name, content):
        path = os.path.join(self.h.workdir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_devices_long_lists_the_headset_with_its_model(self):
        r = self.h.adb("devices", "-l")
        self.assertEqual((r.stdout, r.returncode),
                         (devices_long((self.sim.serial, HEADSET + " transport_id:1")), 0))

    def test_shell_output_streams_and_exit_codes(self):
        cases = [
            (["echo", "ok"], None, "ok\n", "", 0),
            (["false"], None, "", "", 1),
            (["echo e >&2; exit 3"], None, "", "e\n", 3),
            (["cat"], "line 1\nline 2\n", "line 1\nline 2\n", "", 0),
            (["getprop", "ro.product.model"], None, "Vyrel 2\n", "", 0),
        ]
        for args, stdin, out, err, code in cases:
            with self.subTest(args=args):
                r = self.adb("shell", *args, input=stdin)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out, err, code))

    def test_log_holds_the_raw_command_line(self):
        mark = self.sim.mark()
        r = self.adb("shell", "getprop 'ro.build.id'")
        self.assertEqual(r.stdout, "VQ3A.240705.002\n")
        self.assertEqual(self.sim.shell_commands(mark), ["getprop 'ro.build.id'"])
        self.assertEqual(self.sim.services(mark), ["shell,v2,TERM=xterm,raw:getprop 'ro.build.id'"])

    def test_push_and_pull_round_trip_byte_identical(self):
        content = os.urandom(1024 * 1024)
        source = self.local("up.bin", content)
        back = os.path.join(self.h.workdir, "down.bin")
        mark = self.sim.mark()
        self.assertEqual(self.adb("push", source, "/sdcard/Download/up.bin").returncode, 0)
        self.assertEqual(self.adb("pull", "/sdcard/Download/up.bin", back).returncode, 0)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), content)
        sends = [(e["path"], e["size"]) for e in self.sim.events("sync", mark)
                 if e["request"] == "SEND"]
        self.assertEqual(sends, [("/sdcard/Download/up.bin", len(content))])

    def test_pull_of_a_missing_file_fails(self):
        r = self.adb("pull", "/sdcard/none.txt", self.h.workdir)
        self.assertEqual((r.stdout, r.returncode),
                         ("adb: error: failed to stat remote object '/sdcard/none.txt': "
                          "No such file or directory\n", 1))

    def test_install_success_and_scripted_failure(self):
        cases = [
            ("new.apk", "Success", 0),
            ("old.apk", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", 1),
        ]
        for name, last_line, code in cases:
            with self.subTest(apk=name):
                mark = self.sim.mark()
                r = self.adb("install", self.local(name, b"PK\x03\x04 not really an apk"))
                lines = r.stdout.splitlines()
                self.assertEqual((lines[0], lines[-1], r.returncode),
                                 ("Performing Push Install", last_line, code))
                staged = f"/data/local/tmp/{name}"
                self.assertEqual(self.sim.shell_commands(mark),
                                 [f"pm 'install' '{staged}'", f"rm '{staged}' </dev/null"])
        self.assertEqual(self.adb("shell", "ls", "/data/local/tmp").stdout, "")

    def test_screencap_streams_a_png(self):
        r = self.adb("exec-out", "screencap", "-p", text=False)
        self.assertEqual(r.stdout, image.png())

    def test_reverse_requests_are_answered_and_recorded(self):
        mark = self.sim.mark()
        steps = [
            (["reverse", "tcp:8081", "tcp:9081"], "", 0),
            (["reverse", "--list"], f"host-1 tcp:8081 tcp:9081\n\n", 0),
            (["reverse", "--remove", "tcp:7000"], "", 1),
            (["reverse", "--remove-all"], "", 0),
            (["reverse", "--list"], "\n", 0),
        ]
        for args, out, code in steps:
            with self.subTest(args=args):
                r = self.adb(*args)
                self.assertEqual((r.stdout, r.returncode), (out, code))
        self.assertEqual([e["request"] for e in self.sim.events("reverse", mark)],
                         ["forward:tcp:8081;tcp:9081", "list-forward", "killforward:tcp:7000",
                          "killforward-all", "list-forward"])

    def test_root_is_refused_on_a_production_build(self):
        r = self.adb("root")
        self.assertEqual((r.stdout, r.returncode),
                         ("adbd cannot run as root in production builds\n", 0))


class SyncVersionsTest(unittest.TestCase):
    """adb uses LIS2 when the headset advertises ls_v2 and LIST otherwise."""

    def test_listing_is_the_same_over_both_sync_versions(self):
        files = {"/sdcard/d/a.txt": {"content": "abc", "perm": "0644", "mtime": 1700000000},
                 "/sdcard/d/b.bin": {"content": "x" * 70000, "perm": "0600", "mtime": 1700000100}}
        expected = ("000081a4 00000003 6553f100 a.txt\n"
                    "00008180 00011170 6553f164 b.bin\n")
        cases = [(["shell_v2", "stat_v2", "ls_v2"], "LIS2"), (["shell_v2"], "LIST")]
        with DeviceHarness() as h:
            for features, request in cases:
                with self.subTest(features=features):
                    sim = h.add_simulator(overrides={"features": features, "files": files})
                    r = h.adb("-s", sim.serial, "ls", "/sdcard/d")
                    entries = "".join(l + "\n" for l in r.stdout.splitlines()
                                      if not l.endswith((" .", " ..")))
                    self.assertEqual((entries, r.returncode), (expected, 0))
                    self.assertEqual([e["request"] for e in sim.events("sync")][:1], [request])


class ModesTest(unittest.TestCase):
    def test_each_mode_shows_its_state_and_all_headsets_are_listed(self):
        with DeviceHarness() as h:
            sims = {mode: h.add_simulator(mode=mode)
                    for mode in ("authorized", "unauthorized", "offline", "recovery")}
            second = h.add_simulator()
            expected = {sims["authorized"].serial: "device", second.serial: "device",
                        sims["unauthorized"].serial: "unauthorized",
                        sims["offline"].serial: "offline",
                        sims["recovery"].serial: "recovery"}
            self.assertEqual(h.server.devices(), expected)
            r = h.adb("-s", sims["unauthorized"].serial, "shell", "echo", "ok")
            self.assertIn("device unauthorized", r.stderr)
            self.assertEqual(r.returncode, 1)


class AuthRequiredTest(unittest.TestCase):
    """auth-required checks the host's signature against the keys it knows."""

    def test_keys_decide_the_state(self):
        cases = [
            ({"server_key_authorized": True}, "device", ["signature:accepted"]),
            ({}, "unauthorized", ["signature:rejected", "publickey:pending"]),
            ({"accept_new_keys": True}, "device", ["signature:rejected", "publickey:accepted"]),
        ]
        with DeviceHarness() as h:
            for options, state, auth in cases:
                with self.subTest(options=options):
                    sim = h.add_simulator(mode="auth-required", **options)
                    self.assertEqual(h.server.devices()[sim.serial], state)
                    self.assertEqual([f"{e['type']}:{e['result']}" for e in sim.events("auth")],
                                     auth)
                    if state == "device":
                        self.assertEqual(h.adb("-s", sim.serial, "shell", "echo", "ok").stdout,
                                         "ok\n")

    def test_a_key_accepted_once_is_known_on_reconnect(self):
        with DeviceHarness() as h:
            sim = h.add_simulator(mode="auth-required", accept_new_keys=True)
            h.adb("disconnect", sim.serial)
            h.server.connect(sim.serial)
            self.assertEqual([f"{e['type']}:{e['result']}" for e in sim.events("auth")],
                             ["signature:rejected", "publickey:accepted", "signature:accepted"])


class RestartTest(unittest.TestCase):
    def test_reboot_drops_the_connection_and_the_server_reconnects(self):
        with DeviceHarness() as h:
            sim = h.add_simulator()
            mark = sim.mark()
            r = h.adb("reboot")
            self.assertEqual((r.stdout, r.returncode), ("", 0))
            self.assertEqual([e["target"] for e in sim.events("reboot")], [""])
            sim.wait_for("online", since=mark)  # the server came back on its own
            self.assertEqual(h.adb("wait-for-device", "shell", "echo", "back").stdout, "back\n")
            h.adb("reboot", "recovery")
            h.server.wait_for_state(sim.serial, "recovery")

    def test_a_refused_reboot_is_said_and_the_headset_stays(self):
        with DeviceHarness() as h:
            sim = h.add_simulator(overrides={"reboot": {"refusal": "reboot (reboot,adb) failed\n"}})
            mark = sim.mark()
            r = h.adb("reboot")
            # adb prints the daemon's words and exits 0 all the same.
            self.assertEqual((r.stdout, r.returncode), ("reboot (reboot,adb) failed\n", 0))
            self.assertEqual(len(sim.events("reboot", mark)), 1)
            self.assertEqual(sim.events("restart", mark), [])
            self.assertEqual(h.adb("-s", sim.serial, "shell", "echo", "up").stdout, "up\n")

    def test_tcpip_and_usb_answer_and_restart(self):
        cases = [(["tcpip", "5555"], "restarting in TCP mode port: 5555\n", "tcpip"),
                 (["usb"], "restarting in USB mode\n", "usb")]
        with DeviceHarness() as h:
            sim = h.add_simulator()
            for args, out, event in cases:
                with self.subTest(args=args):
                    mark = sim.mark()
                    r = h.adb(*args)
                    self.assertEqual((r.stdout, r.returncode), (out, 0))
                    self.assertEqual(len(sim.events(event, mark)), 1)
                    self.assertEqual(len(sim.events("restart", mark)), 1)
                    sim.wait_for("online", since=mark)


class UnpluggedTest(unittest.TestCase):
    def test_a_pull_drops_the_headset_after_its_first_bytes(self):
        with DeviceHarness() as h:
            sim = h.add_simulator(overrides={
                "sync": {"drop_after": 70000, "gone_for": 30},
                "files": {"/sdcard/big.bin": "x" * 200000}})
            mark = sim.mark()
            r = h.adb("-s", sim.serial, "pull", "/sdcard/big.bin",
                      os.path.join(h.workdir, "big.bin"))
            self.assertEqual((r.stdout, r.returncode), ("[ 35%] /sdcard/big.bin\n", 1))
            self.assertEqual([(e["after"]) for e in sim.events("gone", mark)], [70000])
            self.assertEqual(h.adb("-s", sim.serial, "get-state").stderr, "error: device offline\n")

    def test_a_push_drops_the_headset_after_its_first_bytes(self):
        with DeviceHarness() as h:
            sim = h.add_simulator(overrides={"sync": {"drop_after": 70000, "gone_for": 30}})
            local = os.path.join(h.workdir, "up.bin")
            with open(local, "wb") as f:
                f.write(b"y" * 200000)
            mark = sim.mark()
            r = h.adb("-s", sim.serial, "push", local, "/sdcard/up.bin")
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"failed to copy '{local}' to '/sdcard/up.bin': ", r.stdout)
            # Dropped at the first piece that reaches the count.
            self.assertEqual([70000 <= e["after"] < 200000 for e in sim.events("gone", mark)],
                             [True])
            self.assertEqual(h.adb("-s", sim.serial, "get-state").stderr, "error: device offline\n")


class RefusedPushTest(unittest.TestCase):
    def test_a_full_disk_and_a_folder_without_write_rights_refuse_the_file(self):
        cases = [({"sync": {"space": 70000}}, "/sdcard/up.bin",
                  "remote write failed: No space left on device"),
                 ({"files": {"/sdcard/locked": {"dir": True, "perm": "0555"}}},
                  "/sdcard/locked/up.bin", "remote couldn't create file: Permission denied")]
        with DeviceHarness() as h:
            local = os.path.join(h.workdir, "up.bin")
            with open(local, "wb") as f:
                f.write(b"y" * 200000)
            for overrides, remote, cause in cases:
                with self.subTest(remote=remote):
                    sim = h.add_simulator(overrides=overrides)
                    r = h.adb("-s", sim.serial, "push", local, remote)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout.splitlines()[0],
                                     f"adb: error: failed to copy '{local}' to '{remote}': {cause}")
                    # The headset is still there.
                    self.assertEqual(h.adb("-s", sim.serial, "get-state").stdout, "device\n")


class RealShellTest(unittest.TestCase):
    """A headset whose shell lines a real shell runs behind pipes: the
    exchange ends when every writer of its output has gone, so a job the
    line left running is waited for, as adbd waits for it."""

    def test_a_job_left_running_is_waited_for_on_both_protocols(self):
        with DeviceHarness() as h:
            for features in (["shell_v2"], []):
                sim = h.add_simulator(overrides={"real_shell": "/bin/dash",
                                                 "features": features})
                cases = [
                    ("(sleep 1; echo late) & echo now", "now\nlate\n", ""),
                    ("echo a; echo b >&2; exit 3", "a\n", "b\n"),
                    ("read x; echo got $x", "got it\n", ""),
                ]
                for line, out, err in cases:
                    with self.subTest(features=features, line=line):
                        r = h.adb("-s", sim.serial, "shell", line, input="it\n")
                        if features:
                            self.assertEqual((r.stdout, r.stderr), (out, err))
                            self.assertEqual(r.returncode, 3 if "exit 3" in line else 0)
                        else:
                            # One stream for both outputs, and no exit status.
                            self.assertEqual((r.stdout, r.returncode), (out + err, 0))

    def test_a_closed_stream_ends_the_shell_and_its_jobs(self):
        with DeviceHarness() as h:
            sim = h.add_simulator(overrides={"real_shell": "/bin/dash"})
            adb = subprocess.Popen([h.server.adb_path, "-P", str(h.server.port), "-s", sim.serial,
                                    "shell", "sleep 30 & echo $!; wait"], env=h.server.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            job = int(adb.stdout.readline())
            adb.kill()
            adb.wait()
            adb.stdout.close()
            sim.wait_for("hangup")
            for _ in range(100):
                try:
                    os.kill(job, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            with self.assertRaises(ProcessLookupError, msg=f"job {job} still runs"):
                os.kill(job, 0)


class SimulatedTerminalTest(unittest.TestCase):
    """The simulated shell's interactive session on a terminal of its own,
    and exchanges whose stream ends oddly, through adb itself."""

    def test_an_interactive_shell_answers_on_a_terminal(self):
        with DeviceHarness() as h:
            sim = h.add_simulator()
            master, slave = pty.openpty()
            adb = subprocess.Popen([h.server.adb_path, "-P", str(h.server.port), "-s", sim.serial,
                                    "shell"], env=h.server.env, stdin=slave, stdout=slave,
                                   stderr=slave, start_new_session=True)
            os.close(slave)
            screen = b""

            def wait_for(text, timeout=10.0):
                nonlocal screen
                deadline = time.monotonic() + timeout
                while text not in screen and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.1)[0]:
                        try:
                            screen += os.read(master, 4096)
                        except OSError:
                            break
                return text in screen

            try:
                self.assertTrue(wait_for(b"vyrel2:/ $ "), screen)
                os.write(master, b"getprop ro.product.model\r")
                self.assertTrue(wait_for(b"Vyrel 2\r\n"), screen)
                # Ctrl-C ends the command that runs, and the shell goes on.
                os.write(master, b"sleep 30\r")
                time.sleep(0.3)
                os.write(master, b"\x03")
                os.write(master, b"echo $?\r")
                self.assertTrue(wait_for(b"130\r\n"), screen)
                os.write(master, b"exit 3\r")
                self.assertEqual(adb.wait(10), 3)
            finally:
                if adb.poll() is None:
                    adb.kill()
                    adb.wait()
                os.close(master)

    def test_a_whole_answer_whose_stream_ends_oddly(self):
        with DeviceHarness() as h:
            for end, code in (("no_exit", 0), ("exit_first", 3)):
                sim = h.add_simulator(overrides={"shell_end": end})
                with self.subTest(end=end):
                    r = h.adb("-s", sim.serial, "shell", "echo a; echo b; exit 3")
                    # adb reads to the stream's end; without the exit packet it says 0.
                    self.assertEqual((r.stdout, r.returncode), ("a\nb\n", code))
                    self.assertEqual([e["where"] for e in sim.events("cut")],
                                     ["no_exit"] if end == "no_exit" else [])


class TeardownTest(unittest.TestCase):
    def test_close_ends_every_process_it_started(self):
        h = DeviceHarness().__enter__()
        sims = [h.add_simulator(), h.add_simulator(mode="offline")]
        pids = [h.server.proc.pid] + [s.proc.pid for s in sims]
        workdir = h.workdir
        h.close()
        for pid in pids:
            with self.assertRaises(ProcessLookupError, msg=f"pid {pid} still exists"):
                os.kill(pid, 0)
        self.assertFalse(os.path.exists(workdir))

    def test_a_failed_connect_is_reported(self):
        with DeviceHarness() as h:
            port = harness.free_port()  # nothing listens there
            with self.assertRaises(harness.HarnessError) as ctx:
                h.server.connect(f"127.0.0.1:{port}")
            self.assertEqual(ctx.exception.output,
                             f"failed to connect to '127.0.0.1:{port}': Connection refused\n")


if __name__ == "__main__":
    unittest.main()
