// The fake of the maker's account and platform services (tests/peers/
// account_services) for one test, with vorn pointed at it: every endpoint
// goes to the fake's origin.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/vorn_runner.hpp"
#include "support/web_peer.hpp"

namespace vorn::test {

class AccountPeer {
 public:
  explicit AccountPeer(std::vector<std::string> options = {})
      : peer_(VORN_ACCOUNT_PEER, std::move(options)) {}

  std::string origin() const { return peer_.origin(); }

  // Points the runner's vorn at the fake.
  void attach(VornRunner& vorn) const {
    for (const char* name : {"VORN_ENDPOINT_VEXA_AUTH_URL", "VORN_ENDPOINT_VEXA_API_BASE_URL",
                             "VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE",
                             "VORN_ENDPOINT_PALTO_API_BASE_URL"}) {
      vorn.set_env(name, origin());
    }
    vorn.set_env("VORN_OD", std::nullopt);
    vorn.set_env("VORN_TOKEN", std::nullopt);
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "ALL_PROXY", "all_proxy"}) {
      vorn.set_env(proxy, std::nullopt);
    }
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : peer_.requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // "POST /graphql" and the like, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }

 private:
  WebPeer peer_;
};

}  // namespace vorn::test
