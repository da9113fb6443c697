/*
 * Checks the API reference module from its smallest parts up to HTTP calls. The first tests parse
 * engine and kind names, split text into tokens and build indexes from small markdown samples
 * whose results can be worked out by hand. The statistics tests then go through ApiRefHolder,
 * which takes one text per engine with the unreal_ue5 text in third place. Reply parsing and
 * printing are tested on literal data, without a network. ApiRefPeerTest points the module at a
 * local WebPeer through the environment, makes calls, and reads back the requests that the peer
 * recorded.
 */
#include "knowledge/api_refs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/web_peer.hpp"
#include "util/json.hpp"
#include "support/token.hpp"

namespace vorn::knowledge::api_refs {
namespace {

using test::ScopedEnv;
using test::WebPeer;

TEST(ApiRefNames, EnginesAndKinds) {
  // Matching ignores ASCII case, so mixed forms such as "Unreal_UE5" have to reach the same
  // enumerator as the lower-case name.
  const std::vector<std::pair<std::string, ApiRefEngine>> good = {
      {"unity", ApiRefEngine::Unity},          {"Unity", ApiRefEngine::Unity},
      {"UNITY", ApiRefEngine::Unity},          {"Unreal_UE5", ApiRefEngine::UnrealUe5},
      {"unreal_ue4", ApiRefEngine::UnrealUe4},
  };
  for (const auto& [text, engine] : good) EXPECT_EQ(parse_api_ref_engine(text), engine) << text;
  for (std::string bad : {"unity ", "godot", "", "UN\xC4\xB0TY"}) {
    try {
      parse_api_ref_engine(bad);
      ADD_FAILURE() << bad;
    } catch (const ApiRefError& e) {
      // The message repeats the input exactly as given, including a trailing space, and then lists
      // the accepted names in lower case.
      EXPECT_EQ(std::string(e.what()),
                "Unknown engine: " + bad + ". Valid engines: unity, unreal_ue4, unreal_ue5");
    }
  }
  // Unlike engines, kinds have a fallback: "function" and the empty string are not known kinds,
  // and they become Section instead of raising an error. A reply with a new kind therefore stays
  // readable.
  const std::vector<std::pair<std::string, ApiRefKind>> kinds = {
      {"Method", ApiRefKind::Method},    {"CLASS", ApiRefKind::Class},
      {"member", ApiRefKind::Member},    {"function", ApiRefKind::Section},
      {"", ApiRefKind::Section},         {"Event", ApiRefKind::Event},
      {"property", ApiRefKind::Property}};
  for (const auto& [text, kind] : kinds) EXPECT_EQ(parse_api_ref_kind(text), kind) << text;
  // The debug form shows the variant name and the quoted payload, while what() gives the sentence
  // meant for users. The two must not be mixed up.
  EXPECT_EQ(ApiRefError::section_not_found("X").debug_form(), "SectionNotFound(\"X\")");
  EXPECT_STREQ(ApiRefError::request_failed("t").what(), "API request failed: t");
}

TEST(ApiRefIndexing, Tokens) {
  using V = std::vector<std::string>;
  // A word ends where a lower-case letter or a digit meets a capital, and before the last capital
  // of a run that leads into lower case: "XMLParser" gives "xml" and "parser", but "iOS" gives "i"
  // and "os". Digits stay with the word before them and an underscore does not split, while an
  // apostrophe, a dot, brackets and line ends do.
  const std::vector<std::pair<std::string, V>> cases = {
      {"HandGrabInteractable", {"hand", "grab", "interactable"}},
      {"XMLParser", {"xml", "parser"}},
      {"iOS", {"i", "os"}},
      {"Vector3Int", {"vector3", "int"}},
      {"get_value", {"get_value"}},
      {"Don't", {"don", "t"}},
      {"a.b(c)\r\nd", {"a", "b", "c", "d"}},
      {"ÜberCamera", {"Über", "camera"}},  // only ASCII letters are lower-cased
      {"größe", {"größe"}},
      {"x\xFFy", {"x", "y"}},  // an invalid byte separates words
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize_api_text(text), tokens) << text;
}

std::string padded(std::string text) {
  // A preamble, which is not indexed, keeps the whole above 100 bytes.
  return std::string(100, 'p') + "\n" + text;
}

TEST(ApiRefIndexing, PlaceholderTexts) {
  // The text has 104 bytes in all, but 99 once the white space around it is gone. Its rejection
  // shows that the length is measured after trimming.
  std::string short_text(99, 'x');
  EXPECT_FALSE(build_api_ref_index(ApiRefEngine::Unity, "  \n" + short_text + "\n\t").has_value());
  // 100 bytes are long enough, as the next check shows with "# A\n" plus 96 bytes. This text is
  // refused because it has no heading from which an entry could be made.
  EXPECT_FALSE(build_api_ref_index(ApiRefEngine::Unity, std::string(100, 'x')).has_value());
  EXPECT_TRUE(build_api_ref_index(ApiRefEngine::Unity, "# A\n" + std::string(96, 'x')).has_value());
}

TEST(ApiRefIndexing, EntriesAndKinds) {
  // The headings are chosen so that different clues decide the kind: words in the title, a pair of
  // brackets, or the body below it. "Selected" is an event because of the Action in its body, and
  // "Helpers" is a class because of the indented "class Inner" line. "Invoke(" lacks the closing
  // bracket and stays a section, whereas "Invoke (args)" is a method. "Plain" has no clue and, as
  // a third-level heading, becomes a property.
  const std::string text = padded(
      "preamble is not indexed\n"
      "# Foo Class\nFoo does things.\n"
      "## Properties\n### int Count { get; set; }\nThe count.\n"
      "## Methods\n### void OnSelect(PointerEvent evt)\nSelects.\n### OnSelectEvent\nx\n"
      "### Selected\npublic Action<bool> Selected;\n### Plain\nnothing\n"
      "## Nested Classes\nnone\n"
      "## Invoke (args)\nx\n"
      "## Invoke(\nx\n"
      "## Helpers\n  class Inner\n"
      "## Events\nx\n");
  auto index = build_api_ref_index(ApiRefEngine::Unity, text);
  ASSERT_TRUE(index);
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> got;
  // Collecting the entries in index order makes the comparison below check their order and number
  // as well as their fields.
  for (const auto& e : index->entries) got.emplace_back(e.name, kind_name(e.kind), e.parent);
  using T = std::tuple<std::string, std::string, std::optional<std::string>>;
  // A name is the path of headings joined with dots, and the parent is the full path of the
  // enclosing heading, not just its title. The "Methods" heading itself is a section, although
  // "Properties" is a property and "Events" an event. OnSelect remains a method even though its
  // argument type contains "Event".
  const std::vector<T> expected = {
      T{"Foo Class", "class", std::nullopt},
      T{"Foo Class.Properties", "property", "Foo Class"},
      T{"Foo Class.Properties.int Count { get; set; }", "property", "Foo Class.Properties"},
      T{"Foo Class.Methods", "section", "Foo Class"},
      T{"Foo Class.Methods.void OnSelect(PointerEvent evt)", "method", "Foo Class.Methods"},
      T{"Foo Class.Methods.OnSelectEvent", "event", "Foo Class.Methods"},
      T{"Foo Class.Methods.Selected", "event", "Foo Class.Methods"},
      T{"Foo Class.Methods.Plain", "property", "Foo Class.Methods"},
      T{"Foo Class.Nested Classes", "class", "Foo Class"},
      T{"Foo Class.Invoke (args)", "method", "Foo Class"},
      T{"Foo Class.Invoke(", "section", "Foo Class"},
      T{"Foo Class.Helpers", "class", "Foo Class"},
      T{"Foo Class.Events", "event", "Foo Class"},
  };
  EXPECT_EQ(got, expected);
  // Entry 2 is the Count property. Its content leaves out the heading, while the indexed text puts
  // the full path in front, so the words of the enclosing headings also become tokens of this
  // entry.
  EXPECT_EQ(index->entries[2].content, "The count.");
  EXPECT_EQ(index->entries[2].indexed_text,
            "Foo Class.Properties.int Count { get; set; }\nThe count.");
}

TEST(ApiRefIndexing, LineEndsDoNotChangeNamesKindsOrTokens) {
  const std::string lf = padded("# A Class\nbody\n## Properties\n### float X { get; }\nx value\n");
  std::string crlf;
  // The sample contains no carriage return of its own, so each line feed becomes exactly one CRLF
  // pair and the two texts differ in nothing else.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = build_api_ref_index(ApiRefEngine::Unity, lf);
  auto b = build_api_ref_index(ApiRefEngine::Unity, crlf);
  ASSERT_TRUE(a && b);
  // The sizes must be equal before the loop starts, because it uses the length of one list to
  // index both.
  ASSERT_EQ(a->entries.size(), b->entries.size());
  for (std::size_t i = 0; i < a->entries.size(); ++i) {
    EXPECT_EQ(a->entries[i].name, b->entries[i].name);
    EXPECT_EQ(a->entries[i].kind, b->entries[i].kind);
    EXPECT_EQ(a->entries[i].tokens, b->entries[i].tokens);
  }
  // Equal document frequencies also rule out a stray carriage return that had become part of a
  // token.
  EXPECT_EQ(a->doc_freq, b->doc_freq);
}

TEST(ApiRefIndexing, CountsAndCuts) {
  // A top-level body longer than 1000 bytes is tokenised from its first 1000.
  std::string body = std::string(995, 'a') + " beyond";
  auto index =
      build_api_ref_index(ApiRefEngine::Unity, "# T\n" + body + "\n## S\nterm term term\n");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entries[0].tokens,
            (std::vector<std::string>{"t", std::string(995, 'a'), "beyo"}));
  // The stored content has a smaller limit than the tokenised text: 500 bytes against 1000.
  EXPECT_EQ(index->entries[0].content, std::string(500, 'a'));
  // The frequency counts entries, not occurrences, so three uses of "term" within one entry add 1.
  EXPECT_EQ(index->doc_freq.at("term"), 1u);
  EXPECT_EQ(index->doc_freq.at("t"), 2u);  // "T" and "T.S"
  // 3 tokens in the class entry, 5 in "T.S\nterm term term".
  EXPECT_DOUBLE_EQ(index->avg_doc_len, 4.0);
}

TEST(ApiRefStats, EveryFormat) {
  ApiRefHolder none({"", "", ""});
  // An engine whose text is too short to be indexed is left out of the statistics altogether, not
  // listed with zero entries. The formats still differ for an empty list: a heading, an empty JSON
  // array, or no output.
  auto empty = collect_api_ref_stats(none, {kAllEngines.begin(), kAllEngines.end()});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(format_api_stats(empty, OutputFormat::Table), "API Reference Statistics:\n\n");
  EXPECT_EQ(format_api_stats(empty, OutputFormat::Json), "{\n  \"engines\": []\n}\n");
  EXPECT_EQ(format_api_stats(empty, OutputFormat::Plain), "");

  const std::string ue5 = padded("# A Class\n## Methods\n### void F()\nx\n");
  ApiRefHolder holder({"", "", ue5});
  auto stats = collect_api_ref_stats(holder, {kAllEngines.begin(), kAllEngines.end()});
  // The three entries are the class "A Class", its "Methods" section and the method "void F()".
  // Kinds are listed by name in alphabetical order, and kinds with no entry are not shown.
  EXPECT_EQ(format_api_stats(stats, OutputFormat::Table),
            "API Reference Statistics:\n\nunreal_ue5:\n  Total entries: 3\n  By type:\n"
            "    class: 1\n    method: 1\n    section: 1\n\n");
  EXPECT_EQ(format_api_stats(stats, OutputFormat::Plain), "unreal_ue5: 3 entries\n");
  EXPECT_EQ(format_api_stats(stats, OutputFormat::Json),
            "{\n  \"engines\": [\n    {\n      \"engine\": \"unreal_ue5\",\n"
            "      \"total_entries\": 3,\n      \"type_counts\": {\n        \"class\": 1,\n"
            "        \"method\": 1,\n        \"section\": 1\n      }\n    }\n  ]\n}\n");
  EXPECT_EQ(holder.index(ApiRefEngine::UnrealUe5), holder.index(ApiRefEngine::UnrealUe5));
}

TEST(ApiRefStats, CompiledInTextsAreIndexed) {
  // Built without arguments, the holder uses the texts compiled into the program instead of ones
  // given by the test.
  ApiRefHolder holder;
  auto stats = collect_api_ref_stats(holder, {kAllEngines.begin(), kAllEngines.end()});
  ASSERT_EQ(stats.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The statistics keep the order in which the engines were asked for, which lets the loop pair
    // them by index.
    EXPECT_EQ(stats[i].engine, engine_name(kAllEngines[i]));
    EXPECT_GT(stats[i].type_counts.at("class"), 0u);
  }
  // The compiled-in Unity text must keep its CRLF line ends, so the indexer has to cope with them
  // in real data and not just in the converted sample above.
  EXPECT_NE(embedded_api_ref_text(ApiRefEngine::Unity).find("\r\n"), std::string_view::npos);
}

TEST(ApiRefReplies, Reading) {
  // The first result has a null snippet and no score, which read as an empty string and 0. The
  // second has an unknown kind, which falls back to Section.
  auto hits = parse_api_search_reply(
      R"({"results":[{"name":"A","doc_type":"Method","snippet":null},{"name":"B","doc_type":"x","score":2}]})");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, 0);
  EXPECT_EQ(hits[0].content, "");
  EXPECT_EQ(hits[0].doc_type, ApiRefKind::Method);
  EXPECT_EQ(hits[1].doc_type, ApiRefKind::Section);
  // A score may be missing but not null, and a name is required. The path in the message tells
  // which result was at fault, with "$" standing for the top level.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{}", "missing field `results` at `$`"},
      {R"({"results":[{"doc_type":"x"}]})", "missing field `name` at `results[0]`"},
      {R"({"results":[{"name":"a","doc_type":"x","score":null}]})",
       "invalid type: null, expected f64 at `results[0].score`"},
  };
  for (const auto& [body, message] : bad) {
    try {
      parse_api_search_reply(body);
      ADD_FAILURE() << body;
    } catch (const util::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Null children count as none. The engine name comes from the argument, since the reply does not
  // carry one.
  ApiRefDetails d = parse_api_detail_reply(R"({"name":"N","doc_type":"class","children":null})",
                                           ApiRefEngine::UnrealUe4);
  EXPECT_EQ(d.engine, "unreal_ue4");
  EXPECT_TRUE(d.children.empty());
  EXPECT_EQ(d.full_text, "");
}

TEST(ApiRefOutput, Searches) {
  // The samples cover a body of two lines, an empty body and one of 101 bytes, which lies above
  // the 100-byte limit of the markdown results but below the 150-byte limit of the table.
  std::vector<ApiRefSearchHit> hits = {
      {"HandGrab", ApiRefKind::Class, "Line one  \r\nline two", 12.5},
      {"OnSelect", ApiRefKind::Member, "", 0},
      {"Long", ApiRefKind::Method, std::string(101, 'x'), 3},
  };
  // The table prints scores with two decimals and keeps line breaks in the content. An empty
  // content still leaves its indented line.
  EXPECT_EQ(format_api_search_output(hits, "grab", "Unity", OutputFormat::Table),
            "Found 3 result(s) for 'grab' in Unity:\n\n"
            "[12.50] HandGrab (class)\n    Line one  \r\nline two\n\n"
            "[0.00] OnSelect (member)\n    \n\n"
            "[3.00] Long (method)\n    " +
                std::string(101, 'x') + "\n\n");
  // Plain output prints the score in its short form, 12.5 or 0, without padding to two decimals.
  EXPECT_EQ(format_api_search_output(hits, "grab", "Unity", OutputFormat::Plain),
            "HandGrab (class): 12.5\nOnSelect (member): 0\nLong (method): 3\n");
  // Here just the first line of the content is shown, without its trailing spaces, and "..." marks
  // that more followed. An empty content gets no line at all. The letter in brackets depends on
  // case: "M" is a method and "m" a member.
  EXPECT_EQ(format_api_search_results("grab", "Unity", hits, 3, 3),
            "# API Search Results for \"grab\" (engine: Unity)\n**3 match(es), showing top 3**\n\n"
            "[C] **HandGrab** (class)\n   Line one...\n\n"
            "[m] **OnSelect** (member)\n\n"
            "[M] **Long** (method)\n   " +
                std::string(100, 'x') + "...\n\n");
  std::vector<ApiRefSearchHit> none;
  EXPECT_EQ(format_api_search_output(none, "q", "unity", OutputFormat::Table),
            "No results found for 'q' in unity\n");
  EXPECT_EQ(format_api_search_output(none, "q", "unity", OutputFormat::Plain), "");
  EXPECT_EQ(format_api_search_output(none, "q", "unity", OutputFormat::Json), "[]\n");
  EXPECT_EQ(format_api_search_results("q", "unity", none, 0, 0),
            "# API Search Results for \"q\" (engine: unity)\n**0 match(es), showing top 0**\n\n"
            "_No matching API entries found._\n\n**Tips:**\n"
            "- Try class names like 'HandGrabInteractable'\n"
            "- Search for method names like 'OnSelect'\n"
            "- Use get_api_details for full section info");
}

TEST(ApiRefOutput, TableContentIsCutAtACharacterBoundary) {
  // Picks the content out of the table: it starts after the first run of four spaces and ends
  // before the two closing line feeds. This works because neither the query nor the hit's name
  // contains such a run.
  auto line = [](std::string content) {
    std::vector<ApiRefSearchHit> hits = {{"N", ApiRefKind::Class, content, 1}};
    std::string out = format_api_search_output(hits, "q", "unity", OutputFormat::Table);
    auto start = out.find("    ") + 4;
    return out.substr(start, out.size() - start - 2);
  };
  EXPECT_EQ(line(std::string(150, 'a')), std::string(150, 'a'));
  EXPECT_EQ(line(std::string(151, 'a')), std::string(150, 'a') + "...");
  // The text has 151 bytes, and a cut at 150 would split the two-byte "é". The whole character is
  // dropped, which leaves 149 bytes before the dots.
  EXPECT_EQ(line(std::string(149, 'a') + "\xC3\xA9"), std::string(149, 'a') + "...");
}

TEST(ApiRefOutput, Details) {
  ApiRefDetails d{"XQRInput",
                  ApiRefKind::Class,
                  "unity",
                  "Reads input.",
                  {{"XQRInput.GetDown", ApiRefKind::Method}}};
  const std::string text =
      "# XQRInput (class)\n\nReads input.\n\n## Children:\n\n- XQRInput.GetDown (method)\n";
  // Details have no separate plain form: Table and Plain share one markdown text.
  EXPECT_EQ(format_api_details_output(d, OutputFormat::Table), text);
  EXPECT_EQ(format_api_details_output(d, OutputFormat::Plain), text);
  EXPECT_EQ(
      format_api_details_output(d, OutputFormat::Json),
      "{\n  \"name\": \"XQRInput\",\n  \"doc_type\": \"class\",\n  \"engine\": \"unity\",\n"
      "  \"full_text\": \"Reads input.\",\n  \"children\": [\n    {\n"
      "      \"name\": \"XQRInput.GetDown\",\n      \"doc_type\": \"method\"\n    }\n  ]\n}\n");
  // Without children the heading for them disappears too, and the text ends with a single line
  // feed.
  d.children.clear();
  EXPECT_EQ(format_api_details_output(d, OutputFormat::Table),
            "# XQRInput (class)\n\nReads input.\n");
}

class ApiRefPeerTest : public ::testing::Test {
 protected:
  ApiRefPeerTest() {
    // Proxy settings of the machine running the tests could send the requests somewhere other than
    // the local peer.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "VORN_OD"}) {
      env_.set(name, std::nullopt);
    }
    // The constructor body runs after the members are built, so the peer already has an origin
    // here.
    env_.set("VORN_ENDPOINT_PALTO_API_BASE_URL", peer_.origin());
  }
  // Needs at least one recorded request, because back() on an empty list is undefined.
  nlohmann::json last() const { return nlohmann::json::parse(peer_.requests().back()); }
  WebPeer peer_{VORN_WEB_PEER};
  ScopedEnv env_;
  // Empty texts give no index, so hits in these tests have to come from the peer.
  ApiRefHolder holder_{{"", "", ""}};
};

