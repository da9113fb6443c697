#include "util/error.hpp"

#include <string_view>

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace vorn {

namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  // A message often ends with what a headset, a server or a program printed,
  // line end included; the line end is theirs, not part of the message.
  std::string_view message = e.what();
  while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
  out.emplace_back(message);
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> chain;
  collect(e, chain);
  return chain;
}

std::string error_chain_text(const std::exception& e) {
  std::string out;
  for (const auto& message : error_chain(e)) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

std::string format_error_report(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  if (chain.empty()) return out + "\n";
  // Any message may quote a headset, a server or a program vorn ran: shown
  // here, whoever made it, never obeyed by the terminal.
  out += util::terminal_safe_message(chain.front(), true);
  out += '\n';
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    for (const auto& line : split_lines(util::terminal_safe_message(chain[1], true))) {
      out += fmt::format("    {}\n", line);
    }
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    bool first = true;
    for (const auto& line : split_lines(util::terminal_safe_message(chain[i], true))) {
      if (first) {
        out += fmt::format("{:>5}: {}\n", i - 1, line);
        first = false;
      } else {
        out += fmt::format("       {}\n", line);
      }
    }
  }
  return out;
}

}  // namespace vorn
