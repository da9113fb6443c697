/*
 * Turns GraphQL reply bodies into typed records or a plain JSON value, and builds the variables
 * text of one mutation. On the typed path read_typed parses the body, opens the envelope and hands
 * `data` to a record reader, which takes members through small checking helpers that throw at the
 * first wrong value. The generic path stops at the parsed JSON; a caller can pass that value to
 * generic_graphql_failure to learn whether it counts as failed. The one thing calls share is a
 * constant table of document ids.
 */
#include "api/graphql.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vorn::api {

using Json = nlohmann::ordered_json;

namespace {

struct PersistedQuery {
  std::string_view name;
  std::string_view doc_id;
};

constexpr PersistedQuery kPersistedQueries[] = {
    {"VornViewerProfile", "18255115163937481268010734183"},
    {"VornViewerAccountType", "27104619388305127740361592846"},
    {"VornCreateProfileToken", "30818276145590243167492073315"},
    {"VornFetchCoreApplication", "241937620548819373064527710926"},
    {"VornCoreApplicationsForUser", "19733482065410928356120487745"},
};

// Being noreturn, it lets the helpers below use the value after their check as if its type were
// proved.
[[noreturn]] void wrong_type(const Json& found, std::string_view expected) {
  throw GraphQLReadError(
      fmt::format("invalid type: {}, expected {}", util::describe_json_value(found), expected));
}

// A record arrives as a JSON object; the array-of-members form is not taken.
const Json& record(const Json& value, std::string_view name) {
  if (!value.is_object()) wrong_type(value, fmt::format("struct {}", name));
  return value;
}

// Returns a reference into `object`, which must outlive it. A null value counts as present here;
// the type check made on the result then refuses it.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw GraphQLReadError(fmt::format("missing field `{}`", key));
  return *it;
}

std::string text(const Json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get<std::string>();
}

const Json& list(const Json& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  return value;
}

GraphQLError read_error(const Json& value) {
  const Json& o = record(value, "GraphQLError");
  return GraphQLError{text(required(o, "message"))};
}

ProfileToken read_profile_token(const Json& value) {
  const Json& o = record(value, "ProfileToken");
  ProfileToken t;
  // A token of other bytes is refused as it enters, not read as a reply of
  // another shape: the caller tells the two apart.
  t.access_token = Token::checked(text(required(o, "access_token")), "in the profile-token answer");
  t.profile_id = text(required(o, "profile_id"));
  return t;
}

ProfileTokenData read_profile_token_data(const Json& value) {
  const Json& data = record(value, "ProfileTokenData");
  const Json& result = record(required(data, "qmv_create_profile_token"), "ProfileTokenResult");
  ProfileTokenData out;
  // One malformed token fails the whole reply; no partial list is returned.
  for (const Json& item : list(required(result, "profile_tokens"))) {
    out.qmv_create_profile_token.profile_tokens.push_back(read_profile_token(item));
  }
  return out;
}

template <typename Data, typename ReadData>
GraphQLResponse<Data> read_typed(std::string_view body, ReadData read_data) {
  Json root;
  try {
    root = util::parse_json_strict(body);
  } catch (const util::JsonError& e) {
    // Rethrown so that callers meet the same exception type for bad JSON and for a bad record.
    throw GraphQLReadError(e.what());
  }
  const Json& o = record(root, "GraphQLResponse");
  GraphQLResponse<Data> reply;
  // A null `data` next to errors leaves the optional empty instead of failing as a record of the
  // wrong type.
  if (auto it = o.find("data"); it != o.end() && !it->is_null()) reply.data = read_data(*it);
  if (auto it = o.find("errors"); it != o.end() && !it->is_null()) {
    std::vector<GraphQLError> errors;
    for (const Json& e : list(*it)) errors.push_back(read_error(e));
    // An empty list still sets `errors`, which is why typed_graphql_failure tests for emptiness as
    // well.
    reply.errors = std::move(errors);
  }
  return reply;
}

}  // namespace

std::optional<std::string_view> graphql_doc_id(std::string_view operation) {
  for (const auto& q : kPersistedQueries) {
    if (q.name == operation) return q.doc_id;
  }
  return std::nullopt;
}

std::string profile_token_variables(std::string_view app_id) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the text.
  Json input = Json::object();
  input["app_id"] = std::string(app_id);
  input["client_mutation_id"] = "";
  input["profile_type"] = "vr";
  Json variables = Json::object();
  variables["input"] = std::move(input);
  return util::json_text(variables);
}

GraphQLResponse<ProfileTokenData> read_profile_token_response(std::string_view body) {
  return read_typed<ProfileTokenData>(body, read_profile_token_data);
}

Json read_graphql_json(std::string_view body) {
  try {
    return util::parse_json_strict(body);
  } catch (const util::JsonError& e) {
    throw GraphQLReadError(e.what());
  }
}

std::vector<std::string> graphql_error_messages(const Json& reply) {
  std::vector<std::string> messages;
  if (!reply.is_object()) return messages;
  auto errors = reply.find("errors");
  if (errors == reply.end() || !errors->is_array()) return messages;
  for (const Json& e : *errors) {
    // Entries of another shape are skipped, not refused, so there can be fewer messages than
    // errors.
    if (!e.is_object()) continue;
    auto m = e.find("message");
    if (m != e.end() && m->is_string()) messages.push_back(m->get<std::string>());
  }
  return messages;
}

std::optional<std::string> generic_graphql_failure(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto errors = reply.find("errors");
  if (errors == reply.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  auto data = reply.find("data");
  if (data != reply.end() && !data->is_null()) return std::nullopt;
  // Two errors with the messages a and b give "GraphQL errors: a; b". When no entry has a string
  // message, nothing follows the prefix, but the reply still counts as failed.
  return fmt::format("GraphQL errors: {}", fmt::join(graphql_error_messages(reply), "; "));
}

}  // namespace vorn::api
