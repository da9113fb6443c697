#include "util/json_layout.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace vorn::util {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct Member;

// Where a value stands in its text; objects also know their members.
struct Value {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool object = false;
  std::vector<Member> members;
};

struct Member {
  std::string key;            // decoded
  std::size_t lead = 0;       // just after the `{` or `,` before it
  std::size_t key_begin = 0;  // the key's opening quote
  std::size_t key_end = 0;    // just after its closing quote
  Value value;
  std::size_t trail_end = 0;  // the `,` or `}` after it
};

// Walks a text that the strict reader has accepted, so it only needs to find
// where things are, not to check them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Value root() {
    skip_space();
    return value();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  void skip_string() {
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') ++at_;
    }
    ++at_;
  }

  Value value() {
    Value v;
    v.begin = at_;
    if (at_ < text_.size() && text_[at_] == '{') {
      v.object = true;
      object_members(v);
    } else if (at_ < text_.size() && text_[at_] == '[') {
      skip_array();
    } else if (at_ < text_.size() && text_[at_] == '"') {
      skip_string();
    } else {
      while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != ',' &&
             text_[at_] != '}' && text_[at_] != ']') {
        ++at_;
      }
    }
    v.end = at_;
    return v;
  }

  void skip_array() {
    int depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        skip_string();
        continue;
      }
      ++at_;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return;
      }
    }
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
      const char next = at_ < text_.size() ? text_[at_] : '}';
      ++at_;
      v.members.push_back(std::move(m));
      if (next == '}') return;
      lead = at_;
      skip_space();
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
  Rewriter(std::string_view original, std::string_view updated, const Value& root)
      : old_(original), new_(updated) {
    newline_ = original.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    multiline_ =
        root.members.empty() ||
        original.substr(root.begin, root.end - root.begin).find('\n') != std::string_view::npos;
    if (!root.members.empty()) {
      const Member& first = root.members.front();
      colon_ = std::string(old_.substr(first.key_end, first.value.begin - first.key_end));
      std::string_view lead = old_.substr(first.lead, first.key_begin - first.lead);
      if (auto nl = lead.rfind('\n'); nl != std::string_view::npos) {
        std::string_view indent = lead.substr(nl + 1);
        std::string_view base = line_indent(root.begin);
        if (indent.size() > base.size() && indent.substr(0, base.size()) == base) {
          unit_ = std::string(indent.substr(base.size()));
        }
      }
    }
  }

  std::string object(const Value& o, const Value& n) {
    if (o.members.empty() && n.members.empty()) return std::string(span(old_, o));
    const Style style = style_of(o);
    std::unordered_map<std::string_view, const Member*> updated;
    updated.reserve(n.members.size());
    for (const auto& m : n.members) updated.emplace(m.key, &m);
    std::unordered_set<std::string_view> kept;
    kept.reserve(o.members.size());

    // The first member written takes the white space that followed the
    // brace, whichever member it is; the others keep what followed their comma.
    const std::string first_lead =
        o.members.empty()
            ? (style.multiline ? newline_ + style.indent : std::string())
            : std::string(old_.substr(o.members.front().lead,
                                      o.members.front().key_begin - o.members.front().lead));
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
      next_member(old_.substr(m.lead, m.key_begin - m.lead));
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
    const std::string new_lead =
        !style.multiline ? style.comma.substr(1)
        : o.members.empty()
            ? newline_ + style.indent
            : std::string(old_.substr(o.members.back().lead,
                                      o.members.back().key_begin - o.members.back().lead));
    for (const auto& m : n.members) {
      if (kept.count(m.key)) continue;
      next_member(new_lead);
      out += new_.substr(m.key_begin, m.key_end - m.key_begin);
      out += style.colon;
      out += render(m.value, style);
    }
    if (written == 0) return "{}";
    if (!o.members.empty()) {
      const Member& last = o.members.back();
      out += old_.substr(last.value.end, last.trail_end - last.value.end);
    } else if (style.multiline) {
      out += newline_ + std::string(line_indent(o.begin));
    }
    return out + "}";
  }

 private:
  static std::string_view span(std::string_view text, const Value& v) {
    return text.substr(v.begin, v.end - v.begin);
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
    s.colon = std::string(old_.substr(last.key_end, last.value.begin - last.key_end));
    std::string_view lead = old_.substr(last.lead, last.key_begin - last.lead);
    if (auto nl = lead.rfind('\n'); nl != std::string_view::npos) {
      s.multiline = true;
      s.indent = std::string(lead.substr(nl + 1));
      s.comma = ",";
    } else {
      // On one line: the space after a comma as the user writes it, or as
      // the colon suggests when there is no comma yet.
      s.multiline = false;
      s.comma = o.members.size() > 1 ? "," + std::string(lead) : s.colon.size() > 1 ? ", " : ",";
    }
    return s;
  }

  // A changed value is written as the member it replaces stood.
  Style member_style(const Member& m, const Style& object_style) const {
    Style s = object_style;
    std::string_view lead = old_.substr(m.lead, m.key_begin - m.lead);
    if (auto nl = lead.rfind('\n'); nl != std::string_view::npos) {
      s.multiline = true;
      s.indent = std::string(lead.substr(nl + 1));
    } else {
      s.multiline = false;
    }
    return s;
  }

  bool same_value(const Value& was, const Value& now) const {
    // The same text is the same value; reading it is only needed otherwise.
    if (span(old_, was) == span(new_, now)) return true;
    return nlohmann::json::parse(span(old_, was)) == nlohmann::json::parse(span(new_, now));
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
};

}  // namespace

std::string keep_json_layout(std::string_view original, std::string_view updated) {
  try {
    (void)parse_json_strict(original);
    (void)parse_json_strict(updated);
  } catch (const JsonError&) {
    return std::string(updated);
  }
  const Value old_root = Scanner(original).root();
  const Value new_root = Scanner(updated).root();
  if (!old_root.object || !new_root.object) return std::string(updated);
  Rewriter rewriter(original, updated, old_root);
  return std::string(original.substr(0, old_root.begin)) + rewriter.object(old_root, new_root) +
         std::string(original.substr(old_root.end));
}

}  // namespace vorn::util
