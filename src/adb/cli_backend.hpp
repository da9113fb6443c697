// The backend that runs the external adb executable once per operation.
#pragma once

#include <filesystem>

#include "adb/backend.hpp"
#include "adb/error.hpp"

namespace vorn::adb {

class CliBackend final : public AdbBackend {
 public:
  explicit CliBackend(std::filesystem::path adb_path,
                      std::optional<std::string> device_id = std::nullopt);

  const std::filesystem::path& adb_path() const { return adb_path_; }

  std::string debug_text() const override;
  ProcessOutput execute(const std::vector<std::string>& args, std::stop_token stop = {}) override;
  std::string execute_text(const std::vector<std::string>& args,
                           std::stop_token stop = {}) override;
  std::string shell(const std::string& command, std::stop_token stop = {}) override;
  void pull(const std::string& remote, const std::string& local,
            std::stop_token stop = {}) override;
  void push(const std::string& local, const std::string& remote,
            std::stop_token stop = {}) override;
  void install(const std::string& apk, const InstallOptions& options,
               std::stop_token stop = {}) override;
  void uninstall(const std::string& package, std::stop_token stop = {}) override;
  void forward(const std::string& local, const std::string& remote,
               std::stop_token stop = {}) override;
  void reverse(const std::string& remote, const std::string& local,
               std::stop_token stop = {}) override;
  void reboot(const std::optional<std::string>& mode, std::stop_token stop = {}) override;
  std::string connect(const std::string& address, std::stop_token stop = {}) override;
  std::string disconnect(const std::optional<std::string>& address,
                         std::stop_token stop = {}) override;
  void forward_remove_all(std::stop_token stop = {}) override;
  void reverse_remove_all(std::stop_token stop = {}) override;
  void pair(const std::string& address, const std::string& code,
            std::stop_token stop = {}) override;
  void tcpip(std::uint16_t port, std::stop_token stop = {}) override;
  void usb_mode(std::stop_token stop = {}) override;
  void kill_server(std::stop_token stop = {}) override;
  void reconnect(std::stop_token stop = {}) override;
  void wait_for_device(const std::string& state, std::stop_token stop = {}) override;
  FileStatus stat(const std::string& path, std::stop_token stop = {}) override;
  Screenshot framebuffer(std::stop_token stop = {}) override;
  std::string logcat(const std::vector<std::string>& args, std::stop_token stop = {}) override;
  void logcat_stream(const std::vector<std::string>& args,
                     const std::function<void(std::string_view)>& on_text,
                     std::stop_token stop = {}) override;
  std::optional<std::string> device_serial() const override { return device_id_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;

 private:
  // execute, with standard output handed to `on_stdout` instead of kept
  // when it is set.
  ProcessOutput run(const std::vector<std::string>& args, std::stop_token stop,
                    std::function<void(std::string_view)> on_stdout);
  // Runs and fails with CommandFailed ("<name> failed: <stderr>") on a
  // non-zero exit status.
  void strict_run(const std::vector<std::string>& args, std::string_view name,
                  std::stop_token stop);

  std::filesystem::path adb_path_;
  std::optional<std::string> device_id_;
};

// Parses the output of "stat -c '%a %s %Y'". Throws AdbError::ParseError.
FileStatus parse_stat_output(std::string_view text);

}  // namespace vorn::adb