TEST_F(ApiRefPeerTest, SearchAndDetailsRequests) {
  auto hits =
      search_api_refs(holder_, "hand grab", ApiRefEngine::UnrealUe5, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_type, ApiRefKind::Class);
  EXPECT_EQ(hits[1].content, "");
  auto r = last();
  EXPECT_EQ(r["path"], "/api-doc-search");
  // Comparing the whole object also catches extra parameters. No limit was given, so the default
  // of 20 is sent, as a string.
  EXPECT_EQ(r["query"],
            (nlohmann::json{{"query", "hand grab"}, {"limit", "20"}, {"platform", "unreal_ue5"}}));
  EXPECT_EQ(r["headers"]["x-api-version"], "1.0.0");
  // A limit of 0 is an explicit value and must not be replaced by the default.
  search_api_refs(holder_, "x", ApiRefEngine::Unity, 0, std::nullopt);
  EXPECT_EQ(last()["query"]["limit"], "0");

  ApiRefDetails d = get_api_ref_details(holder_, "XQRInput", ApiRefEngine::Unity, std::nullopt);
  EXPECT_EQ(d.engine, "unity");
  EXPECT_EQ(d.children.size(), 2u);
  EXPECT_EQ(last()["query"], (nlohmann::json{{"name", "XQRInput"}, {"platform", "unity"}}));
}

