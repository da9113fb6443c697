// The built-in backend's emulation of adb command lines: the words the
// program (and the `adb` command family) hand to execute, read as adb reads
// them and carried out with the typed operations and the host server.
#include <fmt/format.h>

#include "adb/device.hpp"
#include "adb/library_backend.hpp"
#include "adb/library_parts.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

using namespace library;
using wire::Limits;

ProcessOutput LibraryBackend::execute(const std::vector<std::string>& args, CallLimits call) {
  return in_turn(call, Ceiling::Silence, [&](const Limits& limits) {
    if (args.empty()) throw AdbError::empty_command();
    return emulate(args, limits);
  });
}

std::string LibraryBackend::execute_text(const std::vector<std::string>& args, CallLimits call) {
  // Every output of execute carries exit status 0.
  return util::utf8_lossy(execute(args, call).out);
}

namespace {

InstallOptions read_install_words(const std::vector<std::string>& words, std::string& apk) {
  InstallOptions options;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-r" || w == "--replace") {
      options.replace = true;
    } else if (w == "-g" || w == "--grant-permissions") {
      options.grant_permissions = true;
    } else if (w == "-d" || w == "--allow-downgrade") {
      options.downgrade = true;
    } else if (w == "-t" || w == "--allow-test") {
      options.allow_test = true;
    } else if (w.starts_with("-")) {
      throw AdbError::command_failed(fmt::format("install: unsupported flag '{}'", w));
    } else {
      path = w;  // the last path wins
    }
  }
  if (!path) throw AdbError::command_failed("install: missing APK path");
  apk = *path;
  return options;
}

// The "<local> <remote>" or "--remove-all" words of forward and reverse.
bool removes_all(const std::vector<std::string>& words, std::string_view usage) {
  if (words.size() >= 2 && words[1] == "--remove-all") return true;
  if (words.size() < 3) throw AdbError::command_failed(std::string(usage));
  return false;
}

}  // namespace

ProcessOutput LibraryBackend::emulate(const std::vector<std::string>& w,
                                      const Limits& limits) const {
  const std::string& command = w[0];
  auto word = [&](std::size_t i) -> std::optional<std::string> {
    return i < w.size() ? std::optional<std::string>(w[i]) : std::nullopt;
  };
  // The device's shell is asked through the runner alone (AdbBackend::ask),
  // whose answers are whole: no command line here reaches it.
  if (command == "devices") return list_devices(w, limits);
  if (command == "connect") {
    if (w.size() < 2) throw AdbError::command_failed("connect requires address argument");
    return output(connect_body(w[1], limits));
  }
  if (command == "disconnect") return output(disconnect_body(word(1), limits));
  if (command == "pair") {
    if (w.size() < 3) throw AdbError::command_failed("pair requires <address> <code>");
    pair_body(w[1], w[2], limits);
    return output();
  }
  if (command == "tcpip") {
    if (w.size() < 2) throw AdbError::command_failed("tcpip requires a port argument");
    auto port = wire::parse_port(w[1]);
    if (!port) throw AdbError::command_failed(fmt::format("Invalid port: {}", w[1]));
    require_server(limits).tcpip(*port);
    return output();
  }
  if (command == "usb") {
    require_server(limits).usb();
    return output();
  }
  if (command == "reconnect") {
    require_server(limits).reconnect();
    return output();
  }
  if (command == "forward") {
    if (removes_all(w, "forward requires <local> <remote> or --remove-all")) {
      require_server(limits).forward_remove_all();
      return output();
    }
    // adb prints the port the server took for tcp:0.
    const auto port = require_server(limits).forward(w[1], w[2]);
    return output(port ? fmt::format("{}\n", *port) : std::string());
  }
  if (command == "reverse") {
    if (removes_all(w, "reverse requires <remote> <local> or --remove-all")) {
      require_server(limits).reverse_remove_all();
    } else {
      require_server(limits).reverse(w[1], w[2]);
    }
    return output();
  }
  if (command == "reboot") {
    reboot_body(word(1), limits);
    return output();
  }
  if (command == "install") {
    std::string apk;
    auto options = read_install_words(w, apk);
    install_body(apk, options, limits);
    return output("Success\n");
  }
  if (command == "kill-server") {
    server_handle(limits).kill();
    return output();
  }
  if (command == "wait-for-device") {
    wait_body(word(1).value_or("device"), "Unknown state: {}. Expected: {}", limits);
    return output();
  }
  throw AdbError::unsupported_command(fmt::format("{}", fmt::join(w, " ")));
}


}  // namespace vorn::adb
