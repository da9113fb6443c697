/*
 * Turns each engine's markdown reference text into an index of tokenized entries, and asks the
 * Palto API for the same kind of information over HTTP. The index side splits text by heading
 * level, names and classifies each section, then counts tokens across entries; ApiRefHolder keeps
 * one index per engine and the shared HTTP client, both made when first asked for. The remote side
 * sends one request, checks transport, status and body in that order, and parses the JSON into
 * hits or details. Both sides share the engine and kind names, which also appear in the formatted
 * JSON, plain and table output. ApiRefError carries the lookup failures, and a reply of the wrong
 * shape is turned into one.
 */
#include "knowledge/api_refs.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "util/built_once.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vorn::knowledge::api_refs {

namespace {

constexpr std::string_view kApiRefsLog = "api_refs";
constexpr std::size_t kContentBytes = 500;
// A class body still contains all its "## " and "### " text, which gets entries of its own, so
// only this much of it is indexed under the class. Subsections and members are indexed whole.
constexpr std::size_t kClassIndexedBytes = 1000;
// Measured after trimming; a shorter text is taken for a placeholder and gives no index.
constexpr std::size_t kMinTextBytes = 100;
constexpr std::size_t kTableContentBytes = 150;
constexpr std::size_t kExcerptBytes = 100;

using Json = nlohmann::ordered_json;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(utf8_prefix(text, bytes));
}

// Decides the kind of a "## " section; the order of the tests is the rule, and the first match
// wins. The body still holds the section's "### " members, so their text can decide too. A title
// "OnSelect()" is a Method even if its body has "get;", while "Class Events" is a Class because
// "class" is looked for first.
ApiRefKind subsection_kind(std::string_view title, std::string_view body) {
  std::string lower = unicode_lower(title);
  if (contains(lower, "class")) return ApiRefKind::Class;
  // Only a line that begins with "class " after spaces or tabs counts, so the word in running
  // prose, or after a modifier as in "public class Foo", does not.
  for (std::string_view line : split_lines(body)) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (line.substr(start).starts_with("class ")) return ApiRefKind::Class;
  }
  if (contains(title, "()") || (contains(title, "(") && contains(title, ")"))) {
    return ApiRefKind::Method;
  }
  // The accessor test comes before the event test: a title "Select Event" over a body with "get;"
  // is a Property here, whereas member_kind calls it an Event.
  if (contains(lower, "property") || contains(body, "get;") || contains(body, "set;")) {
    return ApiRefKind::Property;
  }
  if (contains(lower, "event")) return ApiRefKind::Event;
  return ApiRefKind::Section;
}

// Decides the kind of a "### " section, with fewer outcomes than subsection_kind: an opening
// parenthesis in the title means Method, "event" in the title or "Action<" in the body means
// Event, and what remains is a Property.
ApiRefKind member_kind(std::string_view title, std::string_view body) {
  if (contains(title, "(")) return ApiRefKind::Method;
  if (contains(unicode_lower(title), "event")) return ApiRefKind::Event;
  if (contains(body, "Action<")) return ApiRefKind::Event;
  return ApiRefKind::Property;
}

// Keeps two texts apart: `content` is the body cut for display, while `indexed_text` holds the
// name and the body to be searched, not cut here. The tokens are read from the stored member
// because `indexed` has already been moved from.
ApiRefEntry make_entry(std::string name, std::string_view body, std::string indexed,
                       std::optional<std::string> parent, ApiRefKind kind) {
  ApiRefEntry e;
  e.name = std::move(name);
  e.content = cut(body, kContentBytes);
  e.indexed_text = std::move(indexed);
  e.tokens = tokenize_api_text(e.indexed_text);
  e.parent = std::move(parent);
  e.kind = kind;
  return e;
}

