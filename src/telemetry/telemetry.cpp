#include "telemetry/telemetry.hpp"

#include <cstdlib>
#include <mutex>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::telemetry {

namespace {

std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;

std::mutex g_client_mutex;
std::optional<std::pair<std::string, std::string>> g_client;

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(g_mutex);
  return g_backend;
}

// Telemetry never fails its caller: a back end's exception is logged and
// dropped.
template <typename F>
auto guarded(std::string_view what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    log::warn("telemetry", "telemetry {} failed: {}", what, e.what());
  } catch (...) {
    log::warn("telemetry", "telemetry {} failed", what);
  }
  return decltype(f())();
}

}  // namespace

void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(g_mutex);
  g_backend = std::move(b);
}

void maybe_run_uploader(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Nothing is queued until the event store exists, so there is nothing to
  // upload; the check stays first in start-up so it is caught before output.
}

void init(bool verbose) {
  if (auto b = backend()) guarded("init", [&] { b->init(verbose); });
}

bool record_cli_lifecycle(std::string_view name) {
  if (auto b = backend())
    return guarded("lifecycle", [&] { return b->record_cli_lifecycle(name); });
  return false;
}

void drain_if_above_high_water() {
  if (auto b = backend()) guarded("drain", [&] { b->drain_if_above_high_water(); });
}

void close() {
  if (auto b = backend()) guarded("close", [&] { b->close(); });
}

void record_cli_command(const CommandEvent& e) {
  if (auto b = backend()) guarded("command event", [&] { b->record_cli_command(e); });
}

void log_cli_command(const CommandEvent& e) {
  if (auto b = backend()) guarded("command event", [&] { b->log_cli_command(e); });
}

void record_lifecycle(std::string_view detail) {
  if (auto b = backend()) guarded("lifecycle", [&] { b->record_lifecycle(detail); });
}

void set_client_info(std::string_view name, std::string_view version) {
  {
    std::lock_guard lock(g_client_mutex);
    g_client.emplace(std::string(name), std::string(version));
  }
  log::debug("telemetry", "Client info set for telemetry client_name={} client_version={}", name,
             version);
}

std::optional<std::pair<std::string, std::string>> client_info() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

bool enabled_by_environment() {
  const char* v = std::getenv("VORN_DISABLE_TELEMETRY");
  return !(v && util::is_valid_utf8(v));
}

}  // namespace vorn::telemetry
