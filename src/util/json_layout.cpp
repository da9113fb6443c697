#include "util/json_layout.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/secret_names.hpp"

namespace vorn::util {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Just past the string whose opening quote is at `at` (the text's end when
// nothing closes it).
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return std::min(at + 1, text.size());
}

// Just past the comment that begins at `at` (a `//` comment ends before its
// line end), or npos when none begins there or nothing closes a `/*`.
std::size_t comment_end(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '/') return npos;
  if (text[at + 1] == '/') {
    const std::size_t end = text.find_first_of("\r\n", at + 2);
    return end == npos ? text.size() : end;
  }
  if (text[at + 1] == '*') {
    const std::size_t close = text.find("*/", at + 2);
    return close == npos ? npos : close + 2;
  }
  return npos;
}

struct Member;

// Where a value stands in its text; objects also know their members.
struct Value {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool object = false;
  std::vector<Member> members;
  std::vector<Value> elements;  // an array's
};

struct Member {
  std::string key;            // decoded
  std::size_t lead = 0;       // just after the `{` or `,` before it
  std::size_t key_begin = 0;  // the key's opening quote
  std::size_t key_end = 0;    // just after its closing quote
  Value value;
  std::size_t trail_end = 0;  // the `,` or `}` after it
  // The `}` of its object, when it is the last member: after a trailing
  // comma, else trail_end.
  std::size_t close = 0;
  bool trailing_comma = false;
};

// Walks a text that the strict reader has accepted (with its comments and
// trailing commas blanked, where they are allowed), so it only needs to find
// where things are, not to check them.
class Scanner {
 public:
  Scanner(std::string_view text, bool comments) : text_(text), comments_(comments) {}

  Value root() {
    // A byte order mark, which the reader passes over, is no value: it
    // stays in the text before the root like white space.
    if (text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) at_ = kByteOrderMark.size();
    skip_space();
    return value();
  }

 private:
  // The comment's end when one begins here, else npos.
  std::size_t comment_here() const { return comments_ ? comment_end(text_, at_) : npos; }

  void skip_space() {
    while (at_ < text_.size()) {
      if (is_space(text_[at_])) {
        ++at_;
      } else if (const std::size_t end = comment_here(); end != npos) {
        at_ = end;
      } else {
        return;
      }
    }
  }

  void skip_string() { at_ = string_end(text_, at_); }

  Value value() {
    Value v;
    v.begin = at_;
    if (at_ < text_.size() && text_[at_] == '{') {
      v.object = true;
      object_members(v);
    } else if (at_ < text_.size() && text_[at_] == '[') {
      array_elements(v);
    } else if (at_ < text_.size() && text_[at_] == '"') {
      skip_string();
    } else {
      while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != ',' &&
             text_[at_] != '}' && text_[at_] != ']' && text_[at_] != '/') {
        ++at_;
      }
    }
    v.end = at_;
    return v;
  }

  void array_elements(Value& v) {
    ++at_;  // [
    skip_space();
    while (at_ < text_.size() && text_[at_] != ']') {
      v.elements.push_back(value());
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        skip_space();
      }
    }
    ++at_;  // ]
  }

  void object_members(Value& v) {
    ++at_;  // {
    std::size_t lead = at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return;
    }
    while (at_ < text_.size()) {
      Member m;
      m.lead = lead;
      m.key_begin = at_;
      skip_string();
      m.key_end = at_;
      m.key = key_text(m.key_begin, m.key_end);
      skip_space();
      ++at_;  // :
      skip_space();
      m.value = value();
      skip_space();
      m.trail_end = at_;
      m.close = at_;
      const char next = at_ < text_.size() ? text_[at_] : '}';
      ++at_;
      if (next == '}') {
        v.members.push_back(std::move(m));
        return;
      }
      lead = at_;
      skip_space();
      if (at_ < text_.size() && text_[at_] == '}') {
        m.trailing_comma = true;
        m.close = at_++;
        v.members.push_back(std::move(m));
        return;
      }
      v.members.push_back(std::move(m));
    }
  }

  std::string key_text(std::size_t begin, std::size_t end) const {
    std::string_view quoted = text_.substr(begin, end - begin);
    if (quoted.find('\\') == std::string_view::npos) {
      return std::string(quoted.substr(1, quoted.size() - 2));
    }
    return nlohmann::json::parse(quoted).get<std::string>();
  }

  std::string_view text_;
  bool comments_ = false;
  std::size_t at_ = 0;
};