// Calls `each` with every trimmed, non-empty section of `text` at `marker`.
template <typename F>
void for_each_section(std::string_view text, std::string_view marker, F&& each) {
  // A section runs to the next marker of the same level or to the end of the text. Anything before
  // the first marker belongs to no section and is not passed on.
  std::vector<std::size_t> starts = split_api_sections(text, marker);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    std::string_view section = trim_unicode(text.substr(starts[i], end - starts[i]));
    if (!section.empty()) each(section);
  }
}

// --- reading replies ---------------------------------------------------------

[[noreturn]] void wrong(const Json& v, std::string_view expected, std::string_view where) {
  throw util::json_type_error(v, expected, where);
}

// Returns a reference into `object`, so it holds only while the parsed document lives. `where` is
// the path named in the error, such as "results[2]".
const Json& member(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) {
    throw util::json_missing_field(key, where);
  }
  return *it;
}

// A null counts as a wrong type here, not as a missing value; nullable_text is the lenient
// counterpart.
std::string required_text(const Json& object, const char* key, const std::string& where) {
  const Json& v = member(object, key, where);
  if (!v.is_string()) wrong(v, "a string", where + "." + key);
  return v.get<std::string>();
}

// A missing key and a null both read as empty text, but a number, list or object under the key is
// still an error.
std::string nullable_text(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) wrong(*it, "a string", where + "." + key);
  return it->get<std::string>();
}

void expect_object(const Json& v, std::string_view what, std::string_view where) {
  if (!v.is_object()) wrong(v, what, where);
}

// The shortest decimal that reads back as the same number, never with an
// exponent; whole numbers without a point.
std::string shortest_decimal(double v) {
  // Without an exponent, values near the smallest double take the most room, a little over 300
  // zeros before their digits; 512 characters hold every finite value.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

}  // namespace

// -----------------------------------------------------------------------------

std::string_view engine_name(ApiRefEngine engine) {
  // These spellings work in both directions: parse_api_ref_engine compares input with them, and
  // the remote requests send them as "platform". Changing one changes what is accepted and what is
  // asked for. The return after the switch covers a value outside the enumeration.
  switch (engine) {
    case ApiRefEngine::Unity:
      return "unity";
    case ApiRefEngine::UnrealUe4:
      return "unreal_ue4";
    case ApiRefEngine::UnrealUe5:
      return "unreal_ue5";
  }
  return "unity";
}

std::string_view kind_name(ApiRefKind kind) {
  // Indexed by the enumerator's value, so the table must follow the order of ApiRefKind, as must
  // kMarkers below. A new kind needs a place in both.
  static constexpr std::array<std::string_view, 6> kNames = {"class", "method",  "property",
                                                             "event", "section", "member"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view kind_marker(ApiRefKind kind) {
  // Case matters: "M" marks a method, "m" a member.
  static constexpr std::array<std::string_view, 6> kMarkers = {"C", "M", "P", "E", "S", "m"};
  return kMarkers[static_cast<std::size_t>(kind)];
}

// Matches kind names without regard to case. Text that names no kind becomes Section, and
// "section" itself gets there the same way, so an unknown doc_type in a reply does not fail the
// lookup.
ApiRefKind parse_api_ref_kind(std::string_view text) {
  std::string lower = unicode_lower(text);
  for (ApiRefKind k : {ApiRefKind::Class, ApiRefKind::Method, ApiRefKind::Property,
                       ApiRefKind::Event, ApiRefKind::Member}) {
    if (lower == kind_name(k)) return k;
  }
  return ApiRefKind::Section;
}

ApiRefError ApiRefError::unknown_engine(std::string text) {
  // Built before the call below, which moves `text` into the payload.
  std::string message =
      fmt::format("Unknown engine: {}. Valid engines: unity, unreal_ue4, unreal_ue5", text);
  return ApiRefError(Kind::UnknownEngine, std::move(text), message);
}
ApiRefError ApiRefError::section_not_found(std::string name) {
  std::string message = "Section not found: " + name;
  return ApiRefError(Kind::SectionNotFound, std::move(name), message);
}
ApiRefError ApiRefError::auth_error() {
  return ApiRefError(Kind::AuthError, "", "Authentication failed");
}
ApiRefError ApiRefError::request_failed(std::string text) {
  std::string message = "API request failed: " + text;
  return ApiRefError(Kind::RequestFailed, std::move(text), message);
}

// A fixed text for each kind, with the payload left out; the engine, section or failure text a
// caller supplied appears in the full message and in debug_form, not here.
std::string_view ApiRefError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::UnknownEngine:
      return "Unknown engine";
    case Kind::SectionNotFound:
      return "Section not found";
    case Kind::AuthError:
      return "Authentication failed";
    case Kind::RequestFailed:
      break;
  }
  return "Request failed";
}

