// The API reference of the game-engine integrations: the reference texts
// compiled into the program with their index and statistics, and the remote
// search and details lookups with their printed forms.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "api/token.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"
#include "util/output.hpp"

namespace vorn::knowledge::api_refs {

enum class ApiRefEngine { Unity, UnrealUe4, UnrealUe5 };
inline constexpr std::array<ApiRefEngine, 3> kAllEngines = {
    ApiRefEngine::Unity, ApiRefEngine::UnrealUe4, ApiRefEngine::UnrealUe5};
// "unity", "unreal_ue4", "unreal_ue5".
std::string_view engine_name(ApiRefEngine engine);

enum class ApiRefKind { Class, Method, Property, Event, Section, Member };
// "class", "method", ...
std::string_view kind_name(ApiRefKind kind);
// "C", "M", "P", "E", "S", "m".
std::string_view kind_marker(ApiRefKind kind);
// Any letter case; unknown words (the empty text too) are sections.
ApiRefKind parse_api_ref_kind(std::string_view text);

class ApiRefError : public Error {
 public:
  enum class Kind { UnknownEngine, SectionNotFound, AuthError, RequestFailed };
  static ApiRefError unknown_engine(std::string text);
  static ApiRefError section_not_found(std::string name);
  static ApiRefError auth_error();
  static ApiRefError request_failed(std::string text);
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string debug_form() const;
  // Its texts hold the names asked for or the service's words: a record
  // keeps the kind alone.
  std::string_view kind_on_record() const noexcept override;

 private:
  ApiRefError(Kind kind, std::string payload, const std::string& text)
      : Error(text), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// Any letter case; nothing trimmed. Throws ApiRefError(UnknownEngine).
ApiRefEngine parse_api_ref_engine(std::string_view text);

// --- the compiled-in texts and their index ---------------------------------

// The engine's reference text as compiled in.
std::string_view embedded_api_ref_text(ApiRefEngine engine);

struct ApiRefEntry {
  std::string name;
  std::string content;       // the first 500 bytes of the body
  std::string indexed_text;  // what was tokenised
  std::vector<std::string> tokens;
  std::optional<std::string> parent;
  ApiRefKind kind = ApiRefKind::Section;
};

struct ApiRefIndex {
  std::vector<ApiRefEntry> entries;
  std::map<std::string, std::uint64_t> doc_freq;
  double avg_doc_len = 0;
};

std::vector<std::size_t> split_api_sections(std::string_view text, std::string_view marker);
std::pair<std::string, std::string> split_section_heading(std::string_view section,
                                                          std::string_view marker);
std::vector<std::string> split_camel_case(std::string_view word);
std::vector<std::string> tokenize_api_text(std::string_view text);
// None for a text that is (nearly) empty or holds no top-level heading.
std::optional<ApiRefIndex> build_api_ref_index(ApiRefEngine engine, std::string_view text);

struct ApiEngineStats {
  std::string engine;
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> type_counts;  // kind name -> entries
};

// One lazily built cell per engine index and one for the lookups' HTTP
// client; each is built once, by the first caller, and then shared.
class ApiRefHolder {
 public:
  ApiRefHolder();
  // Built from the compiled-in text on first use; `texts` replaces them in tests.
  explicit ApiRefHolder(std::array<std::string_view, 3> texts);
  ~ApiRefHolder();
  ApiRefHolder(const ApiRefHolder&) = delete;
  ApiRefHolder& operator=(const ApiRefHolder&) = delete;

  const ApiRefIndex* index(ApiRefEngine engine) const;
  // The standard client, or the library's plain one when that cannot be made.
  api::HttpClient client() const;

 private:
  struct Cells;
  std::unique_ptr<Cells> cells_;
};

std::optional<ApiEngineStats> api_ref_type_counts(const ApiRefHolder& holder, ApiRefEngine engine);
std::vector<ApiEngineStats> collect_api_ref_stats(const ApiRefHolder& holder,
                                                  const std::vector<ApiRefEngine>& engines);
// `docs api-stats`'s output.
std::string format_api_stats(const std::vector<ApiEngineStats>& stats, OutputFormat format);

// --- the remote lookups -----------------------------------------------------

// The reference service's answers: their texts are the service's.
struct ApiRefSearchHit {
  util::OutsideText name;
  ApiRefKind doc_type = ApiRefKind::Section;
  util::OutsideText content;
  double score = 0;
};
struct ApiRefChild {
  util::OutsideText name;
  ApiRefKind doc_type = ApiRefKind::Section;
};
struct ApiRefDetails {
  util::OutsideText name;
  ApiRefKind doc_type = ApiRefKind::Section;
  std::string engine;
  util::OutsideText full_text;
  std::vector<ApiRefChild> children;
};

// The replies' readers; util::JsonError with the reader's message.
std::vector<ApiRefSearchHit> parse_api_search_reply(std::string_view body);
ApiRefDetails parse_api_detail_reply(std::string_view body, ApiRefEngine engine);

std::vector<ApiRefSearchHit> search_api_refs(const ApiRefHolder& holder, std::string_view query,
                                             ApiRefEngine engine,
                                             std::optional<std::uint64_t> max_results,
                                             const std::optional<api::Token>& token);
ApiRefDetails get_api_ref_details(const ApiRefHolder& holder, std::string_view name,
                                  ApiRefEngine engine, const std::optional<api::Token>& token);

// The assistant's Markdown answer to a search.
std::string format_api_search_results(std::string_view query, std::string_view engine,
                                      const std::vector<ApiRefSearchHit>& hits, std::size_t total,
                                      std::size_t shown);
// `docs api-search` and `docs api-details` output.
std::string format_api_search_output(const std::vector<ApiRefSearchHit>& hits,
                                     std::string_view query, std::string_view engine,
                                     OutputFormat format);
std::string format_api_details_output(const ApiRefDetails& details, OutputFormat format);

}  // namespace vorn::knowledge::api_refs
