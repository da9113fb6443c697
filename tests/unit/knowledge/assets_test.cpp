/*
 * Follows an asset search from the request body to the printed list, without a network. Replies
 * are given as JSON text, read by parse_search_response and turned by search_output into the
 * assets that can be shown. The two steps fail differently: an unreadable reply raises JsonError,
 * while a readable reply that reports failure raises AssetsError. The last test builds the output
 * by hand and fixes the layout of the three formats.
 */
#include "knowledge/assets.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace {

using namespace vorn::knowledge::assets;

// Runs both steps on one reply with a fixed query, so either kind of exception can come out of it.
AssetSearchOutput outcome(const std::string& body, std::uint32_t count = 5) {
  return search_output(parse_search_response(body), "red car", count);
}

TEST(AssetSearch, RequestBody) {
  // The count travels as a JSON string, and 0 is sent as it is.
  EXPECT_EQ(search_request_body("it's \"red\"", 0), R"({"search_text":"it's \"red\"","top_k":"0"})");
  EXPECT_EQ(search_request_body("chair", 50), R"({"search_text":"chair","top_k":"50"})");
}

TEST(AssetSearch, ReplyReading) {
  // Reading is strict about types even in fields that would not be used later. It also refuses a
  // repeated key, data after the object and a top level that is not an object. The subcode must
  // fit 32 unsigned bits: 4294967296 is one too many, and 4294967295 is accepted below.
  const char* unreadable[] = {
      R"({"success":"true"})",
      R"({"success":false,"error":{"error_subcode":-1}})",
      R"({"success":false,"error":{"error_subcode":1.5}})",
      R"({"success":false,"error":{"error_subcode":4294967296}})",
      R"({"success":true,"assets":[null]})",
      R"({"success":true,"assets":[{"asset":{"asset_id":7}}]})",
      R"({"success":true,"assets":[{"asset":{"asset_parts":[{"mesh_urls":"x"}]}}]})",
      R"({"success":true,"success":true})",
      R"({"success":true} [])",
      "[]",
  };
  for (const char* body : unreadable) {
    EXPECT_THROW(parse_search_response(body), vorn::util::JsonError) << body;
  }
  // Null counts as absent for these fields, and the unknown key "x" is ignored.
  auto r = parse_search_response(
      R"({"success":null,"assets":null,"error":{"error_subcode":4294967295,"message":null},"x":[1]})");
  EXPECT_EQ(r.success, std::nullopt);
  EXPECT_EQ(r.assets, std::nullopt);
  EXPECT_EQ(r.error->error_subcode, 4294967295u);
}

TEST(AssetSearch, FailedReplies) {
  using K = AssetsError::Kind;
  struct Case {
    const char* body;
    K kind;
    const char* text;
  };
  // Anything but an explicit true is a failure, even if assets are present. A missing error object
  // and an error without a message give different texts. The three known subcodes decide both kind
  // and text, so the "M" in the reply is dropped; another subcode such as 1 falls back to the
  // message.
  const Case cases[] = {
      {"{}", K::ApiError, "API error: Request failed"},
      {R"({"success":false,"assets":[{"asset":{}}]})", K::ApiError, "API error: Request failed"},
      {R"({"success":false,"error":{}})", K::ApiError, "API error: Unknown error"},
      {R"({"success":false,"error":{"message":"M","error_subcode":4778001}})", K::PermissionDenied,
       "Permission denied: Your account does not have access to this feature"},
      {R"({"success":false,"error":{"message":"M","error_subcode":4778002}})", K::InvalidContent,
       "Invalid content in search request"},
      {R"({"success":false,"error":{"message":"M","error_subcode":4778003}})",
       K::RateLimitExceeded, "Rate limit exceeded. Please wait before making more requests"},
      {R"({"success":false,"error":{"message":"M","error_subcode":1}})", K::ApiError,
       "API error: M"},
  };
  for (const auto& c : cases) {
    try {
      outcome(c.body);
      ADD_FAILURE() << c.body;
    } catch (const AssetsError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.body;
      EXPECT_STREQ(e.what(), c.text) << c.body;
    }
  }
}

TEST(AssetSearch, ModelsThatPass) {
  // An asset passes if its first part has a mesh URL. "b" and "c" are dropped although their
  // second part has one, and an empty URL counts as none. An error object is ignored when success
  // is true.
  auto out = outcome(R"({"success":true,"error":{"message":"ignored"},"assets":[
    {},
    {"asset":{"asset_parts":[{"mesh_urls":{"glb":"g0"}}]}},
    {"asset":{"asset_id":"b","asset_parts":[{"mesh_urls":{"fbx":"","glb":""}},{"mesh_urls":{"glb":"g"}}]}},
    {"asset":{"asset_id":"c","asset_parts":[{},{"mesh_urls":{"glb":"g"}}]}},
    {"asset":{"asset_id":"d"}},
    {"asset":{"asset_id":"e","asset_parts":[]}},
    {"asset":{"asset_id":"f","asset_short_name":"Chair","preview_urls":{"image":"i"},
              "asset_parts":[{"mesh_urls":{"fbx":"x","glb":"y"}}]}}
  ]})", 0);
  // The requested count is carried along but does not shorten the list: with 0 requested, two
  // assets still come back.
  EXPECT_EQ(out.requested_count, 0u);
  ASSERT_EQ(out.assets.size(), 2u);
  EXPECT_EQ(out.assets[0].id, "unknown");
  // A missing id becomes "unknown", and a missing name is then built from that id.
  EXPECT_EQ(out.assets[0].name, "Asset-unknown");
  EXPECT_EQ(out.assets[0].glb_url, "g0");
  EXPECT_EQ(out.assets[1].name, "Chair");
  EXPECT_EQ(out.assets[1].image_url, "i");
  // Success without an asset list is an empty result, not an error.
  EXPECT_TRUE(outcome(R"({"success":true})").assets.empty());
}

