/*
 * Pins down how GraphQL replies are read and which error text comes out when they do not fit. Two
 * routes are covered: profile token replies go through a strict typed reader and then
 * typed_graphql_failure, while the generic route parses any JSON and judges it with
 * generic_graphql_failure. The record tests start from already parsed data and check decoders that
 * return a value or an error holding a path and, for a wrong type, the type expected there.
 */
#include "api/graphql.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/graphql_records.hpp"

namespace {

using vorn::api::GraphQLReadError;
using vorn::api::ResponseDecodeError;
using Json = nlohmann::ordered_json;

TEST(GraphQL, PersistedQueriesAndMutationText) {
  EXPECT_EQ(vorn::api::graphql_doc_id("VornViewerProfile"), "18255115163937481268010734183");
  EXPECT_EQ(vorn::api::graphql_doc_id("VornFetchCoreApplication")->size(), 30u);
  for (const char* name : {"VornViewerAccountType", "VornCreateProfileToken",
                           "VornCoreApplicationsForUser"}) {
    EXPECT_EQ(vorn::api::graphql_doc_id(name)->size(), 29u) << name;
  }
  // Lookup is by exact name: a difference in case alone finds nothing.
  EXPECT_EQ(vorn::api::graphql_doc_id("vornviewerprofile"), std::nullopt);
  EXPECT_EQ(vorn::api::graphql_doc_id("Other"), std::nullopt);
  // The length stands in for the full text, so an edit that adds or drops a character fails here.
  EXPECT_EQ(vorn::api::kProfileTokenMutation.size(), 168u);
  EXPECT_EQ(vorn::api::profile_token_variables("123456789012345"),
            R"({"input":{"app_id":"123456789012345","client_mutation_id":"","profile_type":"vr"}})");
}

TEST(GraphQL, TypedReading) {
  struct Case {
    const char* body;
    const char* failure;   // typed_graphql_failure, "" for none
    int tokens;            // -1: no data
    const char* read_error;  // nullptr when the body reads
  };
  // Reading is strict about shape but lenient about extras: unknown fields such as x and path are
  // skipped, while a missing field, a wrong type, a repeated data key or text after the closing
  // brace throws. A reply may carry errors and data together; the failure then quotes just the
  // first message. For rows that throw, failure and tokens are not looked at.
  const Case cases[] = {
      {R"({"data":{"qmv_create_profile_token":{"profile_tokens":[
          {"access_token":"A1","profile_id":"P1","x":1},{"access_token":"A2","profile_id":"P2"}]}}})",
       "", 2, nullptr},
      {R"({"data":null,"errors":null})", "", -1, nullptr},
      {"{}", "", -1, nullptr},
      {R"({"errors":[]})", "", -1, nullptr},
      {R"({"data":{"qmv_create_profile_token":{"profile_tokens":[]}}})", "", 0, nullptr},
      {R"({"errors":[{"message":"first","path":["x"]},{"message":"second"}],
          "data":{"qmv_create_profile_token":{"profile_tokens":[]}}})",
       "GraphQL error: first", 0, nullptr},
      {R"({"errors":[{"locations":[]}]})", "", 0, "missing field `message`"},
      {R"({"data":{"qmv_create_profile_token":null}})", "", 0,
       "invalid type: null, expected struct ProfileTokenResult"},
      {R"({"data":{}})", "", 0, "missing field `qmv_create_profile_token`"},
      {R"({"data":{"qmv_create_profile_token":{"profile_tokens":[{"access_token":"A"}]}}})", "",
       0, "missing field `profile_id`"},
      {R"({"data":{"qmv_create_profile_token":{"profile_tokens":[{"access_token":5,"profile_id":"P"}]}}})",
       "", 0, "invalid type: integer `5`, expected a string"},
      {R"({"data":{"qmv_create_profile_token":{"profile_tokens":null}}})", "", 0,
       "invalid type: null, expected a sequence"},
      {R"({"data":["x"]})", "", 0, "invalid type: sequence, expected struct ProfileTokenData"},
      {R"([null,null])", "", 0, "invalid type: sequence, expected struct GraphQLResponse"},
      {R"({"data":null,"data":null})", "", 0, "duplicate field `data`"},
      {R"({"data":null} {"data":null})", "", 0, ""},
  };
  for (const auto& c : cases) {
    try {
      auto reply = vorn::api::read_profile_token_response(c.body);
      // Reached only when the body was read, so a row that names a read error fails here for not
      // throwing.
      ASSERT_EQ(c.read_error, nullptr) << c.body;
      EXPECT_EQ(vorn::api::typed_graphql_failure(reply).value_or(""), c.failure) << c.body;
      if (c.tokens < 0) {
        EXPECT_FALSE(reply.data) << c.body;
      } else if (reply.data) {
        const auto& tokens = reply.data->qmv_create_profile_token.profile_tokens;
        ASSERT_EQ(static_cast<int>(tokens.size()), c.tokens) << c.body;
        if (!tokens.empty()) {
          // Tied to the one row that has tokens; a new row with tokens needs at least two, the
          // first holding A1 and the second P2.
          EXPECT_EQ(tokens[0].access_token, "A1");
          EXPECT_EQ(tokens[1].profile_id, "P2");
        }
      }
    } catch (const GraphQLReadError& e) {
      ASSERT_NE(c.read_error, nullptr) << c.body << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.read_error), std::string::npos)
          << c.body << ": " << e.what();
    }
  }
}

