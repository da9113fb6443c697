// The three output formats and the shared renderers. Renderers return text;
// they never print.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn {

enum class OutputFormat { Table, Json, Plain };

// "table", "json", "plain": the text stored in config.json and typed on the
// command line.
std::string_view output_format_name(OutputFormat f);
// "Table", "Json", "Plain".
std::string_view output_format_debug_name(OutputFormat f);

// Case-insensitive reading of --format; the error text names the value as
// the user typed it.
struct OutputFormatResult {
  std::optional<OutputFormat> format;
  std::string error;
};
OutputFormatResult parse_output_format(std::string_view text);

// Aligned text table: widths in bytes, padding in characters, two spaces
// between columns, every line ended by a line feed; empty for no rows.
std::string format_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

// Pretty JSON as every command prints it: two-space indent, no final line feed.
// A text that is no UTF-8 (a headset's file name is bytes) is written with
// U+FFFD in place of what is not, as a terminal shows it, rather than failing
// the whole answer.
std::string to_pretty_json(const nlohmann::ordered_json& value);
std::string to_pretty_json(const nlohmann::json& value);

std::string format_json_array(const std::vector<nlohmann::ordered_json>& items);

// Writes the text on standard output at once (flushed), so that results and
// diagnostics on standard error keep their order. Throws vorn::Error when
// standard output cannot take it.
void write_stdout(std::string_view text);

// A record type T renders through format_output when it provides
//   static std::vector<std::string> headers();
//   std::vector<std::string> row() const;
//   std::string plain() const;
//   void to_json(nlohmann::ordered_json&, const T&);   (found by ADL)
// The including file must include <nlohmann/json.hpp> to instantiate it.
// The JSON type named through T, so that compilers which check templates where
// they are defined leave it incomplete until format_output is used.
template <typename T>
using OrderedJsonFor = std::conditional_t<true, nlohmann::ordered_json, T>;

template <typename T>
std::string format_output(const std::vector<T>& items, OutputFormat format) {
  switch (format) {
    case OutputFormat::Json: {
      std::vector<OrderedJsonFor<T>> values;
      values.reserve(items.size());
      for (const auto& item : items) {
        OrderedJsonFor<T> j;
        to_json(j, item);
        values.push_back(std::move(j));
      }
      return format_json_array(values);
    }
    case OutputFormat::Plain: {
      // One line an item, each ended, the last too.
      std::string out;
      for (const auto& item : items) out += item.plain() + "\n";
      return out;
    }
    case OutputFormat::Table:
      break;
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back(item.row());
  return format_table(T::headers(), rows);
}

}  // namespace vorn