// The kind's name with its payload as JSON text in parentheses, such as SectionNotFound("Hand").
// AuthError has an empty payload and is shown by its name alone. The name table is indexed by Kind
// and must keep its order.
std::string ApiRefError::debug_form() const {
  static constexpr std::array<std::string_view, 4> kNames = {"UnknownEngine", "SectionNotFound",
                                                             "AuthError", "RequestFailed"};
  std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::AuthError) return std::string(name);
  return fmt::format("{}({})", name, util::json_text(Json(payload_)));
}

// Case is ignored, so "Unity" and "UNREAL_UE5" are accepted, but surrounding spaces are not
// trimmed. The error carries the text as it was given.
ApiRefEngine parse_api_ref_engine(std::string_view text) {
  // U+0130 lower-cases to "i" and a combining dot, which matches no name.
  if (!contains(text, "\xC4\xB0")) {
    std::string lower = unicode_lower(text);
    for (ApiRefEngine e : kAllEngines) {
      if (lower == engine_name(e)) return e;
    }
  }
  throw ApiRefError::unknown_engine(std::string(text));
}

// --- index -------------------------------------------------------------------

std::vector<std::size_t> split_api_sections(std::string_view text, std::string_view marker) {
  // Collects the offset of every line that begins with `marker`. The marker's trailing space keeps
  // the levels apart: "## Grab" does not begin with "# ", so splitting by "# " leaves the deeper
  // headings inside their section.
  std::vector<std::size_t> starts;
  if (text.starts_with(marker)) starts.push_back(0);
  std::size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string_view::npos) {
    if (text.substr(pos + 1).starts_with(marker)) {
      starts.push_back(pos + 1);
      // Steps over the line break and the marker. In "# A\n# B" the break is at 3, the second
      // start is 4, and the search goes on from 6.
      pos += 1 + marker.size();
    } else {
      pos += 1;
    }
  }
  return starts;
}

std::pair<std::string, std::string> split_section_heading(std::string_view section,
                                                          std::string_view marker) {
  // The rest of the first line is the heading and everything after it the body, both trimmed. A
  // section of one line has an empty body.
  if (section.starts_with(marker)) section.remove_prefix(marker.size());
  std::size_t nl = section.find('\n');
  if (nl == std::string_view::npos) return {std::string(trim_unicode(section)), std::string()};
  return {std::string(trim_unicode(section.substr(0, nl))),
          std::string(trim_unicode(section.substr(nl)))};
}

