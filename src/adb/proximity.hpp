// Reading the headset power manager's report ("dumpsys vrpowermanager") on
// whether the proximity sensor is overridden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::adb {

struct ProximityStatus {
  bool enabled = true;                       // false while the sensor is overridden
  std::optional<std::string> prox_override;  // "Virtual proximity state: " value
  std::optional<std::string> power_state;    // "State: " value
  std::optional<bool> autosleep_disabled;    // "isAutosleepDisabled: " value is "true"
  std::string message;                       // one sentence for the user

  bool operator==(const ProximityStatus&) const = default;
};

// Lines that are missing leave their fields absent, but for the sensor's
// state ("Virtual proximity state: VALUE"), without which it throws AdbError
// ParseError.
ProximityStatus parse_proximity_status(std::string_view output);

// JSON form: enabled, prox_override, power_state, autosleep_disabled, message;
// absent optional members are left out.
void to_json(nlohmann::ordered_json& json, const ProximityStatus& status);

}  // namespace vorn::adb
