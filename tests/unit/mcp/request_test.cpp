/*
 * Tests the request reader and the schema writer on a sample record of its own, so the rules hold
 * apart from any real tool. The same description drives both sides: read_request turns arguments
 * into a record that is queried by field name or written out as text, and request_schema turns the
 * description into a JSON schema. Failures arrive as ArgumentError, whose exact wording is checked
 * because it is the reader's whole report of what was wrong.
 */
#include "mcp/request.hpp"

#include <gtest/gtest.h>

namespace vorn::mcp {
namespace {

// With two values the error reads "expected `inject` or `check`".
const EnumSpec kAction{"Action",
                       "What to do",
                       {{"inject", "Write the files"}, {"check", "Only look"}}};
// A third value switches the wording to "expected one of `a`, `b`, `c`", which is why a second
// enumeration is needed.
const EnumSpec kThree{"Mode", "", {{"a", ""}, {"b", ""}, {"c", ""}}};

// One field of every type, a required one among them.
const RecordSpec kSample{
    "SampleRequest",
    "Request parameters for sample.\n\nSecond paragraph.",
    {
        {"query", FieldType::String, "What to look for", {}, "", nullptr},
        {"lines", FieldType::U32, "How many lines", Json(100), "", nullptr},
        {"clear", FieldType::Boolean, "", Json(false), "", nullptr},
        {"pid", FieldType::OptionalU32, "Process id", {}, "", nullptr},
        {"topic", FieldType::OptionalString, "Topic", {}, "command", nullptr},
        {"verbose", FieldType::OptionalBoolean, "", Json(nullptr), "", nullptr},
        {"limit", FieldType::Size, "", Json(20), "", nullptr},
        {"start", FieldType::I64, "", Json(0), "", nullptr},
        {"tags", FieldType::StringList, "", Json::array(), "", nullptr},
        {"stamps", FieldType::I64List, "", Json::array(), "", nullptr},
        {"action", FieldType::Enumeration, "The action", Json("inject"), "", &kAction},
        {"mode", FieldType::Enumeration, "", Json("a"), "", &kThree},
    }};

// Gives the reader's message, or the marker "(read)" when the arguments are accepted, so a row
// that should have failed shows a plain text difference.
std::string read_error(const std::string& args) {
  try {
    read_request(kSample, Json::parse(args));
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(RequestReader, ErrorTexts) {
  // The wording separates two faults: "invalid type" for the wrong kind of JSON and "invalid
  // value" for an integer outside the range. So 1e3 is a type error for u32, because it parses as
  // floating point and is shown as 1000.0, while 9223372036854775808, one above the largest i64,
  // is a value error. Within a list the faulty element is reported, not the list. Capitals sort
  // before small letters, so `Lines` is refused before the wrong `query` is looked at.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `query`"},
      {R"({"query":null})", "invalid type: null, expected a string"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {R"({"query":"q","clear":null})", "invalid type: null, expected a boolean"},
      {R"({"query":"q","lines":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"query":"q","lines":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"query":"q","lines":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"query":"q","lines":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"query":"q","lines":"10"})", R"(invalid type: string "10", expected u32)"},
      {R"({"query":"q","pid":[1]})", "invalid type: sequence, expected u32"},
      {R"({"query":"q","limit":-5})", "invalid value: integer `-5`, expected usize"},
      {R"({"query":"q","start":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"query":"q","tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"query":"q","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"query":"q","stamps":[1,2.5]})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"query":"q","verbose":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"query":"q","action":"Inject"})",
       "unknown variant `Inject`, expected `inject` or `check`"},
      {R"({"query":"q","action":{}})", "invalid value: map, expected map with a single key"},
      {R"({"query":"q","action":{"check":null,"inject":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"query":"q","action":{"x":null}})",
       "unknown variant `x`, expected `inject` or `check`"},
      {R"({"query":"q","action":{"check":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"query":"q","action":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"query":"q","mode":"d"})", "unknown variant `d`, expected one of `a`, `b`, `c`"},
      {R"({"query":"q","command":null,"topic":"t"})", "duplicate field `topic`"},
      // A name the record does not have: its second names are taken, not
      // listed.
      {R"({"query":"q","topics":"t"})",
       "unknown field `topics`, expected one of `query`, `lines`, `clear`, `pid`, `topic`, "
       "`verbose`, `limit`, `start`, `tags`, `stamps`, `action`, `mode`"},
      {R"({"query":"q","a b":1})",
       "unknown field `\"a b\"`, expected one of `query`, `lines`, `clear`, `pid`, `topic`, "
       "`verbose`, `limit`, `start`, `tags`, `stamps`, `action`, `mode`"},
      // The first member by name order decides; a conversion error wins over
      // a missing field.
      {R"({"lines":-1,"clear":"x"})", R"(invalid type: string "x", expected a boolean)"},
      {R"({"lines":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"Lines":1,"query":5})", "unknown field `Lines`, expected one of `query`, `lines`, "
       "`clear`, `pid`, `topic`, `verbose`, `limit`, `start`, `tags`, `stamps`, `action`, `mode`"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(read_error(args), error);
  }
}

TEST(RequestReader, DefaultsAliasesAndTextForm) {
  // `query` is the one field that must be given, so this is the smallest call the record accepts.
  RequestRecord r = read_request(kSample, Json::parse(R"({"query":"q"})"));
  EXPECT_EQ(r.get<std::uint64_t>("lines"), 100u);
  // An optional field that was not given has no value, which is different from holding 0.
  EXPECT_FALSE(r.get<std::uint64_t>("pid"));
  EXPECT_EQ(r.text_form(),
            R"({"query":"q","lines":100,"clear":false,"pid":null,"topic":null,"verbose":null,)"
            R"("limit":20,"start":0,"tags":[],"stamps":[],"action":"inject","mode":"a"})");

  // Uses the second name `command`, the map form of an enumeration, the smallest i64 and
  // characters that need escaping, all in one call.
  RequestRecord given = read_request(
      kSample,
      Json::parse(R"({"query":"a\"\\\n\u0001é","command":"app","pid":null,"action":{"check":null},)"
                  R"("stamps":[-1,2],"tags":["x"],"start":-9223372036854775808,"verbose":true})"));
  // The value is kept under the record's own name, whichever of the two names the caller used.
  EXPECT_EQ(given.get<std::string>("topic"), "app");
  // The map form is reduced to the bare name, so later code sees one form.
  EXPECT_EQ(given.get<std::string>("action"), "check");
  // The control character is written as an escape again, while the accented letter stays as it is.
  EXPECT_EQ(given.text_form(),
            R"({"query":"a\"\\\n\u0001é","lines":100,"clear":false,"pid":null,"topic":"app",)"
            R"("verbose":true,"limit":20,"start":-9223372036854775808,"tags":["x"],)"
            R"("stamps":[-1,2],"action":"check","mode":"a"})");
}

TEST(RequestSchema, WrittenWithSortedKeysAndSharedOnceBuilt) {
  const Json& schema = request_schema(kSample);
  // Compares addresses and not contents: a second call must hand back the object already built.
  EXPECT_EQ(&schema, &request_schema(kSample));
  // An empty description is left out of a property but kept inside `$defs`. Optional fields add
  // "null" to their type and are not required. `pid`, which has no default, shows none, whereas
  // `verbose`, whose default is an explicit null, shows "default":null. The second name `command`
  // does not appear, although the reader takes it.
  EXPECT_EQ(
      schema.dump(),
      R"({"$defs":{"Action":{"description":"What to do","oneOf":[)"
      R"({"const":"inject","description":"Write the files","type":"string"},)"
      R"({"const":"check","description":"Only look","type":"string"}]},)"
      R"("Mode":{"description":"","oneOf":[{"const":"a","description":"","type":"string"},)"
      R"({"const":"b","description":"","type":"string"},{"const":"c","description":"","type":"string"}]}},)"
      R"("$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("description":"Request parameters for sample.\n\nSecond paragraph.",)"
      R"("properties":{"action":{"$ref":"#/$defs/Action","default":"inject","description":"The action"},)"
      R"("clear":{"default":false,"type":"boolean"},)"
      R"("limit":{"default":20,"format":"uint","minimum":0,"type":"integer"},)"
      R"("lines":{"default":100,"description":"How many lines","format":"uint32","minimum":0,"type":"integer"},)"
      R"("mode":{"$ref":"#/$defs/Mode","default":"a"},)"
      R"("pid":{"description":"Process id","format":"uint32","minimum":0,"type":["integer","null"]},)"
      R"("query":{"description":"What to look for","type":"string"},)"
      R"("stamps":{"default":[],"items":{"format":"int64","type":"integer"},"type":"array"},)"
      R"("start":{"default":0,"format":"int64","type":"integer"},)"
      R"("tags":{"default":[],"items":{"type":"string"},"type":"array"},)"
      R"("topic":{"description":"Topic","type":["string","null"]},)"
      R"("verbose":{"default":null,"type":["boolean","null"]}},)"
      R"("required":["query"],"title":"SampleRequest","type":"object"})");

  // Without fields, the schema leaves out `$defs`, `properties` and `required` instead of writing
  // them empty.
  const RecordSpec empty{"AuthStatusRequest", "No arguments.", {}};
  EXPECT_EQ(request_schema(empty).dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("description":"No arguments.","title":"AuthStatusRequest","type":"object"})");
  EXPECT_EQ(read_request(empty, Json::object()).text_form(), "{}");
}

}  // namespace
}  // namespace vorn::mcp
