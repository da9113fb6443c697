// What a vorn run shows the user, for the device end-to-end tests of the
// files and capture commands, which run every case with both backends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

struct Shown {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const Shown&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "exit " << s.code << "\n--- stdout\n" << s.out << "--- stderr\n" << s.err;
}

inline Shown shown(const platform::ProcessResult& r) {
  return {r.exit_code, r.out, r.err};
}

inline Shown success(std::string out) {
  return {0, std::move(out), ""};
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Cli ? "Cli" : "Builtin";
}

// The names the app and device suites give the two backends.
inline std::string adb_backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Cli ? "AdbExecutable" : "BuiltIn";
}

// The texts of a headset that cannot be chosen, as a command or a tool gives them.
inline const std::string kNoHeadsetText =
    "No headset connected. Common causes:\n"
    "  \u2022 Device not connected via USB\n"
    "  \u2022 Device not in Developer Mode (enable via KTLW Settings or device settings)\n"
    "  \u2022 USB cable doesn't support data transfer\n"
    "  \u2022 Device not authorized - check for USB debugging prompt on device";

// The serial and the state of each headset the harness's server lists, in
// its order.
inline std::vector<std::pair<std::string, std::string>> listed_headsets(const DeviceHarness& h) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(h.adb({"devices"}).out);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto tab = line.find('\t'); tab != std::string::npos) {
      out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
  }
  return out;
}

// The serials the harness's server lists, in its order, between commas.
inline std::string listed_serial_text(const DeviceHarness& h) {
  std::string out;
  for (const auto& [serial, state] : listed_headsets(h)) out += (out.empty() ? "" : ", ") + serial;
  return out;
}

// The same, each with its state: "SERIAL (device), SERIAL (unauthorized)".
inline std::string listed_headsets_text(const DeviceHarness& h) {
  std::string out;
  for (const auto& [serial, state] : listed_headsets(h)) {
    out += (out.empty() ? "" : ", ") + serial + " (" + state + ")";
  }
  return out;
}

inline std::string several_headsets_text(const DeviceHarness& h) {
  return "More than one headset connected: " + listed_headsets_text(h) +
         "\nChoose one with -d SERIAL, with ANDROID_SERIAL=SERIAL, or with `vorn config set "
         "default-device SERIAL`.";
}

// `chosen_with`: "-d/--device", "ANDROID_SERIAL", "the default-device setting".
inline std::string not_attached_text(const DeviceHarness& h, const std::string& serial,
                                     const std::string& chosen_with) {
  return "Device not found: " + serial + " (chosen with " + chosen_with +
         ")\nHeadsets connected: " + listed_serial_text(h);
}

// A stand-in for adb that writes the words of each run, one run a line, to
// a log beside it, then runs Debian's adb with them: which runs a command
// made, and that it made none.
class RecordingAdb {
 public:
  explicit RecordingAdb(const std::filesystem::path& dir)
      : path_(write_file(dir / "recording-adb",
                         "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexec " +
                             DeviceHarness::adb_path() + " \"$@\"\n",
                         0755)) {}

  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream log(std::filesystem::exists(path_.string() + ".log")
                               ? read_file(path_.string() + ".log")
                               : "");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  // Makes it the adb of the harness's runs with `backend`: for the
  // executable's, VORN_ADB_PATH, given back for the run's environment; for
  // the built-in client, whose choice VORN_ADB_PATH would undo, the
  // settings' adb_path.
  EnvList serve(const DeviceHarness& h, Backend backend) const {
    if (backend == Backend::Cli) return {{"VORN_ADB_PATH", path_.string()}};
    write_file(h.workdir() / "config" / "config.json",
               "{\"adb_path\": \"" + path_.string() + "\"}\n");
    return {};
  }

 private:
  std::filesystem::path path_;
};

inline SimOptions sim_with(std::string overrides_json) {
  SimOptions o;
  o.overrides_json = std::move(overrides_json);
  return o;
}

}  // namespace vorn::test
