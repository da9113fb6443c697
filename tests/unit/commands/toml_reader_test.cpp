// The TOML reader in its child: what comes back of a document, and how a
// text that stops the reader, or the child itself, is told apart from the
// texts read with it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/mcp_install/toml_reader.hpp"

namespace {

namespace tr = vorn::commands::mcp_install::toml_reader;
using Kind = tr::Node::Kind;

tr::Node leaf(std::string key, Kind kind, std::string text) {
  tr::Node n;
  n.key = std::move(key);
  n.kind = kind;
  n.text = std::move(text);
  return n;
}

tr::Node branch(std::string key, Kind kind, std::vector<tr::Node> children, std::size_t line = 0,
                bool inline_table = false) {
  tr::Node n;
  n.key = std::move(key);
  n.kind = kind;
  n.children = std::move(children);
  n.line = line;
  n.inline_table = inline_table;
  return n;
}

// Also where each table was written, which equality leaves out.
void expect_same(const tr::Node& got, const tr::Node& want) {
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.line, want.line) << got.key;
  EXPECT_EQ(got.inline_table, want.inline_table) << got.key;
  if (got.children.size() != want.children.size()) return;
  for (std::size_t i = 0; i < got.children.size(); ++i) expect_same(got.children[i], want.children[i]);
}

TEST(TomlReader, Documents) {
  const tr::ScopedReader reader;
  const std::string text =
      "title = \"t\\u00e9\"\nn = 0x1F\nwhen = 1979-05-27T07:32:00Z\n"
      "[a.b]\nlist = [1, \"two\", {x = 1.5}]\n"
      "[[servers]]\nname = 'one'\n[[servers]]\n";
  auto read = tr::read(text);
  ASSERT_TRUE(read->document) << read->problem.text();
  const tr::Node want = branch(
      "", Kind::Table,
      {branch("a", Kind::Table,
              {branch("b", Kind::Table,
                      {branch("list", Kind::Array,
                              {leaf("", Kind::Other, "1"), leaf("", Kind::String, "two"),
                               branch("", Kind::Table, {leaf("x", Kind::Other, "1.5")}, 5,
                                      true)})},
                      4)},
              4),
       leaf("n", Kind::Other, "0x1F"),
       branch("servers", Kind::Array,
              {branch("", Kind::Table, {leaf("name", Kind::String, "one")}, 6),
               branch("", Kind::Table, {}, 8)}),
       leaf("title", Kind::String, "t\xc3\xa9"),
       leaf("when", Kind::Other, "1979-05-27T07:32:00Z")},
      1);
  expect_same(*read->document, want);
  EXPECT_EQ(read->document->find("servers")->children.size(), 2u);
  EXPECT_EQ(read->document->find("missing"), nullptr);
}

TEST(TomlReader, TextsThatAreNoDocument) {
  const tr::ScopedReader reader;
  const std::string stopped = "the TOML reader stopped on this text";
  // Nested so deep that the reader's own stack runs out: the child ends.
  std::string crashing = "a";
  for (int i = 0; i < 200000; ++i) crashing += ".a";
  crashing += " = 1\n";
  std::string deep = "a";
  for (int i = 0; i < 300; ++i) deep += ".a";
  deep += " = 1\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[broken\n", "Error while parsing table header: expected ']', saw '\\n' at line 1 column 8"},
      {"a = 1\na = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 column 5"},
      // A check of the TOML library that fails ends that text's reading.
      {"model = \"x\"\nx = [}\n", stopped},
      {crashing, stopped},
      {deep, "the document nests deeper than 256 levels"},
  };
  // Read together, each with a good text behind it: whatever one text does
  // to the reader, the next is read all the same.
  std::vector<std::string> afters;
  for (std::size_t i = 0; i < cases.size(); ++i) afters.push_back(fmt::format("after = {}\n", i));
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    texts.push_back(cases[i].first);
    texts.push_back(afters[i]);
  }
  auto reads = tr::read(texts);
  ASSERT_EQ(reads.size(), texts.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& bad = *reads[2 * i];
    EXPECT_FALSE(bad.document);
    EXPECT_EQ(bad.problem.text(), cases[i].second);
    const auto& good = *reads[2 * i + 1];
    ASSERT_TRUE(good.document) << good.problem.text();
    EXPECT_EQ(good.document->find("after")->text, std::to_string(i));
  }
}

}  // namespace
