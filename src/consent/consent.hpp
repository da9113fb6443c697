// The program's consent: the notice that explains essential and additional
// data, the prompt that records a local choice, the consent report, and the
// mutation that stores the user's choice in the account.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/token.hpp"
#include "util/error.hpp"

namespace vorn::consent {

class ConsentError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::int32_t kToolId = 10;

extern const std::string_view kConsentTitle;
extern const std::string_view kConsentText;

struct ConsentInfo {
  std::string status;           // "opt_in" or "essential_only"
  std::string machine_consent;  // likewise
  std::string user_consent;     // likewise
  bool is_locked = false;
  bool needs_consent = false;
  bool can_change_settings = true;
  std::string title;
  std::string consent_text;
};

// From the default consent file, read afresh.
ConsentInfo consent_info();
// Pretty JSON, two-space indent, members in the record's order.
std::string consent_info_json(const ConsentInfo& info);

bool needs_consent_prompt();

// Shows the notice, asks "[y/N]" and records the answer for this program
// (true: opt in). Throws ConsentError when the terminal cannot be written or
// read (input that is not UTF-8 included); end of input is an empty answer.
bool prompt_for_consent(std::istream& in, std::ostream& out);

// Whether a typed answer opts in: "y" or "yes", any case, spaces around.
bool answer_is_yes(std::string_view line);

struct ConsentMutationCall {
  std::string url;
  api::Token token;
  std::string variables;
};

// {"input":{"consent_source":"VORN","grant_consent":<opt_in>}}
std::string mutation_variables(bool opt_in);

// Posts the mutation; the parsed reply. Throws ConsentError.
nlohmann::json send_consent_mutation(const ConsentMutationCall& call);

// What the service's reply says of the requested choice: true when it
// confirms it; throws ConsentError otherwise.
bool read_mutation_reply(const nlohmann::json& reply, bool opt_in);

// Stores the choice in the account: true when confirmed (and cached in the
// consent file), false when there is no profile token (nothing was sent).
// Throws ConsentError.
bool set_remote_consent(bool opt_in);

}  // namespace vorn::consent
