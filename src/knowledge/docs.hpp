// Documentation search and page fetch: the documentation client (an HTTP
// client and a page cache), the search service's replies and their printed
// forms, and the addresses of the documentation site's pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/token.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"
#include "util/output.hpp"

namespace vorn::knowledge::docs {

enum class DocCategory {
  All,
  Unity,
  Unreal,
  LumicSdk,
  Android,
  Native,
  Web,
  Resources,
  Design,
  Policy
};

// "ALL", "UNITY", ..., "LUMIC_SDK": what the service takes and the logs show.
std::string_view doc_category_name(DocCategory category);

class DocsError : public Error {
 public:
  enum class Kind {
    UnknownCategory,
    UrlNotAllowed,
    HttpError,
    ResponseError,
    SearchError,
    AuthError
  };

  static DocsError unknown_category(std::string text);
  static DocsError url_not_allowed(std::string url);
  static DocsError http_error(std::string client_error);
  static DocsError response_error(std::string text);
  static DocsError search_error(std::string text);
  static DocsError auth_error();

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // "SearchError(\"…\")", "AuthError".
  std::string debug_form() const;
  // Its texts hold the query's request, the page asked for or the
  // service's words: a record keeps the kind alone.
  std::string_view kind_on_record() const noexcept override;

 private:
  DocsError(Kind kind, std::string payload, const std::string& text)
      : Error(text), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// Any letter case; nothing trimmed. Throws DocsError(UnknownCategory) naming
// the text as given.
DocCategory parse_doc_category(std::string_view text);

// One hit as the service sends it.
struct PaltoResultItem {
  std::string id;
  std::string title;
  std::optional<std::string> snippet;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  std::optional<std::string> content_type;
  std::optional<std::string> document_category;
};
struct PaltoResponse {
  std::vector<PaltoResultItem> results;
  std::optional<std::uint64_t> count;
};
// Throws util::JsonError with the reader's message.
PaltoResponse parse_palto_response(std::string_view body);

// One result of the search service: its texts are the service's.
struct DocSearchHit {
  util::OutsideText id;
  util::OutsideText statement;
  std::optional<util::OutsideText> snippet;  // never empty
  std::optional<util::OutsideText> url;
  std::vector<util::OutsideText> tags;
  std::optional<util::OutsideText> content_type;
  std::optional<util::OutsideText> document_category;
};
DocSearchHit to_search_hit(const PaltoResultItem& item);

struct DocSearchOutput {
  std::vector<DocSearchHit> results;
  std::uint64_t count = 0;
};

// The documentation site: its origin, the site base "<origin>/pelinor/" and
// the llms-text base "<origin>/pelinor/llmstxt/".
struct DocsSite {
  std::string origin;
  std::string site_base() const { return origin + "/pelinor/"; }
  std::string llms_base() const { return origin + "/pelinor/llmstxt/"; }

  static DocsSite built_in();
  // VORN_DOCS_SITE_URL when set (an https origin, or http on a loopback
  // host; trailing slashes dropped), else the built-in origin. Throws
  // vorn::Error for any other value.
  static DocsSite from_env();
};

// The llms-text URL of a site page, or the text unchanged.
std::string docs_page_url(const DocsSite& site, std::string_view url);
// The path `vorn docs fetch` takes for a hit's URL.
std::string docs_page_path(const DocsSite& site, std::string_view url);
// A full http(s) URL unchanged; anything else appended to the llms-text base.
std::string complete_docs_path(const DocsSite& site, std::string_view text);

// The snippet whole when it has at most `limit` bytes, else its longest
// prefix of at most `limit` bytes that ends on a character boundary and "...".
std::string cut_snippet(std::string_view snippet, std::size_t limit);
// A hit's heading title: its statement, else "Result <number>" without a URL,
// else the URL's last path piece.
util::OutsideText hit_display_title(const DocSearchHit& hit, std::size_t number);

// The most of a page (or a search reply) kept in memory.
inline constexpr std::size_t kMaxDocsBody = std::size_t{8} << 20;

// The search request's curl equivalent for the DEBUG log, the token shown as
// "<token>".
std::string curl_command_line(std::string_view url, std::string_view query_params);

class DocsFetcher {
 public:
  using Clock = std::chrono::steady_clock;

  // The standard HTTP client and an empty cache (100 pages, one hour each).
  // Throws DocsError(HttpError) when the client cannot be made.
  static DocsFetcher create(std::function<Clock::time_point()> now = {});

  DocSearchOutput search(std::string_view query, DocCategory category,
                         const std::optional<api::Token>& token) const;
  // A full URL; bare paths are completed by the caller. The page is the
  // site's text, decoded to UTF-8.
  util::OutsideText fetch_page(std::string_view url) const;

  const DocsSite& site() const;

  struct State;

 private:
  explicit DocsFetcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// `docs search`'s output: Markdown (table), JSON, or tab-separated lines.
std::string format_doc_search_output(const DocsSite& site, const DocSearchOutput& output,
                                     std::string_view query, OutputFormat format);

}  // namespace vorn::knowledge::docs