// How new text is written into one object of the original.
struct Style {
  bool multiline = true;
  std::string indent;  // of the object's members, when multiline
  std::string colon;   // between a key and its value
  std::string comma;   // between the elements of a value written on one line
};

class Rewriter {
 public:
  Rewriter(std::string_view original, std::string_view updated, const Value& root, bool comments)
      : old_(original), new_(updated), comments_(comments) {
    newline_ = original.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    multiline_ =
        root.members.empty() ||
        original.substr(root.begin, root.end - root.begin).find('\n') != std::string_view::npos;
    if (!root.members.empty()) {
      const Member& first = root.members.front();
      colon_ = colon_of(first, ": ");
      if (auto indent = indent_of(lead_of(first))) {
        std::string_view base = line_indent(root.begin);
        if (indent->size() > base.size() && indent->substr(0, base.size()) == base) {
          unit_ = std::string(indent->substr(base.size()));
        }
      }
    }
  }

  std::string object(const Value& o, const Value& n) {
    if (o.members.empty() && n.members.empty()) return std::string(span(old_, o));
    const Style style = style_of(o);
    if (o.members.empty()) return into_empty(o, n, style);
    std::unordered_map<std::string_view, const Member*> updated;
    updated.reserve(n.members.size());
    for (const auto& m : n.members) updated.emplace(m.key, &m);
    std::unordered_set<std::string_view> kept;
    kept.reserve(o.members.size());

    // The first member written takes the white space that followed the
    // brace, whichever member it is; the others keep what followed their comma.
    const std::string first_lead(lead_of(o.members.front()));
    std::string out = "{";
    std::size_t written = 0;
    auto next_member = [&](std::string_view lead) {
      if (written++ > 0) {
        out += ',';
        out += lead;
      } else {
        out += first_lead;
      }
    };
    for (std::size_t i = 0; i < o.members.size(); ++i) {
      const Member& m = o.members[i];
      auto found = updated.find(m.key);
      if (found == updated.end()) continue;
      kept.insert(m.key);
      const Value& now = found->second->value;
      next_member(lead_of(m));
      out += old_.substr(m.key_begin, m.value.begin - m.key_begin);
      if (m.value.object && now.object) {
        out += object(m.value, now);
      } else if (same_value(m.value, now)) {
        out += span(old_, m.value);
      } else {
        out += render(now, member_style(m, style));
      }
      if (i + 1 < o.members.size()) out += old_.substr(m.value.end, m.trail_end - m.value.end);
    }
    std::vector<const Member*> added;
    for (const auto& m : n.members) {
      if (!kept.count(m.key)) added.push_back(&m);
    }
    const Member& last = o.members.back();
    const std::string_view closing = old_.substr(last.value.end, last.close - last.value.end);
    if (added.empty() && written == 0) return "{}";
    const std::string new_lead = appended_lead(last, style);
    auto append = [&](const Member& m) {
      out += new_.substr(m.key_begin, m.key_end - m.key_begin);
      out += style.colon;
      out += render(m.value, style);
    };
    if (added.empty() || written == 0) {
      for (const Member* m : added) {
        next_member(new_lead);
        append(*m);
      }
      return out + std::string(closing) + "}";
    }
    // Appended after the last member: a comment on its lines stays with it,
    // and a trailing comma stays the object's last character but space.
    std::string_view before_comma;
    std::string_view after = closing;
    if (last.trailing_comma) {
      before_comma = old_.substr(last.value.end, last.trail_end - last.value.end);
      after = old_.substr(last.trail_end + 1, last.close - last.trail_end - 1);
    }
    std::size_t stays = 0;
    if (style.multiline && has_comment(after)) stays = before_last_break(after);
    out += before_comma;
    out += ',';
    out += after.substr(0, stays);
    for (std::size_t k = 0; k < added.size(); ++k) {
      if (k > 0) out += ',';
      out += new_lead;
      append(*added[k]);
    }
    if (last.trailing_comma) out += ',';
    out += after.substr(stays);
    return out + "}";
  }

 private:
  static std::string_view span(std::string_view text, const Value& v) {
    return text.substr(v.begin, v.end - v.begin);
  }