std::vector<std::string> split_camel_case(std::string_view word) {
  // Two lists in step, one element per character: the code points to test a letter against its
  // neighbours, and the original bytes to copy into the part.
  std::vector<char32_t> chars;
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < word.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(word, i, cp);
    // A byte that does not decode stands as one character that is neither upper nor lower case;
    // its own byte is still copied to the part.
    if (n == 0) n = 1, cp = 0xFFFD;
    chars.push_back(cp);
    bytes.push_back(word.substr(i, n));
    i += n;
  }
  std::vector<std::string> parts;
  std::string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (is_unicode_upper(c)) {
      bool prev_lower = i > 0 && is_unicode_lower(chars[i - 1]);
      bool next_lower = i + 1 < chars.size() && is_unicode_lower(chars[i + 1]);
      // An upper-case letter opens a new part when a lower-case letter stands on either side of
      // it, which keeps runs of capitals together. "HTTPServer" gives "http" and "server", since
      // only the S has a lower-case neighbour. "OnSelect2D" gives "on" and "select2d": the D
      // follows a digit and ends the word.
      if (!current.empty() && (prev_lower || next_lower)) {
        parts.push_back(std::move(current));
        // A moved-from string has unspecified contents, so it is emptied before it is filled
        // again.
        current.clear();
      }
      // Only ASCII capitals are lowered; others keep their stored bytes. Text to be compared with
      // these parts has to go through the same function.
      if (c >= 'A' && c <= 'Z') {
        current += static_cast<char>(c - 'A' + 'a');
      } else {
        current += bytes[i];
      }
    } else {
      current += bytes[i];
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Words are runs of letters, digits and "_", and each is split further at its capitals; all other
// characters only separate. "Foo.OnSelect(int x)" gives "foo", "on", "select", "int", "x". Repeats
// are kept, as the entry's length is counted from them.
std::vector<std::string> tokenize_api_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t word_start = std::string_view::npos;
  // Ends the open word just before `end` and does nothing when no word is open, so it can be
  // called for every separator.
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    for (auto& part : split_camel_case(text.substr(word_start, end - word_start))) {
      tokens.push_back(std::move(part));
    }
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    bool word_char = n != 0 && (cp == '_' || is_unicode_alnum(cp));
    // An undecodable byte separates words like punctuation; stepping over one byte keeps the loop
    // moving.
    if (n == 0) n = 1;
    if (word_char) {
      if (word_start == std::string_view::npos) word_start = i;
    } else {
      flush(i);
    }
    i += n;
  }
  // A word that reaches the end of the text has no separator after it to close it.
  flush(text.size());
  return tokens;
}

// Makes entries for three heading levels, in document order with each parent before its children.
// "# Hand", "## Grab()" and "### Speed" become "Hand", "Hand.Grab()" and "Hand.Grab().Speed", the
// last two naming the entry one level up as parent. Returns nothing when the text is too short or
// has no "# " section.
std::optional<ApiRefIndex> build_api_ref_index(ApiRefEngine engine, std::string_view text) {
  const std::string_view name = engine_name(engine);
  if (trim_unicode(text).size() < kMinTextBytes) {
    log::info(kApiRefsLog, "API refs for {} is empty/placeholder, skipping", name);
    return std::nullopt;
  }
  ApiRefIndex index;
  for_each_section(text, "# ", [&](std::string_view section) {
    auto [t1, b1] = split_section_heading(section, "# ");
    index.entries.push_back(make_entry(t1, b1, t1 + "\n" + cut(b1, kClassIndexedBytes),
                                       std::nullopt, ApiRefKind::Class));
    // `t1` is a structured binding, which not every compiler lets a lambda capture by default; the
    // alias makes it a plain reference. It stays valid because for_each_section finishes its calls
    // before it returns.
    for_each_section(b1, "## ", [&, &t1 = t1](std::string_view sub) {
      auto [t2, b2] = split_section_heading(sub, "## ");
      std::string n2 = t1 + "." + t2;
      // `b2` goes in whole, members included, so a member's words are found under its subsection
      // as well as under its own entry.
      index.entries.push_back(make_entry(n2, b2, n2 + "\n" + b2, t1, subsection_kind(t2, b2)));
      for_each_section(b2, "### ", [&](std::string_view mem) {
        if (mem.starts_with("### ")) mem.remove_prefix(4);
        // Without a line break `nl` is npos: substr(0, nl) then takes the whole text as the
        // heading, but substr(nl) would throw, hence the test for the body.
        std::size_t nl = mem.find('\n');
        std::string t3(trim_unicode(mem.substr(0, nl)));
        std::string b3 = nl == std::string_view::npos ? std::string()
                                                      : std::string(trim_unicode(mem.substr(nl)));
        std::string n3 = n2 + "." + t3;
        index.entries.push_back(make_entry(n3, b3, n3 + "\n" + b3, n2, member_kind(t3, b3)));
      });
    });
  });
  if (index.entries.empty()) {
    log::info(kApiRefsLog, "No API entries parsed for {}, skipping", name);
    return std::nullopt;
  }
  // The length total counts every token, while doc_freq counts each entry once per distinct token.
  // An entry with "on", "select", "on" adds 3 to the total and 1 to the count of "on".
  std::uint64_t total = 0;
  for (const auto& entry : index.entries) {
    total += entry.tokens.size();
    std::set<std::string_view> distinct(entry.tokens.begin(), entry.tokens.end());
    for (std::string_view token : distinct) ++index.doc_freq[std::string(token)];
  }
  // The check for empty entries above keeps this from dividing by zero.
  index.avg_doc_len = static_cast<double>(total) / static_cast<double>(index.entries.size());
  log::info(kApiRefsLog, "Indexed {} API entries for {} ({} unique terms)", index.entries.size(),
            name, index.doc_freq.size());
  return index;
}

