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
    // adb writes the product and the device as the banner gave them, blanks
    // and all: a word without a key after one of them is more of its value.
    std::optional<std::string> product, device;
    std::optional<std::string>* open_value = nullptr;
    for (std::size_t i = 2; i < words.size(); ++i) {
      auto colon = words[i].find(':');
      if (colon == std::string_view::npos) {
        if (open_value) **open_value += " " + std::string(words[i]);
        continue;
      }
      open_value = nullptr;
      std::string_view key = words[i].substr(0, colon);
      std::string value(words[i].substr(colon + 1));
      if (key == "model") {
        std::replace(value.begin(), value.end(), '_', ' ');
        info.model = std::move(value);
      } else if (key == "device") {
        device = std::move(value);
        open_value = &device;
      } else if (key == "product") {
        product = std::move(value);
        open_value = &product;
      } else if (key == "transport_id") {
        info.transport_id = std::move(value);
      }
    }
    if (product) info.product = std::move(*product);
    if (device) info.device = std::move(*device);
    devices.push_back(std::move(info));
  }
  return devices;
}

namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A product or device value as one word that drives no terminal: every byte
// of a blank, a control character, a hidden mark or invalid UTF-8 as "_",
// the rest as it is.
void add_word_text(std::string& words, std::string_view value) {
  // Invalid bytes first, so that the text is read as the characters it holds.
  std::string text;
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(value, i, cp);
    text += n == 0 ? std::string_view("_") : value.substr(i, n);
    i += std::max<std::size_t>(n, 1);
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(text, i, cp);
    const bool kept = cp > 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F) &&
                      !is_unicode_space(cp) && !is_hidden_at(text, i);
    if (kept) {
      words += std::string_view(text).substr(i, n);
    } else {
      words.append(n, '_');
    }
    i += n;
  }
}

}  // namespace

std::string long_listing_words(const DeviceInfo& info) {
  std::string words;
  // adb writes every byte of the model that is no letter or digit as "_".
  auto add = [&](std::string_view key, const std::optional<util::OutsideText>& value,
                 bool as_model) {
    if (!value || value->empty()) return;
    words += ' ';
    words += key;
    words += ':';
    if (!as_model) return add_word_text(words, value->raw());
    for (char c : value->raw()) words += ascii_alnum(c) ? c : '_';
  };
  add("product", info.product, false);
  add("model", info.model, true);
  add("device", info.device, false);
  add("transport_id", info.transport_id, true);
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
