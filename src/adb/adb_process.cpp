#include "adb/adb_process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "adb/device.hpp"
#include "adb/wire/device.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/server.hpp"
#include "adb/wire/stream.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/outside_text.hpp"

namespace vorn::adb {

namespace {

// What adb 29 prints on standard error when it starts to wait for a device.
constexpr std::string_view kWaitingLine = "- waiting for device -";

// Thrown from the standard-error watch to end the run at once.
struct WaitingForDevice {};

// The server adb will talk to, when this program reads its address the way
// adb does; otherwise (a socket that is not TCP, a host name, a port adb
// refuses) none.
std::optional<wire::SocketAddressV4> adb_server_address() {
  if (auto socket = wire::process_env("ADB_SERVER_SOCKET");
      socket && !socket->starts_with("tcp:")) {
    return std::nullopt;
  }
  if (auto host = wire::process_env("ANDROID_ADB_SERVER_ADDRESS");
      host && !wire::parse_ipv4(*host)) {
    return std::nullopt;
  }
  try {
    return wire::server_address_from_env();
  } catch (const wire::WireError&) {
    // A port adb refuses is for adb's own words.
    return std::nullopt;
  }
}

// adb's client waits for its server's answers without a limit of its own, so
// a server that accepts and says nothing would hold the run to its ceiling.
// It is asked for its version first (as adb itself does), which a working
// server answers at once: silence for the host reply time fails the run,
// naming the server. Nothing listening (adb then starts a server), a refusal
// or the caller's own deadline is left to adb's run and its own words.
std::optional<AdbError> server_silence(const wire::WireError& e) {
  if (e.kind() == wire::WireErrorKind::Timeout && e.what() != wire::kTimedOutText) {
    return AdbError::timed_out(e.what());
  }
  return std::nullopt;
}

std::optional<AdbError> silent_server(const wire::Limits& limits) {
  auto address = adb_server_address();
  if (!address) return std::nullopt;
  try {
    wire::ServerHandle(*address, wire::asking_only(limits)).query("host:version");
  } catch (const wire::WireError& e) {
    return server_silence(e);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> server_device_listing() {
  auto address = adb_server_address();
  if (!address) return std::nullopt;
  try {
    return wire::ServerHandle(*address, wire::asking_only({})).query("host:devices-l");
  } catch (const wire::WireError& e) {
    // A server that accepts and says nothing would hold the adb that lists
    // in its place as long again: its silence is the answer.
    if (auto silent = server_silence(e)) throw *silent;
    log::debug("adb", "The server's device list was not read on its socket: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> server_device_features(
    const std::optional<std::string>& serial, const CallLimits& limits) {
  auto address = adb_server_address();
  if (!address) return std::nullopt;
  try {
    return wire::ServerHandle(*address, wire::asking_only({limits.stop, limits.deadline}))
        .device(serial ? serial : environment_serial())
        .features();
  } catch (const wire::WireError& e) {
    if (auto silent = server_silence(e)) throw *silent;
    return std::nullopt;
  }
}

bool on_server_device(const std::optional<std::string>& serial, const CallLimits& limits,
                      const std::function<void(wire::DeviceHandle&)>& use) {
  auto address = adb_server_address();
  if (!address) return false;
  try {
    auto device = wire::ServerHandle(*address, wire::asking_only({limits.stop, limits.deadline}))
                      .device(serial ? serial : environment_serial());
    use(device);
    return true;
  } catch (const wire::WireError& e) {
    if (auto silent = server_silence(e)) throw *silent;
    log::debug("adb", "The headset was not asked on the server's socket: {}", e.what());
    return false;
  }
}

namespace {

// The sync service that was asked for on a connection whose transport the
// server chose: handed over once, when its status has come. The device's
// features are asked of the server when they are wanted; none when it does
// not say.
class AskedSync final : public wire::DeviceConnector {
 public:
  AskedSync(wire::SocketStream stream, std::function<std::vector<std::string>()> features)
      : stream_(std::move(stream)), features_(std::move(features)) {}
  std::unique_ptr<wire::Stream> open(std::string_view) override {
    if (!stream_) {
      throw wire::WireError(wire::WireErrorKind::Closed, "the connection was used already");
    }
    auto stream = std::make_unique<wire::SocketStream>(std::move(*stream_));
    stream_.reset();
    stream->read_status();
    return stream;
  }
  std::vector<std::string> features() override {
    try {
      return features_();
    } catch (const wire::WireError&) {
      return {};
    }
  }
  void set_limits(const wire::Limits& limits) override {
    if (stream_) stream_->socket().set_limits(limits);
  }

 private:
  std::optional<wire::SocketStream> stream_;
  std::function<std::vector<std::string>()> features_;
};

}  // namespace

AdbProcessResult run_adb_process(const AdbProcessRequest& request) {
  platform::ProcessOptions options;
  options.argv = request.argv;
  // adb copies TERM into every shell request it makes: a value that is no
  // terminal's name could end the request's options and run as a command.
  if (std::getenv("TERM") && !terminal_type()) options.env.emplace_back("TERM", std::nullopt);
  options.capture_limit = request.capture_limit;
  options.keep_limit = request.keep_limit;
  if (request.input) {
    options.stdin_mode = platform::StdinMode::Data;
    options.stdin_data = *request.input;
  } else if (request.passes_input || request.on_terminal) {
    options.stdin_mode = platform::StdinMode::Inherit;
  }
  if (request.on_terminal) {
    options.stdout_mode = platform::OutputMode::Inherit;
    options.stderr_mode = platform::OutputMode::Inherit;
  }
  options.stop = request.limits.stop;
  std::optional<CallLimits::Clock::time_point> deadline = request.limits.deadline;
  if (!deadline && request.ceiling == Ceiling::Request) {
    deadline = CallLimits::Clock::now() + request.ceilings.request;
  }
  AdbProcessResult result;
  const bool checked = request.server_checked || ServerAnswered::take();
  if (auto silent = checked ? std::nullopt
                            : silent_server(wire::Limits{request.limits.stop, deadline})) {
    result.server_silent = std::move(silent);
    return result;
  }
  if (deadline) {
    // The runner kills the child at its time limit.
    options.timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(
                                   *deadline - CallLimits::Clock::now()));
  } else if (request.ceiling == Ceiling::Silence) {
    options.silence_limit = request.ceilings.silence;
  }
  std::optional<SilenceNotices> notices;
  if (options.silence_limit && request.limits.on_silence) {
    notices.emplace(request.limits, *options.silence_limit);
    options.on_silence = [&notices](std::chrono::milliseconds silent) {
      notices->observe(silent);
    };
  }
  // adb moves a transfer's bytes itself: what it has written in all (the
  // file a pull makes, the socket a push sends on) is how far it has come.
  if (request.limits.on_progress) options.on_written = request.limits.on_progress;
  if (request.on_stdout) {
    options.on_stdout = request.on_stdout;
    options.stream_only = true;
  }
  // The line may arrive in pieces: the end of the previous piece is looked
  // at again with the next one.
  std::string seen;
  if (!request.waits_for_device && !request.on_terminal) {
    options.on_stderr = [&seen, &request](std::string_view chunk) {
      seen.append(chunk);
      if (seen.find(kWaitingLine) != std::string::npos) throw WaitingForDevice{};
      if (seen.size() > kWaitingLine.size()) seen.erase(0, seen.size() - kWaitingLine.size());
      if (request.on_stderr) request.on_stderr(chunk);
    };
  } else if (request.on_stderr) {
    options.on_stderr = request.on_stderr;
  }

  try {
    result.process = platform::run_process(options);
  } catch (const WaitingForDevice&) {
    result.waited_for_device = true;
  } catch (const platform::CaptureLimitError&) {
    result.reply_too_large = true;
  }
  return result;
}

struct PullCheck::Asked {
  AskedSync sync;
};

PullCheck::PullCheck(std::string remote, const std::optional<std::string>& serial,
                     const CallLimits& limits)
    : remote_(std::move(remote)), serial_(serial) {
  auto address = adb_server_address();
  if (!address) return;
  const auto device = serial ? serial : environment_serial();
  std::optional<wire::SocketStream> chosen;
  try {
    chosen.emplace(wire::ServerHandle(*address, wire::asking_only({limits.stop, limits.deadline}))
                       .open(device ? "host:transport:" + *device : "host:transport-any"));
  } catch (const wire::WireError& e) {
    // A refusal (no such device, more than one) is adb's to tell.
    server_silent_ = server_silence(e);
    return;
  }
  device_chosen_ = true;
  // The server answered. What the device says is only a hint for where adb
  // is to write, and adb's own run waits for the device: it is not waited
  // on for longer than a server's answer.
  auto until = wire::Clock::now() + wire::kHostReplyTime;
  if (limits.deadline && *limits.deadline < until) until = *limits.deadline;
  const wire::Limits bounded{limits.stop, until};
  chosen->socket().set_limits(bounded);
  try {
    chosen->write(wire::encode_request("sync:"));
  } catch (const wire::WireError&) {
    return;
  }
  auto features = [address = *address, device, bounded] {
    return wire::ServerHandle(address, wire::asking_only(bounded)).device(device).features();
  };
  asked_ = std::make_unique<Asked>(Asked{AskedSync(std::move(*chosen), std::move(features))});
}

PullCheck::~PullCheck() = default;

namespace {
std::atomic<bool>& answer_offered() {
  static std::atomic<bool> offered = false;
  return offered;
}
}  // namespace

ServerAnswered::Offer::Offer() { answer_offered() = true; }

ServerAnswered::Offer::~Offer() { answer_offered() = false; }

bool ServerAnswered::take() { return answer_offered().exchange(false); }

namespace {
// The one check on offer; a process runs one command.
std::shared_ptr<PullCheck>& offered_check() {
  static std::shared_ptr<PullCheck> offered;
  return offered;
}
}  // namespace

PullCheck::Offer::Offer(std::shared_ptr<PullCheck> check) { offered_check() = std::move(check); }

PullCheck::Offer::~Offer() { offered_check().reset(); }

std::shared_ptr<PullCheck> PullCheck::take_offered(const std::string& remote,
                                                   const std::optional<std::string>& serial) {
  auto& offered = offered_check();
  if (!offered || offered->remote_ != remote || offered->serial_ != serial) return nullptr;
  return std::move(offered);
}

bool PullCheck::plain_file(const std::function<void(std::uint64_t)>& on_size) {
  if (!asked_) return false;
  const auto asked = std::move(asked_);
  try {
    wire::SyncSession session(asked->sync);
    const auto status = session.transfer_stat(remote_);
    if (!S_ISREG(status.mode)) return false;
    if (on_size && status.size) on_size(*status.size);
    return true;
  } catch (const wire::WireError& e) {
    log::debug("adb", "No status of {} before the pull: {}", util::debug_quote(remote_),
               util::OutsideText(e.what()));
  }
  return false;
}

std::optional<std::string> serial_in_words(const std::vector<std::string>& words) {
  if (words.size() >= 2 && words[0] == "-s") return words[1];
  return std::nullopt;
}

AdbError waiting_device_error(const std::optional<std::string>& serial) {
  if (!serial) return AdbError::no_devices();
  // adb waits alike for a headset that is not attached and for one that is
  // attached but cannot answer yet; the server's list tells them apart, and
  // what the user can do about each.
  std::optional<std::string> listing;
  try {
    listing = server_device_listing();
  } catch (const AdbError&) {
  }
  if (listing) {
    try {
      for (const auto& device : parse_devices_output(*listing)) {
        if (device.id.raw() != *serial) continue;
        // In the words every other command gives such a headset.
        if (device.state == DeviceState::Unauthorized) return AdbError::unauthorized();
        if (device.state == DeviceState::Offline) return AdbError::offline();
      }
    } catch (const AdbError&) {
    }
  }
  return AdbError::device_not_found(*serial);
}

std::optional<wire::SocketAddressV4> executable_server_address() { return adb_server_address(); }

AdbError silence_error(std::chrono::milliseconds ceiling) {
  return AdbError::timed_out(fmt::format("nothing came from the device for {:g} s",
                                         std::chrono::duration<double>(ceiling).count()));
}

void SilenceNotices::observe(std::chrono::milliseconds silent) {
  if (!on_silence_) return;
  if (silent < told_) told_ = std::chrono::milliseconds(0);
  const auto step = std::max(ceiling_ / 10, std::chrono::milliseconds(1));
  // The last whole step reached, told once.
  const auto reached = silent / step * step;
  if (reached < step || reached <= told_) return;
  told_ = reached;
  on_silence_(reached, ceiling_);
}

}  // namespace vorn::adb
