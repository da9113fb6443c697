/*
 * Loads, judges and rewrites the consent record that several tools share, and refreshes its cached
 * account answer from a web service. The questions read without a lock through load_with, which
 * turns a failed read into default values plus a health state. record_consent and
 * apply_remote_consent instead take the lock, read the record again under it, change a few fields
 * and replace the file; that order keeps the changes of concurrent runs. refresh_remote_consent
 * gets the device id, asks the service within the run's time allowance, and passes only a definite
 * yes or no on to apply_remote_consent.
 */
#include "machine_consent/consent.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "machine_id/machine_id.hpp"
#include "platform/folder.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "telemetry_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace vorn::machine_consent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kMachineConsentLog = "machine_consent";
constexpr std::string_view kConsentFileName = "tools_consent.txt";
// Does not fit in 32 bits, so the age arithmetic has to stay in 64-bit integers.
constexpr std::int64_t kPromptAgeMs = 31'536'000'000;  // 365 days
// A new record is not writable by others: the other tools only read it.
constexpr mode_t kNewFileMode = 0644;

// The position in this table is the field number that read_field switches on, and also the element
// position in the array form of the record. Reordering it without changing read_field would put
// values into the wrong fields.
constexpr const char* kKeys[] = {"ToolId",        "ConsentValue",           "ConsentVersion",
                                 "LastUpdateTime", "UserConsentCachedValue", "ToolsNotified"};

// Accepts only JSON integers that fit T: for a 32-bit field 3000000000 throws as out of range,
// while 1.0, "1" and null throw as the wrong type. Nothing is rounded or clamped, so a bad number
// makes the record corrupt instead of changing its meaning.
template <typename T>
T read_int(const ordered_json& v, std::string_view key) {
  const char* type = std::is_same_v<T, std::int64_t> ? "i64" : "i32";
  if (v.is_number_integer()) {
    // The JSON library keeps unsigned and signed integers apart, so each is compared in its own
    // type. Reading 9223372036854775808 as signed first would wrap it to a negative number that
    // passes the range check.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else {
      auto i = v.get<std::int64_t>();
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    }
    throw ConsentError(
        fmt::format("invalid value: integer `{}` out of range, expected {} for "
                    "field `{}` of struct ConsentFile",
                    util::json_text(v), type, key));
  }
  throw ConsentError(fmt::format("invalid type: {}, expected {} for field `{}` of struct "
                                 "ConsentFile",
                                 v.type_name(), type, key));
}

// The index must be a position in kKeys; the last one, the tool list, falls to the default case. A
// key that is present with a null value throws, unlike an absent key, which leaves the field's
// default in place.
void read_field(ConsentFile& r, std::size_t index, const ordered_json& v) {
  const char* key = kKeys[index];
  switch (index) {
    case 0:
      r.tool_id = read_int<std::int32_t>(v, key);
      break;
    case 1:
      r.consent_value = read_int<std::int32_t>(v, key);
      break;
    case 2:
      r.consent_version = read_int<std::int32_t>(v, key);
      break;
    case 3:
      r.last_update_time = read_int<std::int64_t>(v, key);
      break;
    case 4:
      r.user_consent_cached_value = read_int<std::int32_t>(v, key);
      break;
    default:
      if (!v.is_array())
        throw ConsentError(fmt::format("invalid type: {}, expected a sequence for field "
                                       "`ToolsNotified` of struct ConsentFile",
                                       v.type_name()));
      // The set drops duplicates and sorts: [5, 3, 5] is kept as 3 and 5. One element that is not
      // a 32-bit integer fails the whole record.
      for (const auto& id : v) r.tools_notified.insert(read_int<std::int32_t>(id, key));
  }
}

