/*
 * Runs the Python simulator as a child process and finds out where it listens. The constructor
 * returns only once the child has written its port to a file, so port() is usable from then on.
 * Events come back through a second file, read afresh on each request, and the destructor ends the
 * child.
 */
#include "headset.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vorn::adb::wire::testing {

namespace {

std::filesystem::path peers_dir() {
  // Four steps up from this source file lead to tests/, so moving the file changes the result.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "peers";
}

}  // namespace

Headset::Headset(const std::filesystem::path& dir, std::vector<std::string> args) {
  // Shared by all instances, so two simulators in one directory get separate files, sim1 and sim2.
  static int counter = 0;
  auto tag = std::to_string(++counter);
  auto port_file = dir / ("sim" + tag + ".port");
  log_ = dir / ("sim" + tag + ".jsonl");
  platform::ProcessOptions o;
  o.argv = {"python3",          "-m",    "headset_sim", "--port", "0", "--port-file",
            port_file.string(), "--log", log_.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"PYTHONPATH", peers_dir().string()}};
  o.stdout_mode = platform::OutputMode::Null;
  child_ = platform::Child::spawn(o);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    std::ifstream in(port_file);
    unsigned port = 0;
    // A missing or still empty file fails the extraction and counts as not ready yet.
    if (in >> port && port > 0) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    // A child that has exited ends the wait at once instead of using up the 20 seconds.
    if (std::chrono::steady_clock::now() > until || !child_.running()) {
      throw std::runtime_error("the headset simulator did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Headset::~Headset() {
  child_.terminate(std::chrono::milliseconds(3000));
}

std::vector<std::string> Headset::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vorn::adb::wire::testing