// --- holder and statistics ----------------------------------------------------

struct ApiRefHolder::Cells {
  // Views only: the characters must outlive the holder, since an index is built from them when it
  // is first asked for. The slot in both arrays is the engine's enumerator value, so the texts
  // must be given in that order.
  std::array<std::string_view, 3> texts;
  // Optional, so that an engine whose text yields no index still has a result to hold.
  std::array<util::BuiltOnce<std::optional<ApiRefIndex>>, 3> indexes;
  util::BuiltOnce<api::HttpClient> client;
};

ApiRefHolder::ApiRefHolder()
    : ApiRefHolder({embedded_api_ref_text(ApiRefEngine::Unity),
                    embedded_api_ref_text(ApiRefEngine::UnrealUe4),
                    embedded_api_ref_text(ApiRefEngine::UnrealUe5)}) {}

ApiRefHolder::ApiRefHolder(std::array<std::string_view, 3> texts)
    : cells_(std::make_unique<Cells>()) {
  cells_->texts = texts;
}

// Defined here because destroying `cells_` needs the complete Cells, which this file alone
// defines.
ApiRefHolder::~ApiRefHolder() = default;

// Null means the engine's text gave no index. Otherwise the pointer leads into the holder's own
// cell and must not be used after the holder is gone.
const ApiRefIndex* ApiRefHolder::index(ApiRefEngine engine) const {
  auto i = static_cast<std::size_t>(engine);
  const auto& index =
      cells_->indexes[i].get([&] { return build_api_ref_index(engine, cells_->texts[i]); });
  return index ? &*index : nullptr;
}

api::HttpClient ApiRefHolder::client() const {
  return cells_->client.get([] {
    try {
      return api::default_http_client();
    } catch (const std::exception&) {
      // If the default client cannot be made, lookups go on with the plain one instead of failing
      // here.
      return api::plain_http_client();
    }
  });
}

// Nothing for an engine without an index. Only kinds that occur get a count; the others are absent
// from type_counts, not zero.
std::optional<ApiEngineStats> api_ref_type_counts(const ApiRefHolder& holder, ApiRefEngine engine) {
  const ApiRefIndex* index = holder.index(engine);
  if (!index) return std::nullopt;
  ApiEngineStats stats;
  stats.engine = std::string(engine_name(engine));
  stats.total_entries = index->entries.size();
  for (const auto& entry : index->entries) ++stats.type_counts[std::string(kind_name(entry.kind))];
  return stats;
}

std::vector<ApiEngineStats> collect_api_ref_stats(const ApiRefHolder& holder,
                                                  const std::vector<ApiRefEngine>& engines) {
  std::vector<ApiEngineStats> out;
  out.reserve(4);
  // Engines without an index are passed over, so the result may be shorter than the list asked
  // for, in the same order.
  for (ApiRefEngine e : engines) {
    if (auto stats = api_ref_type_counts(holder, e)) out.push_back(std::move(*stats));
  }
  return out;
}