TEST(AssetSearch, PrintedForms) {
  AssetSearchOutput out{"red car", 5, {}};
  EXPECT_EQ(format_asset_search(out, vorn::OutputFormat::Table),
            "No assets found matching \"red car\"\n");
  EXPECT_EQ(format_asset_search(out, vorn::OutputFormat::Plain),
            "No assets found matching \"red car\"\n");
  EXPECT_EQ(format_asset_search(out, vorn::OutputFormat::Json),
            "{\n  \"query\": \"red car\",\n  \"requested_count\": 5,\n  \"assets\": []\n}\n");

  const std::string name37(37, 'n');
  // The fields are id, name, preview, FBX and GLB. A name of 37 bytes stays whole and one of 38 is
  // cut to 37 plus dots. In the last name "é" takes bytes 36 and 37, so a cut after 37 bytes would
  // split it, and 36 letters remain.
  out.assets = {
      {"id-1", name37, "", "", "g"},
      {"an-id-longer-than-twenty", name37 + "X", "p", "f", "g"},
      {"x", "Äöü-name", "", "f", ""},
      {"y", std::string(36, 'a') + "é" + "b", "", "f", ""},
  };
  const std::string dashes = std::string(20, '-') + " " + std::string(40, '-') + " " +
                             std::string(10, '-') + "\n";
  // Names are padded by characters, not bytes, which keeps the column straight for "Äöü-name". An
  // id longer than its column is not cut and pushes the rest of the row to the right.
  EXPECT_EQ(format_asset_search(out, vorn::OutputFormat::Table),
            "Found 4 asset(s) for \"red car\":\n\n"
            "ID                   Name                                     Format\n" +
                dashes + "id-1                 " + name37 + "    GLB\n" +
                "an-id-longer-than-twenty " + name37 + "... GLB, FBX\n" +
                "x                    Äöü-name                                 FBX\n" +
                "y                    " + std::string(36, 'a') + "...  FBX\n");
  // The plain form shows names in full and leaves out the lines of empty URLs.
  EXPECT_EQ(format_asset_search(out, vorn::OutputFormat::Plain),
            "Found 4 assets for \"red car\":\n\n1. " + name37 + " (id-1)\n   GLB: g\n\n2. " +
                name37 + "X (an-id-longer-than-twenty)\n   GLB: g\n   FBX: f\n   Preview: p\n\n" +
                "3. Äöü-name (x)\n   FBX: f\n\n4. " + std::string(36, 'a') + "éb (y)\n   FBX: f\n\n");
}

}  // namespace
