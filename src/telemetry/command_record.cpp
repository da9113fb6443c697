#include "telemetry/command_record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "util/unrecorded.hpp"

namespace vorn::telemetry {

namespace {

constexpr std::size_t kMaxValueBytes = 200;
constexpr std::size_t kShortestTypedText = 3;

// Ids whose values are never recorded. The assistant server's account token
// option is as secret as the others.
constexpr std::array<std::string_view, 10> kSensitiveIds = {
    "token",     "passwd",     "secret",       "api_key",       "password",
    "auth_code", "credential", "access_token", "profile_token", "vexa_plim_token"};

constexpr std::array<std::string_view, 4> kSensitiveKeywords = {"password", "passwd", "secret",
                                                                "credential"};

bool is_sensitive_id(std::string_view id) {
  return std::find(kSensitiveIds.begin(), kSensitiveIds.end(), id) != kSensitiveIds.end();
}

bool has_sensitive_keyword(const std::string& value) {
  const std::string lower = unicode_lower(value);
  return std::any_of(kSensitiveKeywords.begin(), kSensitiveKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

// A request member's value with the command line's rules applied at every
// depth: sensitive names and texts redacted, long texts cut.
nlohmann::ordered_json redact_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (has_sensitive_keyword(text)) return "<redacted: sensitive keyword>";
    return truncate_telemetry_value({text}).front();
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(redact_value(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items())
      out[key] = is_sensitive_id(key) ? nlohmann::ordered_json("<redacted>") : redact_value(item);
    return out;
  }
  return value;
}

std::vector<std::string> chain(const cli::ArgMatches& matches, const cli::ArgMatches** leaf) {
  std::vector<std::string> names;
  const cli::ArgMatches* m = &matches;
  while (const std::string* name = m->subcommand_name()) {
    names.push_back(*name);
    m = m->subcommand_matches();
  }
  if (leaf) *leaf = m;
  return names;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string invoked_command_path(const cli::ArgMatches& matches) {
  auto names = chain(matches, nullptr);
  return names.empty() ? "unknown" : join(names);
}

std::optional<std::string> telemetry_args_json(const cli::ArgMatches& matches) {
  const cli::ArgMatches* leaf = nullptr;
  auto names = chain(matches, &leaf);
  nlohmann::json record = nlohmann::json::object();
  record["command_path"] = join(names);
  record["subcommands"] = names;
  nlohmann::json args = nlohmann::json::object();
  for (const auto& id : leaf->ids()) {
    if (id.empty() || id[0] == '_' || (id[0] >= 'A' && id[0] <= 'Z')) continue;
    if (is_sensitive_id(id)) {
      args[id] = "<redacted>";
      continue;
    }
    const cli::MatchedArg* m = leaf->get(id);
    if (!m) continue;
    if (std::any_of(m->values.begin(), m->values.end(), has_sensitive_keyword)) {
      args[id] = "<redacted: sensitive keyword>";
      continue;
    }
    // What the user typed is no record's: only how long it was.
    std::vector<std::string> values;
    if (m->kind == cli::ValueKind::Fixed) {
      values = truncate_telemetry_value(m->values);
    } else {
      for (const auto& v : m->values) values.push_back(text_placeholder(v));
    }
    if (values.empty()) {
      args[id] = true;
    } else if (values.size() == 1) {
      args[id] = values.front();
    } else {
      args[id] = values;
    }
  }
  record["args"] = std::move(args);
  try {
    return util::json_text(record, -1, util::InvalidUtf8::Replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> redact_request_json(std::string_view json) {
  try {
    auto parsed = nlohmann::ordered_json::parse(json);
    return util::json_text(redact_value(parsed), -1, util::InvalidUtf8::Replace);
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON could hold anything: it is not recorded.
    return std::nullopt;
  }
}

std::string text_placeholder(std::string_view text) {
  // Characters, not bytes: a name in any script counts as it reads.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return fmt::format("<text, {} character{}>", characters, characters == 1 ? "" : "s");
}

std::vector<std::string> typed_texts(const cli::ArgMatches& matches) {
  std::vector<std::string> texts;
  for (const cli::ArgMatches* m = &matches; m; m = m->subcommand_matches()) {
    for (const auto& id : m->ids()) {
      const cli::MatchedArg* arg = m->get(id);
      if (!arg || arg->kind != cli::ValueKind::Typed || arg->source == cli::ValueSource::Default)
        continue;
      texts.insert(texts.end(), arg->values.begin(), arg->values.end());
    }
  }
  // A global option stands at every level.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

namespace {

// What of an error's text a record keeps at most, before the texts are
// taken out of it: no message costs the scrub, or the record, more.
constexpr std::size_t kMaxMessageBytes = 4096;
// The shortest run of a typed text that counts as a piece of it anywhere in
// a message. Five bytes carry too little of a token or a name to tell it,
// while shorter runs would take most of vorn's own words ("file", "error")
// out of every message once a long text was typed.
constexpr std::size_t kShortestPiece = 6;
// The shortest run that counts as a typed text cut short where a message
// shows a text cut (its end, an ellipsis).
constexpr std::size_t kShortestCut = 4;
// How many layers of encoding are read (a query percent-encoded twice and
// escaped in JSON is three).
constexpr int kMaxDecodings = 4;

// The byte two hex digits at `at` of `text` spell, if they do.
std::optional<unsigned char> hex_byte(std::string_view text, std::size_t at) {
  if (text.size() < at + 2 || util::hex_value(text[at]) < 0 || util::hex_value(text[at + 1]) < 0) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(util::hex_value(text[at]) * 16 + util::hex_value(text[at + 1]));
}

// The number `digits` hex digits at `at` spell.
std::optional<char32_t> hex_number(std::string_view text, std::size_t at, std::size_t digits) {
  if (text.size() < at + digits) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int digit = util::hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// What one encoding at `at` of `text` stands for, and how long it is.
struct Decoded {
  std::string bytes;
  std::size_t length;
};

std::optional<Decoded> code_point(char32_t c, std::size_t length) {
  if (c > 0x10FFFF || is_surrogate(c)) return std::nullopt;
  std::string bytes;
  util::append_utf8(c, bytes);
  return Decoded{std::move(bytes), length};
}

std::optional<Decoded> one_byte(unsigned char c, std::size_t length) {
  return Decoded{std::string(1, static_cast<char>(c)), length};
}

// "\u00e9", "\ud83d\ude00" (a pair of surrogates), "\u{e9}", "\U000000e9".
std::optional<Decoded> unicode_escape(std::string_view rest) {
  if (rest[1] == 'U') {
    if (const auto c = hex_number(rest, 2, 8)) return code_point(*c, 10);
    return std::nullopt;
  }
  if (rest.size() > 2 && rest[2] == '{') {
    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos || close < 4 || close > 9) return std::nullopt;
    if (const auto c = hex_number(rest, 3, close - 3)) return code_point(*c, close + 1);
    return std::nullopt;
  }
  const auto high = hex_number(rest, 2, 4);
  if (!high) return std::nullopt;
  if (*high < 0xD800 || *high > 0xDBFF) return code_point(*high, 6);
  if (rest.size() < 12 || rest[6] != '\\' || rest[7] != 'u') return std::nullopt;
  const auto low = hex_number(rest, 8, 4);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return code_point(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00), 12);
}

// A backslash escape: C's, JSON's, a shell's or a quoted text's.
std::optional<Decoded> backslash_escape(std::string_view rest) {
  if (rest.size() < 2) return std::nullopt;
  constexpr std::pair<char, char> kOneLetter[] = {
      {'"', '"'},  {'\'', '\''}, {'\\', '\\'}, {'/', '/'},  {'`', '`'},  {'n', '\n'}, {'r', '\r'},
      {'t', '\t'}, {'b', '\b'},  {'f', '\f'},  {'v', '\v'}, {'a', '\a'}, {'e', '\x1b'}, {' ', ' '},
  };
  for (const auto& [letter, byte] : kOneLetter) {
    if (rest[1] == letter) return one_byte(static_cast<unsigned char>(byte), 2);
  }
  if (rest[1] == 'x') {
    if (const auto byte = hex_byte(rest, 2)) return one_byte(*byte, 4);
    return std::nullopt;
  }
  if (rest[1] == 'u' || rest[1] == 'U') return unicode_escape(rest);
  // Octal: "\303\251", "\0".
  unsigned value = 0;
  std::size_t end = 1;
  while (end < 4 && end < rest.size() && rest[end] >= '0' && rest[end] <= '7') {
    value = value * 8 + static_cast<unsigned>(rest[end] - '0');
    ++end;
  }
  if (end == 1 || value > 0xFF) return std::nullopt;
  return one_byte(static_cast<unsigned char>(value), end);
}

// "&amp;", "&#49;", "&#x31;".
std::optional<Decoded> html_entity(std::string_view rest) {
  constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
  };
  for (const auto& [name, byte] : kNamed) {
    if (rest.starts_with(name)) return one_byte(static_cast<unsigned char>(byte), name.size());
  }
  if (!rest.starts_with("&#")) return std::nullopt;
  const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
  const std::size_t digits = hex ? 3 : 2;
  const std::size_t close = rest.find(';', digits);
  if (close == std::string_view::npos || close == digits || close > digits + 8) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = digits; i < close; ++i) {
    const int digit = hex ? util::hex_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  return code_point(value, close + 1);
}

// The encoding that starts at `at` of `text`, if one does: percent's, a
// backslash escape, an HTML entity, a shell's quote inside quotes ("'\''",
// "'\"'\"'").
std::optional<Decoded> encoded_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (rest.front()) {
    case '%':
      if (const auto byte = hex_byte(rest, 1)) return one_byte(*byte, 3);
      return std::nullopt;
    case '\\':
      return backslash_escape(rest);
    case '&':
      return html_entity(rest);
    case '\'':
      if (rest.starts_with("'\\''")) return one_byte('\'', 4);
      if (rest.starts_with("'\"'\"'")) return one_byte('\'', 5);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// One reading of a message: its bytes, each with the span of the message
// it stands for.
struct Reading {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> from;
};

Reading as_written(std::string_view message) {
  Reading r{std::string(message), {}};
  r.from.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) r.from.emplace_back(i, i + 1);
  return r;
}

// `r` with one layer of encodings read; nothing when it holds none.
std::optional<Reading> decoded(const Reading& r) {
  Reading out;
  out.text.reserve(r.text.size());
  out.from.reserve(r.text.size());
  bool any = false;
  for (std::size_t at = 0; at < r.text.size();) {
    if (auto encoding = encoded_at(r.text, at)) {
      const std::pair span{r.from[at].first, r.from[at + encoding->length - 1].second};
      for (const char c : encoding->bytes) {
        out.text += c;
        out.from.push_back(span);
      }
      at += encoding->length;
      any = true;
    } else {
      out.text += r.text[at];
      out.from.push_back(r.from[at]);
      ++at;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// A plus may stand for a space (a form's encoding): both read as one.
unsigned char folded(char c) { return c == '+' ? ' ' : static_cast<unsigned char>(c); }

// The substrings of one reading (a suffix automaton), to find, for each of
// its bytes, the longest run ending there that a typed text holds too: in
// time linear in the reading and the text, and memory in the reading alone.
class Substrings {
 public:
  explicit Substrings(std::string_view text) {
    states_.reserve(2 * text.size() + 1);
    states_.push_back({});
    int last = 0;
    for (const char c : text) {
      last = extend(last, folded(c));
      ends_.push_back(last);
    }
    // The states by length, so that every link comes before its states.
    std::vector<std::size_t> count(text.size() + 2, 0);
    for (const State& s : states_) ++count[static_cast<std::size_t>(s.length) + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    by_length_.resize(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) {
      by_length_[count[static_cast<std::size_t>(states_[i].length)]++] = static_cast<int>(i);
    }
  }

  // For each byte of the reading, how long the longest run ending there is
  // that `typed` holds as well.
  std::vector<int> runs_held_by(std::string_view typed) const {
    std::vector<int> best(states_.size(), 0);
    int state = 0;
    int length = 0;
    for (const char c : typed) {
      const unsigned char byte = folded(c);
      while (state != 0 && next(state, byte) < 0) {
        state = states_[state].link;
        length = states_[state].length;
      }
      if (const int to = next(state, byte); to >= 0) {
        state = to;
        ++length;
      }
      best[state] = std::max(best[state], length);
    }
    // Every suffix of a run held is held: a state's own strings up to its
    // best, its links' all. `best` becomes the longest held run that is a
    // suffix of the state's strings.
    for (auto i = by_length_.rbegin(); i != by_length_.rend(); ++i) {
      const State& s = states_[*i];
      if (*i != 0 && best[*i] > 0) best[s.link] = states_[s.link].length;
    }
    for (const int i : by_length_) {
      if (i != 0 && best[i] == 0) best[i] = best[states_[i].link];
    }
    std::vector<int> runs(ends_.size());
    for (std::size_t e = 0; e < ends_.size(); ++e) runs[e] = best[ends_[e]];
    return runs;
  }

 private:
  static std::array<int, 256> filled(int value) {
    std::array<int, 256> a{};
    a.fill(value);
    return a;
  }

  struct State {
    int length = 0;
    int link = -1;
    std::vector<std::pair<unsigned char, int>> next;
  };

  int next(int state, unsigned char c) const {
    if (state == 0) return root_next_[c];
    for (const auto& [byte, to] : states_[state].next) {
      if (byte == c) return to;
    }
    return -1;
  }

  void set_next(int state, unsigned char c, int to) {
    if (state == 0) {
      root_next_[c] = to;
      return;
    }
    for (auto& [byte, target] : states_[state].next) {
      if (byte == c) {
        target = to;
        return;
      }
    }
    states_[state].next.emplace_back(c, to);
  }

  int extend(int last, unsigned char c) {
    const int made = static_cast<int>(states_.size());
    states_.push_back({states_[last].length + 1, -1, {}});
    int p = last;
    while (p >= 0 && next(p, c) < 0) {
      set_next(p, c, made);
      p = states_[p].link;
    }
    if (p < 0) {
      states_[made].link = 0;
      return made;
    }
    const int q = next(p, c);
    if (states_[p].length + 1 == states_[q].length) {
      states_[made].link = q;
      return made;
    }
    const int clone = static_cast<int>(states_.size());
    states_.push_back({states_[p].length + 1, states_[q].link, states_[q].next});
    while (p >= 0 && next(p, c) == q) {
      set_next(p, c, clone);
      p = states_[p].link;
    }
    states_[q].link = clone;
    states_[made].link = clone;
    return made;
  }

  std::vector<State> states_;
  // The root's, where a text that the reading does not hold comes back
  // for each of its bytes: one look, not one per byte the reading has.
  std::array<int, 256> root_next_ = filled(-1);
  std::vector<int> ends_;       // the state of each prefix of the reading
  std::vector<int> by_length_;  // the states, shortest first
};

// An ellipsis at `at`: where a text shown cut short stops.
bool ellipsis_at(std::string_view message, std::size_t at) {
  const std::string_view rest = message.substr(at);
  return rest.starts_with("\u2026") || rest.starts_with("...") || rest.starts_with("<...");
}

// A span of the message that stands for (a piece of) the typed text of
// index `text`.
struct Piece {
  std::size_t start;
  std::size_t end;
  std::size_t text;
};

// The pieces of `texts` in one reading: every run that one of them holds, of
// kShortestPiece bytes or more (the whole text, when it is shorter), and of
// kShortestCut bytes where a text is shown cut short.
void find_pieces(const Reading& r, const std::vector<std::string>& texts, std::vector<Piece>& pieces) {
  const Substrings substrings(r.text);
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::vector<int> runs = substrings.runs_held_by(texts[t]);
    const std::size_t whole = texts[t].size();
    std::optional<Piece> open;
    for (std::size_t e = 0; e < runs.size(); ++e) {
      const bool cut_here = e + 1 == runs.size() || ellipsis_at(r.text, e + 1);
      const std::size_t least = std::min(cut_here ? kShortestCut : kShortestPiece, whole);
      const auto run = static_cast<std::size_t>(runs[e]);
      if (run < least) continue;
      const Piece piece{r.from[e + 1 - run].first, r.from[e].second, t};
      if (open && piece.start < open->end) {
        open->end = std::max(open->end, piece.end);
        continue;
      }
      if (open) pieces.push_back(*open);
      open = piece;
    }
    if (open) pieces.push_back(*open);
  }
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `message` with every piece of `texts` (each at least kShortestTypedText
// long, the longest first) replaced by its text's placeholder.
std::string replaced_in_any_form(const std::string& message, const std::vector<std::string>& texts) {
  std::vector<Piece> pieces;
  Reading reading = as_written(message);
  find_pieces(reading, texts, pieces);
  for (int layer = 0; layer < kMaxDecodings; ++layer) {
    auto next = decoded(reading);
    if (!next) break;
    reading = std::move(*next);
    find_pieces(reading, texts, pieces);
  }
  // Whole characters: a piece may start or end inside one.
  for (Piece& p : pieces) {
    while (p.start > 0 && continuation_byte(message[p.start])) --p.start;
    while (p.end < message.size() && continuation_byte(message[p.end])) ++p.end;
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.start < b.start; });
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    Piece merged = pieces[i];
    for (++i; i < pieces.size() && pieces[i].start < merged.end; ++i) {
      merged.end = std::max(merged.end, pieces[i].end);
      merged.text = std::min(merged.text, pieces[i].text);  // the longer text's
    }
    out.append(message, done, merged.start - done);
    out += text_placeholder(texts[merged.text]);
    done = merged.end;
  }
  out.append(message, done);
  return out;
}

// Whether `c` may stand in an address's scheme.
bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where an address written in a message ends.
bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '>';
}

// Where the placeholder of a typed text at `at` ends, if one starts there:
// it stands inside an address or a path as a whole.
std::optional<std::size_t> placeholder_end(std::string_view message, std::size_t at) {
  if (message.compare(at, 7, "<text, ") != 0) return std::nullopt;
  const std::size_t close = message.find('>', at);
  return close == std::string_view::npos ? message.size() : close + 1;
}

// Every address's path, query and fragment as "/…", its user's name and
// password left out: what a request was made of stays on the machine.
std::string without_address_paths(std::string message) {
  for (std::size_t found = message.find("://"); found != std::string::npos;
       found = message.find("://", found + 3)) {
    std::size_t scheme = found;
    while (scheme > 0 && scheme_char(message[scheme - 1])) --scheme;
    if (scheme == found) continue;
    const std::size_t host = found + 3;
    // The host (and port) end at the path, the query or the fragment.
    std::size_t end = host;
    while (end < message.size() && !ends_address(message[end]) && message[end] != '/' &&
           message[end] != '?' && message[end] != '#') {
      if (const auto skipped = placeholder_end(message, end)) {
        end = *skipped;
      } else if (message[end] == '<') {
        break;
      } else {
        ++end;
      }
    }
    const std::size_t at_sign = message.rfind('@', end == host ? host : end - 1);
    if (at_sign != std::string::npos && at_sign >= host && at_sign < end) {
      message.erase(host, at_sign + 1 - host);
      end -= at_sign + 1 - host;
    }
    std::size_t rest = end;
    while (rest < message.size() && !ends_address(message[rest])) {
      rest = placeholder_end(message, rest).value_or(rest + 1);
    }
    const bool root_only = rest == end + 1 && message[end] == '/';
    if (rest > end && !root_only) message.replace(end, rest - end, "/\u2026");
    found = end;
  }
  return message;
}


// Where a path may start in a message: after a space, a quote, a bracket or
// an equals sign.
bool starts_word(std::string_view message, std::size_t at) {
  if (at == 0) return true;
  constexpr std::string_view kBefore = " \t\n\r\"'`([=";
  return kBefore.find(message[at - 1]) != std::string_view::npos;
}

bool ends_path(char c) {
  constexpr std::string_view kAfter = " \t\n\r\"'`)]";
  return kAfter.find(c) != std::string_view::npos;
}

// Every absolute path ("/…", "~/…", a placeholder followed by "/…") as
// "<path>": a path names the user's folders, the user's name with them.
std::string without_paths(std::string message) {
  for (std::size_t at = 0; at < message.size(); ++at) {
    if (!starts_word(message, at)) continue;
    std::size_t tail = at;
    if (const auto placeholder = placeholder_end(message, at)) {
      tail = *placeholder;
    } else if (message[at] == '~') {
      tail = at + 1;
    }
    if (tail + 1 >= message.size() || message[tail] != '/' || ends_path(message[tail + 1]) ||
        message[tail + 1] == '/') {
      continue;
    }
    std::size_t end = tail;
    while (end < message.size() && !ends_path(message[end])) {
      end = placeholder_end(message, end).value_or(end + 1);
    }
    // The sentence's own stop after it.
    while (end > tail + 1 && std::string_view(":,.;").find(message[end - 1]) != std::string_view::npos) {
      --end;
    }
    message.replace(at, end - at, "<path>");
  }
  return message;
}

}  // namespace

std::string without_texts(std::string message, std::vector<std::string> texts) {
  for (auto& own : util::unrecorded_texts()) texts.push_back(std::move(own));
  // The home folder names the user wherever it stands.
  if (const auto home = platform::home_dir()) texts.push_back(home->string());
  // A few letters are no one's secret, and would be found in any word.
  std::erase_if(texts, [](const std::string& t) { return t.size() < kShortestTypedText; });
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // The longest first: a piece of both is named as the longer's.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const bool cut = message.size() > kMaxMessageBytes;
  if (cut) {
    std::size_t keep = kMaxMessageBytes;
    while (keep > 0 && continuation_byte(message[keep])) --keep;
    message.resize(keep);
  }
  message = without_paths(without_address_paths(replaced_in_any_form(message, texts)));
  if (cut) message += "<...truncated>";
  return message;
}

std::string error_on_record(const std::exception& error, std::vector<std::string> typed) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    if (const std::string_view kind = own->kind_on_record(); !kind.empty()) return std::string(kind);
  }
  return without_texts(error.what(), std::move(typed));
}

std::vector<std::string> truncate_telemetry_value(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (v.size() <= kMaxValueBytes) {
      out.push_back(v);
      continue;
    }
    std::size_t cut = kMaxValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    out.push_back(v.substr(0, cut) + "<...truncated>");
  }
  return out;
}

}  // namespace vorn::telemetry
