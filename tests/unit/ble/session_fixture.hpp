// A setup session over the in-memory link to simulated headsets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ble/connection.hpp"
#include "ble/secure_channel.hpp"
#include "sim_headset.hpp"
#include "util/error.hpp"

namespace vorn::test {

struct SimSession {
  explicit SimSession(std::vector<SimHeadset*> headsets) {
    auto owned = std::make_unique<SimTransport>(std::move(headsets));
    link = owned.get();
    connection = std::make_unique<ble::BleConnection>(std::move(owned), "1.2.1.2.140");
  }
  SimTransport* link = nullptr;
  std::unique_ptr<ble::BleConnection> connection;
};

// The error's chain, outermost first, joined by " / ".
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::string out;
    for (const auto& m : error_chain(e)) out += (out.empty() ? "" : " / ") + m;
    return out;
  }
  return "no failure";
}

}  // namespace vorn::test
