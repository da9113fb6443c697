#include "adb/device.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "util/debug_text.hpp"
#include "util/text.hpp"

namespace vorn::adb {

std::string_view device_state_word(DeviceState state) {
  switch (state) {
    case DeviceState::Device:
      return "device";
    case DeviceState::Offline:
      return "offline";
    case DeviceState::Unauthorized:
      return "unauthorized";
    case DeviceState::Unknown:
      return "unknown";
  }
  return "unknown";
}

DeviceState parse_device_state(std::string_view word) {
  std::string lower = ascii_lower(word);
  if (lower == "device") return DeviceState::Device;
  if (lower == "offline") return DeviceState::Offline;
  if (lower == "unauthorized") return DeviceState::Unauthorized;
  return DeviceState::Unknown;
}

namespace {

bool is_letters(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::vector<DeviceInfo> parse_devices_output(std::string_view text) {
  std::vector<DeviceInfo> devices;
  for (auto line : split_lines(text)) {
    if (line.starts_with("List of devices")) continue;
    auto words = split_white_space(line);
    if (words.empty()) continue;
    // Garbage from a server must not pass for an empty or shorter list.
    if (words.size() < 2 || !is_letters(words[1])) {
      throw AdbError::parse_error(
          fmt::format("unexpected line in the device list: {}", util::debug_quote(line)));
    }
    DeviceInfo info;
    info.id = words[0];
    info.state = parse_device_state(words[1]);
    for (std::size_t i = 2; i < words.size(); ++i) {
      auto colon = words[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = words[i].substr(0, colon);
      std::string value(words[i].substr(colon + 1));
      if (key == "model") {
        std::replace(value.begin(), value.end(), '_', ' ');
        info.model = std::move(value);
      } else if (key == "device") {
        info.device = std::move(value);
      } else if (key == "product") {
        info.product = std::move(value);
      } else if (key == "transport_id") {
        info.transport_id = std::move(value);
      }
    }
    devices.push_back(std::move(info));
  }
  return devices;
}

std::string long_listing_words(const DeviceInfo& info) {
  std::string words;
  auto add = [&](std::string_view key, const std::optional<util::OutsideText>& value) {
    if (!value || value->empty()) return;
    words += ' ';
    words += key;
    words += ':';
    for (char c : value->raw()) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      words += alnum ? c : '_';
    }
  };
  add("product", info.product);
  add("model", info.model);
  add("device", info.device);
  add("transport_id", info.transport_id);
  return words;
}

void to_json(nlohmann::ordered_json& json, const DeviceInfo& info) {
  json = nlohmann::ordered_json::object();
  json["id"] = info.id;
  json["state"] = std::string(device_state_word(info.state));
  if (info.model) json["model"] = *info.model;
  if (info.device) json["device"] = *info.device;
  if (info.product) json["product"] = *info.product;
  if (info.transport_id) json["transport_id"] = *info.transport_id;
}

}  // namespace vorn::adb