  std::string_view lead_of(const Member& m) const {
    return old_.substr(m.lead, m.key_begin - m.lead);
  }

  // Text between tokens holds only white space, commas, colons and comments.
  bool has_comment(std::string_view between) const {
    return comments_ && between.find('/') != std::string_view::npos;
  }

  // Where the last line break outside a comment stands in text between
  // tokens; npos when there is none.
  std::size_t last_line_break(std::string_view between) const {
    std::size_t found = npos;
    for (std::size_t i = 0; i < between.size();) {
      if (const std::size_t end = comments_ ? comment_end(between, i) : npos; end != npos) {
        i = end;
        continue;
      }
      if (between[i] == '\n') found = i;
      ++i;
    }
    return found;
  }

  // How much of text between tokens stays on its line before new members:
  // up to its last line break outside a comment (the whole of a "\r\n"), or
  // all of it.
  std::size_t before_last_break(std::string_view between) const {
    const std::size_t line_end = last_line_break(between);
    if (line_end == npos) return between.size();
    return line_end > 0 && between[line_end - 1] == '\r' ? line_end - 1 : line_end;
  }

  // The indentation of the line a member's key begins, when the text before
  // it breaks the line.
  std::optional<std::string_view> indent_of(std::string_view lead) const {
    const std::size_t line_end = last_line_break(lead);
    if (line_end == npos) return std::nullopt;
    std::string_view rest = lead.substr(line_end + 1);
    std::size_t n = 0;
    while (n < rest.size() && (rest[n] == ' ' || rest[n] == '\t')) ++n;
    return rest.substr(0, n);
  }

  // What stands between a member's key and its value, unless a comment does.
  std::string colon_of(const Member& m, std::string_view otherwise) const {
    std::string_view colon = old_.substr(m.key_end, m.value.begin - m.key_end);
    return std::string(has_comment(colon) ? otherwise : colon);
  }

  // The white space before a member appended after `last`: what stood before
  // `last`'s key, blank lines and all, unless a comment did.
  std::string appended_lead(const Member& last, const Style& style) const {
    if (!style.multiline) return style.comma.substr(1);
    std::string_view lead = lead_of(last);
    if (!has_comment(lead)) return std::string(lead);
    return newline_ + style.indent;
  }

  // Members written into an object that had none: inside its braces, after
  // any comment there.
  std::string into_empty(const Value& o, const Value& n, const Style& style) const {
    const std::string_view inside = old_.substr(o.begin + 1, o.end - o.begin - 2);
    const bool commented = has_comment(inside);
    const std::size_t stays = commented ? before_last_break(inside) : 0;
    const std::string lead = style.multiline ? newline_ + style.indent : style.comma.substr(1);
    std::string out = "{";
    out += inside.substr(0, stays);
    for (std::size_t k = 0; k < n.members.size(); ++k) {
      const Member& m = n.members[k];
      if (k > 0) out += ',';
      if (k > 0 || style.multiline || commented) out += lead;
      out += new_.substr(m.key_begin, m.key_end - m.key_begin);
      out += style.colon;
      out += render(m.value, style);
    }
    if (commented) {
      out += inside.substr(stays);
    } else if (style.multiline) {
      out += newline_ + std::string(line_indent(o.begin));
    }
    return out + "}";
  }

  // The white space that begins the line holding `at`.
  std::string_view line_indent(std::size_t at) const {
    std::size_t start = old_.rfind('\n', at == 0 ? 0 : at - 1);
    start = (start == std::string_view::npos || at == 0) ? 0 : start + 1;
    std::size_t end = start;
    while (end < at && (old_[end] == ' ' || old_[end] == '\t')) ++end;
    return old_.substr(start, end - start);
  }

  Style style_of(const Value& o) const {
    Style s;
    if (o.members.empty()) {
      s.multiline = multiline_;
      s.indent = std::string(line_indent(o.begin)) + unit_;
      s.colon = colon_;
      s.comma = colon_.size() > 1 ? ", " : ",";
      return s;
    }
    const Member& last = o.members.back();
    s.colon = colon_of(last, colon_);
    std::string_view lead = lead_of(last);
    if (auto indent = indent_of(lead)) {
      s.multiline = true;
      s.indent = std::string(*indent);
      s.comma = ",";
    } else {
      // On one line: the space after a comma as the user writes it, or as
      // the colon suggests when there is no comma yet (or a comment stands there).
      s.multiline = false;
      s.comma = o.members.size() > 1 && !has_comment(lead) ? "," + std::string(lead)
                : s.colon.size() > 1                      ? ", "
                                                          : ",";
    }
    return s;
  }

