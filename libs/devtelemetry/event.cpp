/*
 * Builds telemetry events and turns their extras into compact JSON text. An event takes its
 * timestamp when constructed, and the chained setters then fill a sorted map, so the encoded text
 * does not depend on the order of the calls. Encoding visits each value by its held type: strings
 * go through UTF-8 repair and JSON escaping, while floats go through a printer that lays out the
 * shortest round-trip digits by magnitude.
 */
#include "devtelemetry/event.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorn::devtelemetry {

namespace {

void append_json_string(std::string& out, std::string_view raw) {
  // Keys and values come from our own code and from relayed arguments; text
  // that is not UTF-8 is repaired so the stored object stays JSON.
  out += util::json_text(nlohmann::json(util::utf8_lossy(raw)));
}

}  // namespace

Event::Event(std::string name) : event_name(std::move(name)), timestamp(unix_seconds_now()) {}

Event& Event::with_extra(std::string key, std::string value) {
  extras.insert_or_assign(std::move(key), ExtraValue(std::move(value)));
  return *this;
}

Event& Event::with_extra_value(std::string key, ExtraValue value) {
  // Replaces the value of a key already present, so the last call wins; a plain emplace would keep
  // the first.
  extras.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

double unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  // Whole seconds and remainder are converted apart: today's nanosecond counts exceed 2^53, so
  // converting one whole would round it before the division.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits, then laid out the way Ryu's printer does.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes a minus sign but no plus, so "+16" would otherwise leave `exp` at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point after the first digit
  std::string out = sign;
  // Whole values are padded with zeros up to the point: 1500 has digits "15" and kk 4, giving
  // "1500.0". From 1e16 on, kk is 17 and the exponent forms below apply.
  if (length <= kk && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(kk - length), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values get -kk zeros after the point: 0.00015 has digits "15" and kk -3, giving
    // "0.00015".
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string encode_extras(const Event& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event.extras) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            append_json_string(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            // Needs its own branch, since std::to_string would print a bool as 1 or 0.
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            out += format_float(v);
          } else {
            out += std::to_string(v);
          }
        },
        value);
  }
  out += '}';
  return out;
}

}  // namespace vorn::devtelemetry
