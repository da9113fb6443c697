/*
 * Checks how records and rows become text. The table tests pass literal headers and cells to
 * format_table, while format_output gets Device records and draws on a different Device function
 * for each format. Results are compared whole, so trailing spaces and the last line end matter.
 * The remaining tests cover bytes that are no UTF-8 and the reading of format names.
 */
#include "util/output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vorn;

namespace {

struct Device {
  std::string id, state, model, device;

  // Cells meet headers by position, so row() must keep this order.
  static std::vector<std::string> headers() { return {"ID", "STATE", "MODEL", "DEVICE"}; }
  std::vector<std::string> row() const { return {id, state, model, device}; }
  std::string plain() const { return id; }
};

// Found by argument-dependent lookup, so it must stay in Device's namespace. It leaves out the
// device field: JSON has three fields where the table has four columns.
void to_json(nlohmann::ordered_json& j, const Device& d) {
  j = nlohmann::ordered_json{{"id", d.id}, {"state", d.state}, {"model", d.model}};
}

TEST(FormatTable, WorkedExample) {
  auto text = format_table({"ID", "STATE", "MODEL", "DEVICE"},
                           {{"1A2B3C4D5E", "device", "ModelA", "alpha"},
                            {"192.168.0.20:5555", "offline", "-", "-"}});
  EXPECT_EQ(text,
            "ID                 STATE    MODEL   DEVICE\n"
            "-----------------  -------  ------  ------\n"
            "1A2B3C4D5E         device   ModelA  alpha \n"
            "192.168.0.20:5555  offline  -       -     \n");
}

TEST(FormatTable, Shapes) {
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string expected;
  };
  // Without rows even the headers are left out.
  const Case cases[] = {
      {{"ID"}, {}, ""},
      {{"LONGHEADER", "B"}, {{"x", "y"}}, "LONGHEADER  B\n----------  -\nx           y\n"},
      {{"A", "B"}, {{"wide cell", "y"}}, "A          B\n---------  -\nwide cell  y\n"},
      // Extra cells are dropped; short rows end early.
      {{"A", "B"}, {{"1", "2", "3"}, {"4"}}, "A  B\n-  -\n1  2\n4\n"},
      // Widths count bytes, padding counts characters: é is two bytes wide.
      {{"ID"}, {{"é"}}, "ID\n--\né \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_table(c.headers, c.rows), c.expected);
}

TEST(FormatOutput, ThreeFormats) {
  std::vector<Device> two = {{"A1", "device", "M", "d"}, {"B2", "offline", "-", "-"}};
  EXPECT_EQ(format_output(two, OutputFormat::Plain), "A1\nB2\n");
  EXPECT_EQ(format_output(std::vector<Device>{}, OutputFormat::Plain), "");
  EXPECT_EQ(format_output(std::vector<Device>{}, OutputFormat::Table), "");
  // An empty list must still be a JSON document, while the other formats give no text.
  EXPECT_EQ(format_output(std::vector<Device>{}, OutputFormat::Json), "[]");
  EXPECT_EQ(format_output(std::vector<Device>{two[0]}, OutputFormat::Json),
            "[\n  {\n    \"id\": \"A1\",\n    \"state\": \"device\",\n    \"model\": \"M\"\n  }\n]");
  EXPECT_EQ(format_output(std::vector<Device>{two[0]}, OutputFormat::Table),
            "ID  STATE   MODEL  DEVICE\n--  ------  -----  ------\nA1  device  M      d     \n");
}

// A peer's text that is no UTF-8 is written with U+FFFD in its place: the
// rest of the answer still comes.
TEST(FormatOutput, TextThatIsNoUtf8IsWrittenReplaced) {
  std::vector<Device> bad = {{"A\xff", "device", "M\xC3", "d"}};
  EXPECT_EQ(format_output(bad, OutputFormat::Json),
            "[\n  {\n    \"id\": \"A\xEF\xBF\xBD\",\n    \"state\": \"device\",\n"
            "    \"model\": \"M\xEF\xBF\xBD\"\n  }\n]");
  // Two bytes of a three-byte character, cut short, become one replacement, not two.
  EXPECT_EQ(vorn::to_pretty_json(nlohmann::json{{"a", "\xE2\x82"}}), "{\n  \"a\": \"\xEF\xBF\xBD\"\n}");
}

TEST(ParseOutputFormat, CaseInsensitiveWithTheTypedValueInTheError) {
  EXPECT_EQ(parse_output_format("JSON").format, OutputFormat::Json);
  EXPECT_EQ(parse_output_format("Table").format, OutputFormat::Table);
  EXPECT_EQ(parse_output_format("pLaIn").format, OutputFormat::Plain);
  auto bad = parse_output_format("XML");
  EXPECT_FALSE(bad.format);
  EXPECT_EQ(bad.error, "Unknown output format: XML");
  // The plain name is lower case, the debug name capitalised like the enumerator.
  EXPECT_EQ(output_format_name(OutputFormat::Plain), "plain");
  EXPECT_EQ(output_format_debug_name(OutputFormat::Json), "Json");
}

}  // namespace