  // A changed value is written as the member it replaces stood.
  Style member_style(const Member& m, const Style& object_style) const {
    Style s = object_style;
    if (auto indent = indent_of(lead_of(m))) {
      s.multiline = true;
      s.indent = std::string(*indent);
    } else {
      s.multiline = false;
    }
    return s;
  }

  bool same_value(const Value& was, const Value& now) const {
    // The same text is the same value; reading it is only needed otherwise.
    const std::string_view old_text = span(old_, was);
    if (old_text == span(new_, now)) return true;
    const auto old_value = comments_ ? nlohmann::json::parse(json_without_comments(old_text))
                                     : nlohmann::json::parse(old_text);
    return old_value == nlohmann::json::parse(span(new_, now));
  }

  // The updated value's text again, with the style's white space: one
  // element a line under the member's indentation, or all on one line.
  std::string render(const Value& v, const Style& s) const {
    const std::string_view text = span(new_, v);
    std::string out;
    std::size_t depth = 0;
    auto line = [&] {
      if (!s.multiline) return;
      out += newline_;
      out += s.indent;
      for (std::size_t d = 0; d < depth; ++d) out += unit_;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (is_space(c)) continue;
      if (c == '"') {
        std::size_t end = i + 1;
        for (; end < text.size() && text[end] != '"'; ++end) {
          if (text[end] == '\\') ++end;
        }
        out += text.substr(i, end + 1 - i);
        i = end;
      } else if (c == '{' || c == '[') {
        std::size_t next = i + 1;
        while (next < text.size() && is_space(text[next])) ++next;
        out += c;
        if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
          out += text[next];
          i = next;
          continue;
        }
        ++depth;
        line();
      } else if (c == '}' || c == ']') {
        --depth;
        line();
        out += c;
      } else if (c == ',') {
        if (s.multiline) {
          out += ',';
          line();
        } else {
          out += s.comma;
        }
      } else if (c == ':') {
        out += s.colon;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string_view old_;
  std::string_view new_;
  std::string newline_ = "\n";
  std::string unit_ = "  ";
  std::string colon_ = ": ";
  bool multiline_ = true;
  bool comments_ = false;
};

// A place of the text shown in other words: [begin, end) as `text`.
struct Replaced {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

constexpr std::string_view kHiddenValue = "\"\u2026\"";

bool is_string(std::string_view text, const Value& v) {
  return v.begin < v.end && text[v.begin] == '"';
}

// The places of the text that may hold secrets, in the order they stand in
// it: each value under a name that may be a secret's (secret_shown), every
// comment of an object whose members are hidden, and each string in other
// words (shown_word, shown_words for an array's). The members of a table of
// servers at the top are names the user chose, never secrets by their words.
class Hider {
 public:
  explicit Hider(std::string_view text) : text_(text) {}

  std::vector<Replaced> places(const Value& root) {
    value(root, true);
    return std::move(out_);
  }

 private:
  void value(const Value& v, bool top = false) {
    if (is_string(text_, v)) {
      (void)string(v);
      return;
    }
    bool secret_next = false;  // the word after an option that names a secret
    for (const auto& element : v.elements) {
      if (secret_next) {
        out_.push_back({element.begin, element.end, std::string(kHiddenValue)});
        secret_next = false;
      } else if (is_string(text_, element)) {
        secret_next = string(element);
      } else {
        value(element);
      }
    }
    for (const auto& m : v.members) {
      if (top && m.value.object && holds_servers(m.key)) {
        for (const auto& server : m.value.members) value(server.value);
        continue;
      }
      switch (secret_shown(m.key, m.value.object)) {
        case SecretShown::Members: {
          std::size_t at = m.value.begin + 1;
          for (const auto& hidden : m.value.members) {
            comments(at, hidden.value.begin);
            out_.push_back({hidden.value.begin, hidden.value.end, std::string(kHiddenValue)});
            at = hidden.value.end;
          }
          comments(at, m.value.end);
          break;
        }
        case SecretShown::Hidden:
          out_.push_back({m.value.begin, m.value.end, std::string(kHiddenValue)});
          break;
        case SecretShown::AsItIs:
          value(m.value);
          break;
      }
    }
  }

  // A string in the words shown_word shows; whether it opens a secret.
  bool string(const Value& v) {
    const std::string_view quoted = text_.substr(v.begin, v.end - v.begin);
    const std::string word = nlohmann::json::parse(quoted).get<std::string>();
    if (std::string shown = shown_word(word); shown != word) {
      out_.push_back({v.begin, v.end, json_text(nlohmann::json(shown))});
    }
    return opens_secret(word);
  }

  // Each comment between `from` and `to` as "…", a line of it at a time.
  void comments(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
      if (text_[i] == '"') {
        i = string_end(text_, i);
        continue;
      }
      const std::size_t end = comment_end(text_, i);
      if (end == npos) {
        ++i;
        continue;
      }
      std::string shown;
      for (std::size_t at = i; at < end;) {
        const std::size_t line_end = std::min(text_.find_first_of("\r\n", at), end);
        if (line_end > at) shown.append("\u2026");
        for (at = line_end; at < end && (text_[at] == '\r' || text_[at] == '\n'); ++at) {
          shown += text_[at];
        }
      }
      out_.push_back({i, end, std::move(shown)});
      i = end;
    }
  }

  std::string_view text_;
  std::vector<Replaced> out_;
};

}  // namespace

std::string json_without_comments(std::string_view text) {
  std::string out(text);
  // Comments first: a string's quotes decide what is a comment, and a
  // comment's quote opens no string.
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '"') {
      i = string_end(out, i);
      continue;
    }
    if (out[i] != '/' || i + 1 == out.size() || (out[i + 1] != '/' && out[i + 1] != '*')) {
      ++i;
      continue;
    }
    const std::size_t end = comment_end(text, i);
    if (end == npos) {
      const std::string_view before = text.substr(0, i);
      const std::size_t line_start = before.rfind('\n');
      const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
      const std::size_t column = line_start == npos ? i + 1 : i - line_start;
      throw JsonError(
          fmt::format("unterminated /* comment at line {}, column {}", line, column));
    }
    // A NUL byte stays for the reader to name, in a comment as anywhere.
    for (; i < end; ++i) {
      if (out[i] != '\n' && out[i] != '\r' && out[i] != '\0') out[i] = ' ';
    }
  }
  // Then the commas that close a list: one after a value, with only white
  // space between it and the bracket.
  char last = 0;             // the last character outside white space
  std::size_t comma = npos;  // a comma just after a value
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if ((c == '}' || c == ']') && comma != npos) out[comma] = ' ';
    const bool after_value = last != 0 && last != '{' && last != '[' && last != ',' && last != ':';
    comma = c == ',' && after_value ? i : npos;
    last = c;
    i = c == '"' ? string_end(out, i) : i + 1;
  }
  return out;
}