TEST(GraphQL, GenericErrorRule) {
  struct Case {
    const char* body;
    std::optional<std::string> failure;
  };
  // A failure needs a non-empty errors array and data that is null or absent; an object whose
  // viewer is null already counts as data and silences the errors. Messages that are not strings
  // are passed over and the others joined, so A, 5 and B give "A; B".
  const Case cases[] = {
      {R"({"errors":[{"message":"a"},{"message":"b"}]})", "GraphQL errors: a; b"},
      {R"({"errors":[{"message":"a"}],"data":null})", "GraphQL errors: a"},
      {R"({"errors":[{"message":"A"},{"message":5},{"x":1},"s",{"message":"B"}]})",
       "GraphQL errors: A; B"},
      {R"({"errors":[{"code":1}]})", "GraphQL errors: "},
      {R"({"errors":[{"message":"a"}],"data":{"viewer":null}})", std::nullopt},
      {R"({"errors":[],"data":null})", std::nullopt},
      {R"({"errors":{"message":"a"}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::api::generic_graphql_failure(vorn::api::read_graphql_json(c.body)), c.failure)
        << c.body;
  }
  EXPECT_THROW(vorn::api::read_graphql_json("<html>"), GraphQLReadError);
}

// Expected error for a value of the wrong type: the dotted path to it and the name of the type
// wanted there.
ResponseDecodeError unable(std::string path, std::string label) {
  return {ResponseDecodeError::Kind::UnableToDecode, std::move(path), std::move(label)};
}

TEST(GraphQLRecords, ViewerProfile) {
  struct Case {
    const char* data;
    std::optional<ResponseDecodeError> error;
    bool has_account;
  };
  const std::string account = "vorn_viewer_profile.viewer.user.account";
  // A missing viewer and a null user both decode without error. A wrong type is reported at the
  // value that failed: account_email given as a string names the email's own type, while a number
  // inside the email object names Option<String> one step further down.
  const Case cases[] = {
      {"{}", std::nullopt, false},
      {R"({"viewer":{"user":null}})", std::nullopt, false},
      {R"({"viewer":{"user":{"account":{}}}})", std::nullopt, true},
      {R"({"viewer":{"user":{"account":{"id":5}}}})", unable(account + ".id", "Option<String>"),
       false},
      {R"({"viewer":{"user":{"account":{"account_email":"x"}}}})",
       unable(account + ".account_email", "VornViewerProfileViewerUserAccountAccountEmailFragment"),
       false},
      {R"({"viewer":{"user":{"account":{"account_email":{"email_address":1}}}}})",
       unable(account + ".account_email.email_address", "Option<String>"), false},
      {R"({"viewer":[]})",
       unable("vorn_viewer_profile.viewer", "VornViewerProfileViewerResponse"), false},
  };
  for (const auto& c : cases) {
    auto decoded = vorn::api::read_viewer_profile_data(Json::parse(c.data));
    EXPECT_EQ(decoded.error, c.error) << c.data;
    // has_account is compared only when decoding gave a value, so in rows with an error it is just
    // a filler.
    if (decoded.value) {
      const auto& v = decoded.value->viewer;
      EXPECT_EQ(v && v->user && v->user->account, c.has_account) << c.data;
    }
  }
  EXPECT_EQ(unable(account + ".id", "Option<String>").debug_text(),
            "UnableToDecode(\"vorn_viewer_profile.viewer.user.account.id\", \"Option<String>\")");
  // An ExpectedValue error prints its path alone, without a type.
  EXPECT_EQ((ResponseDecodeError{ResponseDecodeError::Kind::ExpectedValue, "a.b", ""}).debug_text(),
            "ExpectedValue(\"a.b\")");

  auto full = vorn::api::read_viewer_profile_data(Json::parse(
      R"({"viewer":{"user":{"account":{"id":"1","full_name":"Ada","account_email":{"email_address":null}}}}})"));
  const auto& a = *full.value->viewer->user->account;
  EXPECT_EQ(a.id, "1");
  EXPECT_EQ(a.full_name, "Ada");
  // A null address leaves the surrounding email object present, so only the inner optional is
  // empty.
  EXPECT_EQ(a.account_email->email_address, std::nullopt);
}

TEST(GraphQLRecords, CoreApplication) {
  const std::string app = "vorn_fetch_core_application.fetch_core_application";
  const std::string edges = app + ".release_channels.edges";
  const std::string pre = "VornFetchCoreApplicationFetchCoreApplication";
  struct Case {
    std::string data;
    std::optional<ResponseDecodeError> error;
  };
  // The edges rows tell four cases apart: a missing list and a null element are ExpectedValue, a
  // null list names the Vec type, and an element of the wrong type names the element's type. Paths
  // carry no index, so a fault in the third edge reads edges.node and onwards. With id and
  // display_name both wrong, the id is reported.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"fetch_core_application":null})", std::nullopt},
      {R"({"fetch_core_application":"x"})", unable(app, pre + "Response")},
      {R"({"fetch_core_application":{"release_channels":{}}})",
       ResponseDecodeError{ResponseDecodeError::Kind::ExpectedValue, edges, ""}},
      {R"({"fetch_core_application":{"release_channels":{"edges":null}}})",
       unable(edges, "Vec<" + pre + "ReleaseChannelsEdgesFragment>")},
      {R"({"fetch_core_application":{"release_channels":{"edges":[{},null]}}})",
       ResponseDecodeError{ResponseDecodeError::Kind::ExpectedValue, edges, ""}},
      {R"({"fetch_core_application":{"release_channels":{"edges":[3]}}})",
       unable(edges, pre + "ReleaseChannelsEdgesFragment")},
      {R"({"fetch_core_application":{"id":1,"display_name":2}})", unable(app + ".id", "Option<String>")},
      {R"({"fetch_core_application":{"latest_binary":{"size":12}}})",
       unable(app + ".latest_binary.size", "Option<String>")},
      {R"({"fetch_core_application":{"release_channels":{"edges":[{},{},{"node":{"latest_supported_binary":{"checksum_hash":[]}}}]}}})",
       unable(edges + ".node.latest_supported_binary.checksum_hash", "Option<String>")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::api::read_fetch_core_application_data(Json::parse(c.data)).error, c.error)
        << c.data;
  }
  // version_code must be a JSON integer that fits 32 signed bits. 12.0 and 1e2 are whole numbers
  // but parse as floating point, and 3000000000 exceeds the maximum of 2147483647.
  for (const char* code : {"12.5", "12.0", "\"12\"", "3000000000", "1e2"}) {
    auto d = vorn::api::read_fetch_core_application_data(Json::parse(
        std::string(R"({"fetch_core_application":{"latest_binary":{"version_code":)") + code +
        "}}}"));
    EXPECT_EQ(d.error, unable(app + ".latest_binary.version_code", "Option<i32>")) << code;
  }
  auto ok = vorn::api::read_fetch_core_application_data(Json::parse(
      R"({"fetch_core_application":{"latest_binary":{"version_code":-7},"release_channels":{"edges":[{"node":{"channel_name":"beta"}},{}]}}})"));
  // Stops the test on failure, since the lines below dereference the value.
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(ok.value->fetch_core_application->latest_binary->version_code, -7);
  EXPECT_EQ(ok.value->fetch_core_application->release_channels->edges.size(), 2u);
  EXPECT_EQ(ok.value->fetch_core_application->release_channels->edges[0].node->channel_name,
            "beta");
}

}  // namespace