// With no statistics, JSON still gives an "engines" list, Plain gives empty text and Table its
// heading alone. JSON and Plain return from the switch; Table leaves it for the code below.
std::string format_api_stats(const std::vector<ApiEngineStats>& stats, OutputFormat format) {
  std::string out;
  switch (format) {
    case OutputFormat::Json: {
      Json engines = Json::array();
      for (const auto& s : stats) {
        Json counts = Json::object();
        for (const auto& [kind, n] : s.type_counts) counts[kind] = n;
        engines.push_back(Json{{"engine", s.engine},
                               {"total_entries", s.total_entries},
                               {"type_counts", std::move(counts)}});
      }
      return to_pretty_json(Json{{"engines", std::move(engines)}}) + "\n";
    }
    case OutputFormat::Plain:
      for (const auto& s : stats) out += fmt::format("{}: {} entries\n", s.engine, s.total_entries);
      return out;
    case OutputFormat::Table:
      break;
  }
  out = "API Reference Statistics:\n\n";
  for (const auto& s : stats) {
    out += fmt::format("{}:\n  Total entries: {}\n  By type:\n", s.engine, s.total_entries);
    for (const auto& [kind, n] : s.type_counts) out += fmt::format("    {}: {}\n", kind, n);
    out += "\n";
  }
  return out;
}

// --- remote lookups -------------------------------------------------------------

std::vector<ApiRefSearchHit> parse_api_search_reply(std::string_view body) {
  Json doc = util::parse_json_strict(body);
  expect_object(doc, "struct PaltoSearchResponse", "$");
  const Json& results = member(doc, "results", "$");
  if (!results.is_array()) wrong(results, "a sequence", "results");
  std::vector<ApiRefSearchHit> hits;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string where = fmt::format("results[{}]", i);
    const Json& r = results[i];
    expect_object(r, "struct PaltoSearchResult", where);
    ApiRefSearchHit hit;
    hit.name = required_text(r, "name", where);
    hit.doc_type = parse_api_ref_kind(required_text(r, "doc_type", where));
    hit.content = nullable_text(r, "snippet", where);
    // A missing score leaves the hit's initial value, but a null one is an error, unlike a null
    // snippet, which reads as empty.
    if (auto it = r.find("score"); it != r.end()) {
      if (!it->is_number()) wrong(*it, "f64", where + ".score");
      hit.score = it->get<double>();
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

ApiRefDetails parse_api_detail_reply(std::string_view body, ApiRefEngine engine) {
  Json doc = util::parse_json_strict(body);
  expect_object(doc, "struct PaltoDetailResponse", "$");
  ApiRefDetails details;
  details.name = required_text(doc, "name", "$");
  details.doc_type = parse_api_ref_kind(required_text(doc, "doc_type", "$"));
  // Taken from the request, not from the reply.
  details.engine = std::string(engine_name(engine));
  details.full_text = nullable_text(doc, "content", "$");
  // A missing or null list means no children; each child that is given must have both a name and a
  // doc_type.
  if (auto it = doc.find("children"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) wrong(*it, "a sequence", "children");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const std::string where = fmt::format("children[{}]", i);
      const Json& c = (*it)[i];
      expect_object(c, "struct PaltoDetailChild", where);
      details.children.push_back(
          ApiRefChild{required_text(c, "name", where),
                      parse_api_ref_kind(required_text(c, "doc_type", where))});
    }
  }
  return details;
}

namespace {

// One lookup: the request, the transport and status errors, the body.
std::string palto_get(const ApiRefHolder& holder, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      const std::optional<api::Token>& token,
                      const std::optional<std::string>& missing_name) {
  // The caller's token is used when there is one, otherwise the application's own.
  const api::Token bearer =
      token ? *token : api::Token::checked(api::qdx_app_access_token(), "built into vorn");
  std::string url = api::palto_api_base_url() + std::string(path);
  // Parameters join a query already begun in the base URL or path with "&", and otherwise begin
  // one with "?".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += util::form_urlencode(params);

  api::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + bearer.text()}, {"X-API-Version", "1.0.0"}};
  request.timeout = std::chrono::seconds(30);
  // At most 8 MiB of reply is accepted.
  request.max_body = std::size_t{8} << 20;
  api::CheckedReply reply;
  try {
    reply = api::fetch_checked(holder.client(), request);
  } catch (const api::HttpError& e) {
    // Tested before is_connect, so an error that is both, such as a connection attempt that ran
    // out of time, is reported as a timeout.
    if (e.is_timeout()) {
      throw ApiRefError::request_failed("Palto API request timed out. Please try again.");
    }
    if (e.is_connect()) {
      throw ApiRefError::request_failed(
          fmt::format("Failed to connect to Palto API: {}", e.what()));
    }
    throw ApiRefError::request_failed(e.what());
  }
  // The status is judged before the body: a refused request whose body also failed to arrive is
  // reported by its status, and body_error matters only after a success.
  if (reply.head.status == 401) throw ApiRefError::auth_error();
  // Only a detail lookup passes a name. A search passes none, so its 404 falls through to the
  // general "HTTP ..." failure.
  if (reply.head.status == 404 && missing_name) throw ApiRefError::section_not_found(*missing_name);
  if (!reply.success()) {
    throw ApiRefError::request_failed("HTTP " + api::status_text(reply.head.status));
  }
  if (reply.body_error) throw ApiRefError::request_failed(reply.body_error->what());
  return std::move(reply.body);
}

}  // namespace

