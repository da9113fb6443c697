/*
 * Turns the text of a dumpsys report into a ProximityStatus and writes that status as JSON. The
 * report is cut into trimmed lines, each field is looked up by its own prefix, and the override
 * value then decides both the enabled flag and the message.
 */
#include "adb/proximity.hpp"

#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "util/text.hpp"

namespace vorn::adb {

namespace {

// The trimmed rest of the first trimmed line that starts with `prefix`.
std::optional<std::string> first_value(const std::vector<std::string_view>& lines,
                                       std::string_view prefix) {
  // The prefix must open the line, so "State: " does not match inside the "Virtual proximity
  // state: " line. As lines come in trimmed, one with nothing after its colon has lost the
  // prefix's final space and counts as missing.
  for (auto line : lines) {
    if (line.starts_with(prefix)) return std::string(trim(line.substr(prefix.size())));
  }
  return std::nullopt;
}

}  // namespace

ProximityStatus parse_proximity_status(std::string_view output) {
  std::vector<std::string_view> lines;
  for (auto line : split_lines(output)) lines.push_back(trim(line));

  ProximityStatus status;
  status.prox_override = first_value(lines, "Virtual proximity state: ");
  // The sensor's state is that line's alone: a report without it says
  // nothing of the sensor.
  if (!status.prox_override) {
    throw AdbError::parse_error(
        "dumpsys vrpowermanager printed no \"Virtual proximity state:\" line");
  }
  status.power_state = first_value(lines, "State: ");
  if (auto autosleep = first_value(lines, "isAutosleepDisabled: ")) {
    // Any value other than exactly "true" gives false; only a missing line leaves the field
    // absent.
    status.autosleep_disabled = *autosleep == "true";
  }
  if (status.prox_override == "FAR") {
    status.enabled = false;
    status.message = "Proximity sensor: overridden (headset forced off regardless of wear)";
  } else if (status.prox_override == "CLOSE") {
    status.enabled = false;
    status.message = "Proximity sensor: overridden (headset stays awake regardless of wear)";
  } else {
    // Any value but FAR and CLOSE ends here, with enabled keeping its default of true.
    status.message = "Proximity sensor: enabled (normal behavior)";
  }
  return status;
}

void to_json(nlohmann::ordered_json& json, const ProximityStatus& status) {
  // Starts from a fresh object, whose members are written out in the order they are added.
  json = nlohmann::ordered_json::object();
  json["enabled"] = status.enabled;
  if (status.prox_override) json["prox_override"] = *status.prox_override;
  if (status.power_state) json["power_state"] = *status.power_state;
  if (status.autosleep_disabled) json["autosleep_disabled"] = *status.autosleep_disabled;
  json["message"] = status.message;
}

}  // namespace vorn::adb
