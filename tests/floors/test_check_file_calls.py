"""The check of file-changing calls against small made-up sources."""
import tempfile
import unittest
from pathlib import Path

import check_file_calls


class FileCallCheck(unittest.TestCase):
    def calls(self, source):
        return [what for _, what in check_file_calls.calls(source)]

    def test_calls_that_change_files_by_name(self):
        cases = {
            'int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);': ["open for writing"],
            'int fd = open(p, O_RDWR);': ["open for writing"],
            'FILE* f = fopen(p, "a");': ["fopen for writing"],
            '::rename(a, b);': ["rename"],
            'if (::mkdir(d.c_str(), 0700) != 0) {}': ["mkdir"],
            'unlinkat(fd, name, 0);': ["unlinkat"],
            'std::ofstream out(p);': ["std::ofstream"],
            'fs::create_directories(dir, ec);': ["std::filesystem::create_directories"],
            'std::filesystem::remove_all(dir);': ["std::filesystem::remove_all"],
            'std::remove(path.c_str());': ["std::remove"],
            '::chmod(p.c_str(), 0600); chown(p, 1, 1);': ["chmod", "chown"],
            'utimensat(AT_FDCWD, p, nullptr, 0);': ["utimensat"],
            'if (::mkfifo(p.c_str(), 0600) != 0) {}': ["mkfifo"],
            'int fd = ::open(p.c_str(), flags);': ["open with flags it cannot read"],
            'openat(dir, name, kFlags | O_CLOEXEC, 0600);': ["openat with flags it cannot read"],
            'sockaddr_un addr{}; ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);':
                ["bind of a socket to a path"],
            'sqlite3_open(p.c_str(), &db);': ["sqlite3_open with the system's file layer"],
            'sqlite3_open_v2(p, &db, SQLITE_OPEN_READWRITE, nullptr);':
                ["sqlite3_open_v2 with the system's file layer"],
            'run_({"pull", remote, into.string()});': ["pull with a path not from for_child()"],
            'run({"adb", "-s", serial, "pull", r, l});': ["pull with a path not from for_child()"],
            'o.argv = {"adb", "pull", remote, local.string()};':
                ["pull with a path not from for_child()"],
            'o.argv = {"strandel", "get", blob, dest.string(), "--threads", n};':
                ["strandel get with a path not from for_child()"],
            'auto p = fmt::format("/proc/{}/fd/{}/{}", pid, fd, name);': ["a path into a descriptor"],
        }
        for source, expected in cases.items():
            with self.subTest(source):
                self.assertEqual(self.calls(source), expected)

    def test_what_changes_nothing_by_name(self):
        for source in [
            'int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);',
            'FILE* f = fopen(p, "r");',
            'folder.remove(name); stream_.open(service); server().open("host:kill");',
            'bool WorkingFile::rename(int x) { return x; }',
            'std::remove(v.begin(), v.end(), 0);',
            '// ::unlink(path) is not called here',
            'log("::mkdir( failed"); auto t = R"(fs::remove(x))";',
            'platform::remove_entry(p, ec); fs::exists(p);',
            'int fd = ::open(p.c_str(), flags | O_RDONLY);',
            'bool start_object(std::size_t) { return open("map", Container::Object); }',
            'static EventStore open(const std::filesystem::path& path, StoreWaits waits = {});',
            'sockaddr_in addr{}; ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);',
            'lib.bind("curl_easy_init", a.easy_init);',
            'sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE, vfs);',
            '::fchmod(fd, 0600); ::futimens(fd, nullptr);',
            'run_({"pull", remote, into.for_child()});',
            'o.argv = {"strandel", "get", blob, file->for_child(), "--overwrite_local_path"};',
            'const std::vector<Path> paths = {{"adb", "pull"}, {"adb", "push"}};',
            'run({"shell", "perfetto", "-c", "-", "-o", trace_path()});',
            'log("{\\"pull\\", x, y}"); // {"pull", a, b}',
            'auto own = fmt::format("/proc/self/fd/{}/{}", held, name);  // this process only',
        ]:
            with self.subTest(source):
                self.assertEqual(self.calls(source), [])

    def test_only_the_platform_floor_may(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ["src/platform/folder.cpp", "src/device/a.cpp", "libs/x/b.hpp"]:
                path = Path(root) / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("void f() {\n  ::unlink(p);\n}\n")
            faults = check_file_calls.check(root)
        self.assertEqual([fault.split(": ")[0] for fault in faults],
                         ["src/device/a.cpp:2", "libs/x/b.hpp:2"])


if __name__ == "__main__":
    unittest.main()