TEST_F(ApiRefPeerTest, Failures) {
  // Turns the outcome of a call into text. Exceptions other than ApiRefError pass through and fail
  // the test.
  auto failure = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const ApiRefError& e) {
      return e.what();
    }
    return "no failure";
  };
  // A missing page has its own message for details, while a 404 on a search is reported as a
  // failed request.
  EXPECT_EQ(
      failure([&] { get_api_ref_details(holder_, "Nope", ApiRefEngine::Unity, std::nullopt); }),
      "Section not found: Nope");
  EXPECT_EQ(failure([&] {
              search_api_refs(holder_, "status:404", ApiRefEngine::Unity, 5, std::nullopt);
            }),
            "API request failed: HTTP 404 Not Found");
  EXPECT_EQ(failure([&] {
              search_api_refs(holder_, "status:500", ApiRefEngine::Unity, 5, std::nullopt);
            }),
            "API request failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(failure([&] { search_api_refs(holder_, "x", ApiRefEngine::Unity, 5, vorn::test::token("bad")); }),
            "Authentication failed");
  // This must stay last, because later calls would no longer reach the peer. What follows the
  // prefix is left open.
  env_.set("VORN_ENDPOINT_PALTO_API_BASE_URL", "not a url");
  EXPECT_EQ(failure([&] {
              search_api_refs(holder_, "x", ApiRefEngine::Unity, 5, std::nullopt);
            }).rfind("API request failed: ", 0),
            0u);
  // Four of the five calls reached the peer. The one with the unusable base URL failed before
  // anything was sent to it.
  EXPECT_EQ(peer_.requests().size(), 4u);
}

}  // namespace
}  // namespace vorn::knowledge::api_refs