// Trailing slashes are dropped because consent_query_url appends a path that begins with one. A
// value made only of slashes ends up empty, which refresh_remote_consent takes as no service being
// configured.
std::string consent_base_url() {
  std::string base = platform::env_text("VORN_CONSENT_URL").value_or(kConsentBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string_view health_name(ConsentFileHealth health) {
  switch (health) {
    case ConsentFileHealth::Missing:
      return "Missing";
    case ConsentFileHealth::Corrupt:
      return "Corrupt";
    case ConsentFileHealth::Healthy:
      return "Healthy";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator is left out.
  return "";
}

std::string serialize_consent_file(const ConsentFile& r) {
  ordered_json j;
  j["ToolId"] = r.tool_id;
  j["ConsentValue"] = r.consent_value;
  j["ConsentVersion"] = r.consent_version;
  j["LastUpdateTime"] = r.last_update_time;
  j["UserConsentCachedValue"] = r.user_consent_cached_value;
  // Created as an array before the loop, so that a record with no notified tools still has an
  // empty list here, which read_field accepts; a null would be refused.
  j["ToolsNotified"] = ordered_json::array();
  for (auto id : r.tools_notified) j["ToolsNotified"].push_back(id);
  return util::json_text(j, 2);
}

// Fields that the text does not give keep the defaults of ConsentFile, so an empty object is a
// healthy, undecided record. In the array form values go by position: [7, 1] sets the tool id to 7
// and the consent value to 1 and leaves the other four alone. Unknown keys are skipped.
ConsentFile parse_consent_file(std::string_view text) {
  ordered_json doc;
  try {
    doc = util::parse_json_strict(text);
  } catch (const util::JsonError& e) {
    throw ConsentError(e.what());
  }
  ConsentFile r;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (key == kKeys[i]) read_field(r, i, value);
    }
  } else if (doc.is_array()) {
    // Checked before any element is read, as the loop below uses the element's position as an
    // index into kKeys.
    if (doc.size() > std::size(kKeys))
      throw ConsentError(fmt::format("invalid length {}, expected struct ConsentFile with 6 elements",
                                     doc.size()));
    for (std::size_t i = 0; i < doc.size(); ++i) read_field(r, i, doc[i]);
  } else {
    throw ConsentError(fmt::format("invalid type: {}, expected struct ConsentFile", doc.type_name()));
  }
  return r;
}

// Both choices stay at 2, undecided, so this record is not opted in and asks for a prompt.
ConsentFile missing_defaults() {
  return ConsentFile{};
}

// With the cached user value at 1, is_opted_in is true at its first test and no prompt is due. The
// version keeps its default of 1, so consent_status also reports the machine's choice as a yes.
ConsentFile corrupt_defaults() {
  ConsentFile r;
  r.consent_value = 1;
  r.user_consent_cached_value = 1;
  return r;
}

fs::path consent_file_path(const Base& base) {
  return machine_id::device_data_dir_for(base) / kConsentFileName;
}

namespace {

// Shared by the plain loads and by load_for_change, so both judge the same text alike. It only
// reports the corruption; moving the file aside is left to load_for_change, which holds the lock.
std::pair<ConsentFile, ConsentFileHealth> parse_loaded(const fs::path& path,
                                                       const std::string& text) {
  try {
    return {parse_consent_file(text), ConsentFileHealth::Healthy};
  } catch (const std::exception& e) {
    log::warn(kMachineConsentLog,
              "Corrupt consent file with file present \u2014 assuming opt-in based on file "
              "existence; please repair tools_consent.txt path={} error={}",
              path.string(), e.what());
    return {corrupt_defaults(), ConsentFileHealth::Corrupt};
  }
}

}  // namespace

namespace {

// The record read with `read`, from `path` (as messages name it).
template <typename Read>
std::pair<ConsentFile, ConsentFileHealth> load_with(const Read& read) {
  fs::path path;
  std::optional<std::string> text;
  try {
    // The reader fills in path before it reads, so that parse_loaded can name the file in its
    // warning.
    text = read(path);
  } catch (const platform::Refusal& e) {
    // A record another user could have written, or reached through their
    // folder or link, answers for nobody here.
    log::warn(kMachineConsentLog, "{}", e.what());
    // Reported as Missing and not as Corrupt, because the corrupt defaults would count as an
    // opt-in.
    return {missing_defaults(), ConsentFileHealth::Missing};
  } catch (const std::exception&) {
    // Other failures, such as an unknown folder, also end here, without a log line. Missing
    // therefore means that no record could be read, not that the file is surely absent.
    return {missing_defaults(), ConsentFileHealth::Missing};
  }
  if (!text) return {missing_defaults(), ConsentFileHealth::Missing};
  return parse_loaded(path, *text);
}

}  // namespace

std::pair<ConsentFile, ConsentFileHealth> load_consent(const Base& base) {
  return load_with([&](fs::path& path) {
    path = consent_file_path(base);
    return platform::read_obeyed_file(path, platform::kSmallFileLimit);
  });
}

namespace {

// The consent folder, made when missing; throws ConsentError.
platform::Folder consent_dir(const Base& base) {
  const fs::path dir = consent_file_path(base).parent_path();
  try {
    return platform::Folder::open_or_make(dir, machine_id::kPrivateDirMode);
  } catch (const std::exception&) {
    std::throw_with_nested(ConsentError(fmt::format("failed to create directory: {}", dir.string())));
  }
}

// Held by a vorn run from reading the record to replacing it, so that runs
// changing it at the same time keep each other's changes. The record is
// written through links, so the lock is that of the file they end at.
platform::FileChangeLock lock_consent_file(const Base& base,
                                           const platform::LockPause& pause = {}) {
  (void)consent_dir(base);
  const fs::path path = consent_file_path(base);
  try {
    // A refresh passes a pause so that its wait can give up; record_consent passes none and gets
    // the lock's own way of waiting.
    if (pause) return platform::FileChangeLock(path, pause);
    return platform::FileChangeLock(path);
  } catch (const std::exception&) {
    // The cause stays nested under the new message, since apply_remote_consent has to tell a lock
    // held elsewhere from a real failure.
    std::throw_with_nested(ConsentError(fmt::format("failed to lock consent file: {}", path.string())));
  }
}

// The record a change starts from, read under the record's lock. Only a
// missing file starts from the defaults: one that is there and cannot be read
// (another user's, one made private, one past the size limit) may hold other
// tools' choices and is never saved over, so the change fails. One that does
// not parse starts from the corrupt defaults, and is first set aside for the
// user to look at (the file its links end at, so the links lead to the new
// record, made with the mode the corrupt one had). Throws ConsentError.
struct LoadedForChange {
  ConsentFile record;
  mode_t new_mode = kNewFileMode;
};
LoadedForChange load_for_change(const Base& base) {
  const fs::path path = consent_file_path(base);
  std::optional<std::string> text;
  try {
    text = platform::read_obeyed_file(path, platform::kSmallFileLimit);
  } catch (const platform::FsError& e) {
    // Part of the path is not a folder, so no record can exist there and nothing would be
    // overwritten. Other read errors make the change fail.
    if (e.code() == std::errc::not_a_directory) return {missing_defaults()};
    std::throw_with_nested(
        ConsentError(fmt::format("failed to read consent file: {}", path.string())));
  }
  if (!text) return {missing_defaults()};
  LoadedForChange loaded;
  ConsentFileHealth health;
  std::tie(loaded.record, health) = parse_loaded(path, *text);
  if (health == ConsentFileHealth::Corrupt) {
    fs::path aside;
    // A failure here has to stop the change: going on would write the new record over the corrupt
    // file that the user is meant to look at.
    try {
      const platform::Place place =
          platform::locate(path, platform::FinalLink::Follow, "failed to open file");
      // Taken before the move, while the name still leads to the corrupt file. The mask keeps only
      // the permission bits: 0100640 becomes 0640.
      if (const auto st = place.folder.entry(place.name)) loaded.new_mode = st->st_mode & 0777;
      aside = platform::move_to_damaged_name(place);
    } catch (const std::exception&) {
      std::throw_with_nested(ConsentError(
          fmt::format("failed to set the corrupt consent file aside: {}", path.string())));
    }
    log::warn(kMachineConsentLog, "Moved the corrupt consent file aside path={} moved_to={}",
              path.string(), aside.string());
  }
  return loaded;
}

void write_consent_file(const Base& base, const ConsentFile& record, mode_t new_mode) {
  const fs::path path = consent_file_path(base);
  // Mended only now, after the record was read as the folder stood: one
  // another user wrote while others could write there stays refused.
  machine_id::make_private(consent_dir(base), machine_id::kPrivateDirMode);
  const std::string text = serialize_consent_file(record);
  try {
    // The other tools read this file at any moment: it is replaced whole.
    platform::replace_shared_file(path, text, new_mode);
  } catch (const std::exception&) {
    std::throw_with_nested(
        ConsentError(fmt::format("failed to write consent file: {}", path.string())));
  }
}

}  // namespace

// Writes the record exactly as given, taking no lock and reading nothing first, so it replaces
// whatever other runs have stored. A change to an existing record goes through record_consent or
// apply_remote_consent.
void save_consent_file(const Base& base, const ConsentFile& record) {
  write_consent_file(base, record, kNewFileMode);
}

// Sets the machine's choice and leaves the cached user value alone, so a cached 0 still means not
// opted in. On a missing file, tool 7 with value 1 gives tool id 7, value 1, version 1, the
// current time, 7 in the notified list and a cached value of 2, which is_opted_in takes as a yes.
void record_consent(std::int32_t tool_id, std::int32_t value, const Base& base) {
  // Has to stay a named variable that lives to the end of the function, so that the lock covers
  // both the read and the write.
  auto lock = lock_consent_file(base);
  auto [record, new_mode] = load_for_change(base);
  record.tools_notified.insert(tool_id);
  record.tool_id = tool_id;
  record.consent_value = value;
  record.consent_version = 1;
  record.last_update_time = now_millis();
  write_consent_file(base, record, new_mode);
}

void save_consent(std::int32_t tool_id, std::int32_t value, const Base& base) {
  try {
    record_consent(tool_id, value, base);
  } catch (const std::exception& e) {
    // The caller gets no sign that the choice was not stored; the log line, with the nested
    // causes, is the only trace.
    log::error(kMachineConsentLog, "Failed to save consent error={}", error_chain_text(e));
  }
}

// The cached user value outranks the machine's choice: 1 is a yes and 0 a no, whatever the other
// fields say. Only at 2 does the machine's choice count, and then it needs a version above 0:
// value 1 with version 1 is a yes, with version 0 a no.
bool is_opted_in(const ConsentFile& r) {
  if (r.user_consent_cached_value == 1) return true;
  return r.user_consent_cached_value == 2 && r.consent_version > 0 && r.consent_value == 1;
}

bool is_opted_in(const Base& base) {
  return is_opted_in(load_consent(base).first);
}

// Looks at the cached user value alone, so it stays true after a local choice was recorded, when
// consent_prompt_needed may already be false.
bool consent_needed(const Base& base) {
  return load_consent(base).first.user_consent_cached_value == 2;
}

// A known user answer rules out the prompt. Otherwise an undecided record prompts at any age, and
// a decided one prompts again once its choice is 365 days old.
bool consent_prompt_needed(const ConsentFile& r, std::int64_t now_ms) {
  if (r.user_consent_cached_value != 2) return false;
  if (r.consent_version <= 0 || r.consent_value == 2) return true;
  // A decided record without a usable time stamp has no known age, so it is not asked about again.
  if (r.last_update_time <= 0) return false;
  // Saturating: a time stamp far in the past must not wrap.
  if (r.last_update_time < now_ms - kPromptAgeMs) return true;
  // The age is at most 365 days here, so this is true only at exactly 31,536,000,000 ms. A stamp
  // in the future gives a negative age and no prompt.
  return now_ms - r.last_update_time >= kPromptAgeMs;
}

bool consent_prompt_needed(const Base& base) {
  return consent_prompt_needed(load_consent(base).first, now_millis());
}

// Every field comes from one load, so they agree with each other even when another run replaces
// the file meanwhile. With a cached value of 0 and a machine choice of 1 at version 1,
// machine_opted_in is true, while opted_in is false and is_locked is true: a local choice cannot
// change the outcome.
ConsentStatus consent_status(const Base& base) {
  auto [r, health] = load_consent(base);
  ConsentStatus s;
  s.machine_decided = r.consent_version >= 1 && r.consent_value != 2;
  s.machine_opted_in = s.machine_decided && r.consent_value == 1;
  s.user_opted_in = r.user_consent_cached_value == 1;
  s.opted_in = is_opted_in(r);
  s.is_locked = r.user_consent_cached_value != 2;
  s.user_decided = s.is_locked;
  s.health = health;
  return s;
}

ConsentFileHealth consent_file_state(const Base& base) {
  return load_consent(base).second;
}

// Starts from the folder handed in and resolves only the file name, following links, where the
// other overload works out the whole path from the base.
ConsentFileHealth consent_file_state(const platform::Folder& device_data) {
  return load_with([&](fs::path& path) {
           const platform::Place place = platform::locate_at(
               device_data, kConsentFileName, platform::FinalLink::Follow, "failed to open file");
           path = place.shown();
           return platform::read_obeyed_file(place, platform::kSmallFileLimit);
         })
      .second;
}

void apply_remote_consent(const Base& base, bool granted, const platform::LockPause& pause) {
  const std::int32_t value = granted ? 1 : 0;
  // Spares the lock and the write in the usual case that the answer is already stored. A missing
  // record loads as 2, which never equals 0 or 1, so it goes on to be written.
  if (load_consent(base).first.user_consent_cached_value == value) return;
  try {
    auto lock = lock_consent_file(base, pause);
    auto [record, new_mode] = load_for_change(base);
    // Asked again under the lock, because another run may have stored the same answer since the
    // first look.
    if (record.user_consent_cached_value == value) return;
    // The list is emptied only when the first known answer replaces unknown; a later switch
    // between 0 and 1 keeps it.
    if (record.user_consent_cached_value == 2) record.tools_notified.clear();
    record.user_consent_cached_value = value;
    write_consent_file(base, record, new_mode);
  } catch (const std::exception& e) {
    // Another run changing the record: the answer is applied by a later run.
    if (platform::is_locked_elsewhere(e)) {
      log::debug(kMachineConsentLog,
                 "Remote consent not saved: the consent file is held by another process");
    } else {
      log::error(kMachineConsentLog, "Failed to save remote consent to local file error={}",
                 error_chain_text(e));
    }
    return;
  }
  log::info(kMachineConsentLog, "Updated cached user consent from remote consent={}", granted);
}

std::string consent_query_url(std::string_view device_id) {
  return consent_base_url() + "/machine_user_consent?machine_id=" + util::percent_encode(device_id);
}

// An empty result differs from false: false is a refusal that gets stored, while empty leaves the
// record as it is. A missing or null member gives empty, and so does a reply that is not an
// object; a string such as "yes" does too, with a warning. A status outside 200 to 299 or a body
// that is not JSON throws.
std::optional<bool> read_consent_reply(long status, std::string_view body) {
  if (status < 200 || status > 299)
    throw ConsentError(
        fmt::format("consent fetch failed with status {}", api::status_text(status)));
  ordered_json doc;
  try {
    doc = util::parse_json_strict(body);
  } catch (const std::exception&) {
    std::throw_with_nested(ConsentError("failed to parse consent response JSON"));
  }
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("machine_user_consent");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  log::warn(kMachineConsentLog, "Unexpected machine_user_consent value other={}",
            util::json_text(*it));
  return std::nullopt;
}

std::optional<bool> fetch_remote_consent(std::string_view device_id,
                                         std::optional<std::chrono::milliseconds> limit) {
  const std::string url = consent_query_url(device_id);
  log::debug(kMachineConsentLog, "Fetching remote user consent url={}", url);
  constexpr std::chrono::seconds kServiceWait{5};
  // Optional so that the client can be built inside the try block, with its own error text, and
  // still be used after it.
  std::optional<api::HttpClient> client;
  try {
    api::HttpClientConfig config;
    config.timeout_secs = kServiceWait.count();
    client = api::build_http_client(config);
  } catch (const std::exception&) {
    std::throw_with_nested(ConsentError("failed to build HTTP client for consent fetch"));
  }
  api::HttpResponse response;
  try {
    api::HttpRequest request;
    request.url = url;
    // Caps the reply at 1,048,576 bytes.
    request.max_body = std::size_t{1} << 20;
    // The limit can only shorten the wait: 300 ms replaces the 5 seconds, while 8 seconds leaves
    // them in force.
    if (limit && *limit < kServiceWait) request.timeout = *limit;
    response = client->send(std::move(request));
  } catch (const std::exception&) {
    std::throw_with_nested(ConsentError("failed to send consent fetch request"));
  }
  return read_consent_reply(response.status, response.body);
}


void refresh_remote_consent(const Base& base, const platform::LockPause& pause,
                            const RequestAllowance& allowance) {
  std::string device_id;
  try {
    device_id = machine_id::get_or_create_device_id(base, pause);
  } catch (const std::exception& e) {
    if (platform::is_locked_elsewhere(e)) {
      log::debug(kMachineConsentLog,
                 "Consent fetch skipped: the device id is held by another process");
    } else {
      log::warn(kMachineConsentLog, "Failed to get machine ID for consent fetch error={}",
                error_chain_text(e));
    }
    return;
  }
  // A build without a consent service (and VORN_CONSENT_URL set to nothing)
  // asks nobody rather than spending every start on a request that cannot work.
  if (consent_base_url().empty()) {
    log::debug(kMachineConsentLog,
               "Remote consent fetch skipped: no consent service is configured");
    return;
  }
  // There is no asynchronous runtime to keep free: the fetch runs here, for
  // no longer than the run's telemetry may still wait, whatever the service does.
  std::optional<std::chrono::milliseconds> limit;
  // Stays empty when the run set no function, or when the function itself names no limit; the
  // request then waits up to its own 5 seconds.
  if (allowance.left) limit = allowance.left();
  // Zero or less ends the refresh before a request is made, so nothing is charged to the allowance
  // either.
  if (limit && *limit <= std::chrono::milliseconds::zero()) {
    log::debug(kMachineConsentLog,
               "Remote consent fetch skipped: the run's telemetry time is spent");
    return;
  }
  std::optional<bool> answer;
  // A steady clock, so that setting the system time during the request cannot distort the time
  // charged.
  const auto started = std::chrono::steady_clock::now();
  try {
    answer = fetch_remote_consent(device_id, limit);
  } catch (const std::exception& e) {
    // A failed request is charged as well, since one that timed out has used up the run's time
    // just the same.
    if (allowance.spend) allowance.spend(std::chrono::steady_clock::now() - started);
    log::debug(kMachineConsentLog, "Remote consent fetch failed (non-fatal) error={}",
               error_chain_text(e));
    return;
  }
  if (allowance.spend) allowance.spend(std::chrono::steady_clock::now() - started);
  // No decision must not be stored as a no, so the cached answer stays as it was.
  if (!answer) {
    log::debug(kMachineConsentLog, "Remote consent fetch returned no decision");
    return;
  }
  apply_remote_consent(base, *answer, pause);
}

// Uses the system clock because the stamp is stored and compared by later runs, which a steady
// clock would not allow. That clock can be set back, so a stored stamp may lie in the future.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vorn::machine_consent