std::vector<ApiRefSearchHit> search_api_refs(const ApiRefHolder& holder, std::string_view query,
                                             ApiRefEngine engine,
                                             std::optional<std::uint64_t> max_results,
                                             const std::optional<api::Token>& token) {
  log::info(kApiRefsLog, "Querying Palto API doc search: query='{}', platform='{}'", query,
            engine_name(engine));
  // The limit, 20 unless given, is applied by the server; the reply's hits are not cut to it here.
  std::string body = palto_get(holder, "/api-doc-search",
                               {{"query", std::string(query)},
                                {"limit", std::to_string(max_results.value_or(20))},
                                {"platform", std::string(engine_name(engine))}},
                               token, std::nullopt);
  try {
    return parse_api_search_reply(body);
  } catch (const util::JsonError& e) {
    // A malformed reply is reported like a failed request, so callers do not have to handle JSON
    // errors separately.
    throw ApiRefError::request_failed(fmt::format("JSON parse error: {}", e.what()));
  }
}

ApiRefDetails get_api_ref_details(const ApiRefHolder& holder, std::string_view name,
                                  ApiRefEngine engine, const std::optional<api::Token>& token) {
  log::info(kApiRefsLog, "Querying Palto API doc detail: name='{}', platform='{}'", name,
            engine_name(engine));
  // The name goes out as a parameter and is also handed over as the one a 404 reports as not
  // found.
  std::string body =
      palto_get(holder, "/api-doc-detail",
                {{"name", std::string(name)}, {"platform", std::string(engine_name(engine))}},
                token, std::string(name));
  try {
    return parse_api_detail_reply(body, engine);
  } catch (const util::JsonError& e) {
    throw ApiRefError::request_failed(fmt::format("JSON parse error: {}", e.what()));
  }
}

