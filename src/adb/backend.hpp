// The device-operation interface. Command code reaches a headset only through
// it (usually inside an AdbClient); CliBackend runs the external adb
// executable, LibraryBackend speaks ADB itself through the built-in client.
//
// Operations block until done and fail with AdbError. Each takes an optional
// stop token: a stop request ends the work in progress (the adb child is
// killed and reaped, a connection closed) and the operation fails with
// AdbError::IoError ("Operation canceled"). A backend is immutable once made
// and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::adb {

// The result of one adb command line.
struct ProcessOutput {
  std::uint32_t status = 0;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes

  bool operator==(const ProcessOutput&) const = default;
};

struct InstallOptions {
  bool replace = false;
  bool grant_permissions = false;
  bool downgrade = false;
  bool allow_test = false;
};

struct FileStatus {
  std::uint32_t mode = 0;  // the permission bits, as "stat -c %a" shows them
  std::uint32_t size = 0;
  std::uint32_t mtime = 0;  // seconds since the Unix epoch

  bool operator==(const FileStatus&) const = default;
};

// The bytes of a PNG image.
using Screenshot = std::string;

// Hands a byte stream on as text in whole lines (invalid UTF-8 replaced), so
// that a character split between two reads is decoded once it is complete;
// finish() hands on what is left after the last line end.
class WholeLines {
 public:
  explicit WholeLines(const std::function<void(std::string_view)>& on_text) : on_text_(on_text) {}
  void add(std::string_view bytes);
  void finish();

 private:
  const std::function<void(std::string_view)>& on_text_;
  std::string pending_;
};

class AdbBackend;
using SharedBackend = std::shared_ptr<AdbBackend>;

class AdbBackend {
 public:
  virtual ~AdbBackend() = default;

  // The implementation's name and settings, for logs.
  virtual std::string debug_text() const = 0;

  // One adb command line as its words, without the program and without any
  // device selection. The raw output, whatever the exit status, unless the
  // backend recognises a device error.
  virtual ProcessOutput execute(const std::vector<std::string>& args,
                                std::stop_token stop = {}) = 0;
  // execute, then standard output as text (invalid UTF-8 replaced).
  virtual std::string execute_text(const std::vector<std::string>& args,
                                   std::stop_token stop = {}) = 0;
  // One command line in the device shell; its standard output.
  virtual std::string shell(const std::string& command, std::stop_token stop = {}) = 0;
  // "getprop <quoted name>" through shell, trimmed.
  virtual std::string getprop(const std::string& name, std::stop_token stop = {});
  // "setprop <quoted name> <quoted value>" through shell; output discarded.
  virtual void setprop(const std::string& name, const std::string& value,
                       std::stop_token stop = {});
  virtual void pull(const std::string& remote, const std::string& local,
                    std::stop_token stop = {}) = 0;
  virtual void push(const std::string& local, const std::string& remote,
                    std::stop_token stop = {}) = 0;
  virtual void install(const std::string& apk, const InstallOptions& options,
                       std::stop_token stop = {}) = 0;
  virtual void uninstall(const std::string& package, std::stop_token stop = {}) = 0;
  virtual void forward(const std::string& local, const std::string& remote,
                       std::stop_token stop = {}) = 0;
  virtual void reverse(const std::string& remote, const std::string& local,
                       std::stop_token stop = {}) = 0;
  virtual void reboot(const std::optional<std::string>& mode, std::stop_token stop = {}) = 0;
  // The resulting message, success or not.
  virtual std::string connect(const std::string& address, std::stop_token stop = {}) = 0;
  // One TCP/IP device, or all without an address; the resulting message.
  virtual std::string disconnect(const std::optional<std::string>& address,
                                 std::stop_token stop = {}) = 0;
  virtual void forward_remove_all(std::stop_token stop = {}) = 0;
  virtual void reverse_remove_all(std::stop_token stop = {}) = 0;
  virtual void pair(const std::string& address, const std::string& code,
                    std::stop_token stop = {}) = 0;
  virtual void tcpip(std::uint16_t port, std::stop_token stop = {}) = 0;
  virtual void usb_mode(std::stop_token stop = {}) = 0;
  virtual void kill_server(std::stop_token stop = {}) = 0;
  virtual void reconnect(std::stop_token stop = {}) = 0;
  // Returns once the device is in `state` ("device", "recovery", "sideload",
  // "bootloader"); no time limit of its own: use the stop token.
  virtual void wait_for_device(const std::string& state, std::stop_token stop = {}) = 0;
  virtual FileStatus stat(const std::string& path, std::stop_token stop = {}) = 0;
  virtual Screenshot framebuffer(std::stop_token stop = {}) = 0;
  // One non-streaming logcat run with the given extra arguments (such as "-d").
  virtual std::string logcat(const std::vector<std::string>& args, std::stop_token stop = {}) = 0;
  // A logcat run that may go on until the device or the stop token ends it:
  // its output goes to `on_text` as it arrives, in whole lines (invalid UTF-8
  // replaced) with the last piece at the end, and is not kept. The base runs
  // `logcat` and hands its whole output over once.
  virtual void logcat_stream(const std::vector<std::string>& args,
                             const std::function<void(std::string_view)>& on_text,
                             std::stop_token stop = {});

  // The serial this backend is bound to.
  virtual std::optional<std::string> device_serial() const = 0;
  // A new backend of the same kind and settings, bound to `serial`; this one
  // is unchanged.
  virtual std::unique_ptr<AdbBackend> with_device(const std::string& serial) const = 0;
};

}  // namespace vorn::adb
