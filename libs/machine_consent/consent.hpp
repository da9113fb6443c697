// The machine-wide consent record that the maker's developer tools share
// (tools_consent.txt beside device_id.txt), the questions asked of it, and
// the refresh of the account-level choice from the consent service. Nothing
// here fails its caller: loads fall back to defaults, saves and refreshes log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "util/error.hpp"

namespace vorn::machine_consent {

using Base = std::optional<std::filesystem::path>;

class ConsentError : public Error {
 public:
  using Error::Error;
};

struct ConsentFile {
  std::int32_t tool_id = 0;                   // ToolId
  std::int32_t consent_value = 2;             // ConsentValue: 0 no, 1 yes, 2 undecided
  std::int32_t consent_version = 1;           // ConsentVersion
  std::int64_t last_update_time = 0;          // LastUpdateTime, ms since 1970
  std::int32_t user_consent_cached_value = 2; // UserConsentCachedValue: 0, 1, 2 unknown
  std::set<std::int32_t> tools_notified;      // ToolsNotified

  bool operator==(const ConsentFile&) const = default;
};

enum class ConsentFileHealth { Missing, Corrupt, Healthy };
std::string_view health_name(ConsentFileHealth health);

struct ConsentStatus {
  bool machine_opted_in = false;
  bool user_opted_in = false;
  bool opted_in = false;
  bool is_locked = false;
  bool machine_decided = false;
  bool user_decided = false;
  ConsentFileHealth health = ConsentFileHealth::Missing;

  bool operator==(const ConsentStatus&) const = default;
};

// The record's text form and its reader (an object with optional keys, or an
// array of up to six values in key order). The reader throws ConsentError.
std::string serialize_consent_file(const ConsentFile& record);
ConsentFile parse_consent_file(std::string_view text);

// The defaults after a load that found no readable file, or an unparseable one
// (whose presence counts as an earlier opt-in).
ConsentFile missing_defaults();
ConsentFile corrupt_defaults();

// Throws machine_id::MachineIdError when the folder is unknown.
std::filesystem::path consent_file_path(const Base& base);

std::pair<ConsentFile, ConsentFileHealth> load_consent(const Base& base);
// Throws ConsentError with the system's error nested.
void save_consent_file(const Base& base, const ConsentFile& record);
// Records a local choice (0 or 1) for a tool. Throws ConsentError (the
// system's error nested) when the file is there and cannot be read, or cannot
// be written: a record that cannot be read is never saved over. One that does
// not parse is moved aside to "<name>.damaged" first.
void record_consent(std::int32_t tool_id, std::int32_t value, const Base& base);
// The same, with failures only logged.
void save_consent(std::int32_t tool_id, std::int32_t value, const Base& base);

// The questions, each on a fresh load, and as pure functions of a record.
bool is_opted_in(const ConsentFile& record);
bool is_opted_in(const Base& base);
bool consent_needed(const Base& base);
bool consent_prompt_needed(const ConsentFile& record, std::int64_t now_ms);
bool consent_prompt_needed(const Base& base);
ConsentStatus consent_status(const Base& base);
ConsentFileHealth consent_file_state(const Base& base);
// The same for the record in `device_data`, the consent folder held already.
ConsentFileHealth consent_file_state(const platform::Folder& device_data);

// Stores an account-level choice as the cached user consent (a record that
// cannot be read is kept, and the failure logged). With a `pause`,
// a wait for another process's hold on the record's lock gives up once the
// pause allows no more, leaving the record as it was.
void apply_remote_consent(const Base& base, bool granted, const platform::LockPause& pause = {});

// The consent service's address for a device id ($VORN_CONSENT_URL or the
// build's consent host, then "/machine_user_consent?machine_id=" and the id
// percent-encoded).
std::string consent_query_url(std::string_view device_id);

// Reads the service's reply: the boolean member machine_user_consent, or no
// decision. Throws ConsentError with the step's text.
std::optional<bool> read_consent_reply(long status, std::string_view body);

// Asks the consent service, waiting at most `limit` (else the service's own
// 5 s) for its answer; throws ConsentError.
std::optional<bool> fetch_remote_consent(std::string_view device_id,
                                         std::optional<std::chrono::milliseconds> limit = {});

// What a run lets the consent service cost it: `left` says how long it may
// still wait (nothing: no limit of the run's own), and `spend` is told how
// long the request took. Empty functions: no limit.
struct RequestAllowance {
  std::function<std::optional<std::chrono::milliseconds>()> left;
  std::function<void(std::chrono::nanoseconds)> spend;
};

// Fetches the answer for this machine's device id and applies it; never fails.
// Its waits for other processes' locks (the device id's, the record's) give
// up as `pause` says (see apply_remote_consent), and the request waits only
// for what `allowance` has left.
void refresh_remote_consent(const Base& base, const platform::LockPause& pause = {},
                            const RequestAllowance& allowance = {});

// Milliseconds since 1970 now.
std::int64_t now_millis();

}  // namespace vorn::machine_consent