std::string keep_json_layout(std::string_view original, std::string_view updated,
                             JsonSyntax syntax) {
  const bool comments = syntax == JsonSyntax::WithComments;
  try {
    (void)(comments ? parse_json_strict(json_without_comments(original))
                    : parse_json_strict(original));
    (void)parse_json_strict(updated);
  } catch (const JsonError&) {
    return std::string(updated);
  }
  const Value old_root = Scanner(original, comments).root();
  const Value new_root = Scanner(updated, false).root();
  if (!old_root.object || !new_root.object) return std::string(updated);
  Rewriter rewriter(original, updated, old_root, comments);
  return std::string(original.substr(0, old_root.begin)) + rewriter.object(old_root, new_root) +
         std::string(original.substr(old_root.end));
}

std::string json_with_values_hidden(std::string_view text, JsonSyntax syntax) {
  std::string_view body = text;
  if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    body.remove_prefix(kByteOrderMark.size());
  }
  if (std::all_of(body.begin(), body.end(), is_space)) return std::string(text);
  const bool comments = syntax == JsonSyntax::WithComments;
  (void)(comments ? parse_json_strict(json_without_comments(text)) : parse_json_strict(text));
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end, shown] : Hider(text).places(Scanner(text, comments).root())) {
    out.append(text.substr(at, begin - at)).append(shown);
    at = end;
  }
  return out.append(text.substr(at));
}

}  // namespace vorn::util
