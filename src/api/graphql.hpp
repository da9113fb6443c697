// The maker's GraphQL services: the reply envelope ({data, errors}), the
// persisted-query table, the typed records of the profile-token mutation and
// the two ways a reply is read: typed (the whole reply into records, every
// data member required) and generic (a JSON value, whose errors count only
// when there is no data).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/token.hpp"
#include "util/error.hpp"

namespace vorn::api {

// A reply that cannot be read; what() is the reader's text, which names the
// record it expected ("struct ProfileToken").
class GraphQLReadError : public Error {
 public:
  using Error::Error;
};

struct GraphQLError {
  std::string message;
};

template <typename Data>
struct GraphQLResponse {
  std::optional<Data> data;                          // missing or null: absent
  std::optional<std::vector<GraphQLError>> errors;  // missing or null: absent
};

struct ProfileToken {
  Token access_token;
  std::string profile_id;
};

struct ProfileTokenResult {
  std::vector<ProfileToken> profile_tokens;
};

struct ProfileTokenData {
  ProfileTokenResult qmv_create_profile_token;
};

// The document id of a persisted operation (exact name), or nullopt.
std::optional<std::string_view> graphql_doc_id(std::string_view operation);

// The profile-token mutation, sent as its document text.
inline constexpr std::string_view kProfileTokenMutation =
    "mutation QDXNuxCreateProfileTokenMutation($input: QMVCreateProfileTokenData!) { "
    "qmv_create_profile_token(data: $input) { profile_tokens { profile_id, access_token } } }";

// {"input":{"app_id":…,"client_mutation_id":"","profile_type":"vr"}}, compact.
std::string profile_token_variables(std::string_view app_id);

// Typed reading of the mutation's reply. Throws GraphQLReadError, and
// TokenRefused for a profile token of other bytes.
GraphQLResponse<ProfileTokenData> read_profile_token_response(std::string_view body);

// The failure of a typed reply: "GraphQL error: " and the first error's
// message when there is one; data is then not looked at.
template <typename Data>
std::optional<std::string> typed_graphql_failure(const GraphQLResponse<Data>& reply) {
  if (reply.errors && !reply.errors->empty()) {
    return "GraphQL error: " + reply.errors->front().message;
  }
  return std::nullopt;
}

// Generic reading: the body as a JSON value. Throws GraphQLReadError.
nlohmann::ordered_json read_graphql_json(std::string_view body);

// The string `message` members of the `errors` list, in order; nothing when
// `errors` is not a non-empty list.
std::vector<std::string> graphql_error_messages(const nlohmann::ordered_json& reply);

// The generic rule: "GraphQL errors: " and the messages joined by "; " when
// `errors` is a non-empty list and `data` is missing or null; else nullopt
// (errors next to data are ignored).
std::optional<std::string> generic_graphql_failure(const nlohmann::ordered_json& reply);

}  // namespace vorn::api