std::string format_api_search_results(std::string_view query, std::string_view engine,
                                      const std::vector<ApiRefSearchHit>& hits, std::size_t total,
                                      std::size_t shown) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("# API Search Results for \"{}\" (engine: {})", query, engine));
  // Both numbers are the caller's and are not compared with hits.size().
  lines.push_back(fmt::format("**{} match(es), showing top {}**", total, shown));
  lines.emplace_back();
  if (hits.empty()) {
    lines.emplace_back("_No matching API entries found._");
    lines.emplace_back();
    lines.emplace_back("**Tips:**");
    lines.emplace_back("- Try class names like 'HandGrabInteractable'");
    lines.emplace_back("- Search for method names like 'OnSelect'");
    lines.emplace_back("- Use get_api_details for full section info");
  }
  for (const auto& hit : hits) {
    // An answer to the assistant, not a terminal: JSON escapes it.
    lines.push_back(fmt::format("[{}] **{}** ({})", kind_marker(hit.doc_type), hit.name.raw(),
                                kind_name(hit.doc_type)));
    // The excerpt is the first line of the content, trimmed and held to kExcerptBytes. The "..."
    // follows every excerpt, cut or not, and a hit whose first line is blank gets no excerpt line.
    std::string_view first = hit.content.raw();
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    std::string_view excerpt = utf8_prefix(trim_unicode(first), kExcerptBytes);
    if (!excerpt.empty()) lines.push_back(fmt::format("   {}...", excerpt));
    lines.emplace_back();
  }
  std::string out;
  // Breaks go between lines only, so the text for no hits ends at the last tip without one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // The last hit's empty line still ends with its line break.
  if (!hits.empty()) out += '\n';
  return out;
}

// JSON carries the whole content and Plain leaves it out; Table shows it shortened. Only Table has
// a sentence for no hits: Plain then returns empty text and JSON an empty list.
std::string format_api_search_output(const std::vector<ApiRefSearchHit>& hits,
                                     std::string_view query, std::string_view engine,
                                     OutputFormat format) {
  std::string out;
  switch (format) {
    case OutputFormat::Json: {
      Json list = Json::array();
      for (const auto& h : hits) {
        list.push_back(Json{{"name", h.name},
                            {"doc_type", kind_name(h.doc_type)},
                            {"content", h.content},
                            {"score", h.score}});
      }
      return to_pretty_json(list) + "\n";
    }
    case OutputFormat::Plain:
      for (const auto& h : hits) {
        // Plain gives the score in full and Table rounds it to two decimals: 0.125 and 12 stay as
        // they are here, while Table writes 12 as "12.00".
        out +=
            fmt::format("{} ({}): {}\n", h.name, kind_name(h.doc_type), shortest_decimal(h.score));
      }
      return out;
    case OutputFormat::Table:
      break;
  }
  if (hits.empty()) return fmt::format("No results found for '{}' in {}\n", query, engine);
  out = fmt::format("Found {} result(s) for '{}' in {}:\n\n", hits.size(), query, engine);
  for (const auto& h : hits) {
    out += fmt::format("[{:.2f}] {} ({})\n", h.score, h.name, kind_name(h.doc_type));
    // Cut before it is shown, so that no escape is cut in two.
    const std::string& raw = h.content.raw();
    // Content of exactly 150 bytes is shown whole; from 151 on it is cut and "..." is added.
    util::OutsideText content =
        raw.size() <= kTableContentBytes ? raw : cut(raw, kTableContentBytes) + "...";
    out += fmt::format("    {}\n\n", content.shown_lines());
  }
  return out;
}

// Plain and Table share one markdown layout. JSON has a "children" list even when it is empty,
// while the markdown drops that heading.
std::string format_api_details_output(const ApiRefDetails& details, OutputFormat format) {
  if (format == OutputFormat::Json) {
    Json children = Json::array();
    for (const auto& c : details.children) {
      children.push_back(Json{{"name", c.name}, {"doc_type", kind_name(c.doc_type)}});
    }
    return to_pretty_json(Json{{"name", details.name},
                               {"doc_type", kind_name(details.doc_type)},
                               {"engine", details.engine},
                               {"full_text", details.full_text},
                               {"children", std::move(children)}}) +
           "\n";
  }
  std::string out = fmt::format("# {} ({})\n\n{}\n", details.name, kind_name(details.doc_type),
                                details.full_text.shown_lines());
  if (!details.children.empty()) {
    out += "\n## Children:\n\n";
    for (const auto& c : details.children) {
      out += fmt::format("- {} ({})\n", c.name, kind_name(c.doc_type));
    }
  }
  return out;
}

}  // namespace vorn::knowledge::api_refs
