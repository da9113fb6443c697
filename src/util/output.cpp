/*
 * Turns format names into an enum and back, lays out rows as a padded text table, renders JSON,
 * and puts finished text on standard output. The renderers only build strings; write_stdout is the
 * one function here that performs output, and it reports failure by throwing. The JSON renderers
 * share util::json_text with the same indent and the same handling of invalid UTF-8.
 */
#include "util/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"

namespace vorn {

std::string_view output_format_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::Table:
      return "table";
    case OutputFormat::Json:
      return "json";
    case OutputFormat::Plain:
      return "plain";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "table";
}

std::string_view output_format_debug_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::Table:
      return "Table";
    case OutputFormat::Json:
      return "Json";
    case OutputFormat::Plain:
      return "Plain";
  }
  return "Table";
}

OutputFormatResult parse_output_format(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "table") return {OutputFormat::Table, {}};
  if (lower == "json") return {OutputFormat::Json, {}};
  if (lower == "plain") return {OutputFormat::Plain, {}};
  return {std::nullopt, "Unknown output format: " + std::string(text)};
}

namespace {

// Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx): the two bytes of "é"
// count as one.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void append_padded(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  std::size_t chars = char_count(cell);
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

std::string format_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return {};
  std::vector<std::size_t> widths;
  widths.reserve(headers.size());
  for (const auto& h : headers) widths.push_back(h.size());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      // Bytes, not characters: under a one-letter header, a longest cell of "é" makes the width 2,
      // so that cell gets one space of padding and the rule gets two dashes.
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string out;
  // A row shorter than the headers ends early, and cells beyond the last header are left out,
  // which keeps the index into widths in range.
  auto line = [&](const std::vector<std::string>& cells) {
    std::size_t n = std::min(cells.size(), widths.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += "  ";
      append_padded(out, cells[i], widths[i]);
    }
    out += '\n';
  };
  line(headers);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i) out += "  ";
    out.append(widths[i], '-');
  }
  out += '\n';
  for (const auto& row : rows) line(row);
  return out;
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  return util::json_text(value, 2, util::InvalidUtf8::Replace);
}
std::string to_pretty_json(const nlohmann::json& value) {
  return util::json_text(value, 2, util::InvalidUtf8::Replace);
}

std::string format_json_array(const std::vector<nlohmann::ordered_json>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  return util::json_text(array, 2, util::InvalidUtf8::Replace);
}

void write_stdout(std::string_view text) {
  // The text goes out in one system call where the pipe takes it, rather than
  // through stdio's buffer in pieces of its size (three calls for each piece
  // of a streamed log). Holding the stream's lock keeps whatever stdio still
  // holds first, and the text whole beside other writers, as fwrite would.
  flockfile(stdout);
  bool ok = std::fflush(stdout) == 0;
  while (ok && !text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      // An interrupted write is tried again with the same remaining text; any other error ends the
      // loop.
      ok = errno == EINTR;
      continue;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Saved before funlockfile, which may change errno; the value matters only when ok is false.
  int error = errno;
  funlockfile(stdout);
  if (!ok) throw Error(output_failure_text(error));
}

}  // namespace vorn
