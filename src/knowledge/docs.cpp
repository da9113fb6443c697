/*
 * Turns a documentation query into an HTTP search request, reads the JSON reply strictly, and
 * prints the hits as Markdown, JSON or tab-separated lines; it also fetches single pages as UTF-8
 * text. A search goes from request through parse_palto_response and to_search_hit to
 * format_doc_search_output, which shows for a hit's URL the path a later fetch takes. A fetch
 * first rewrites the address to its llms-text form, refuses what lies outside that base, then
 * tries the cache before the network. Both work on one shared State holding the client, the site
 * and the cache. Failures of transport, status or parsing leave as DocsError, so callers need not
 * know the HTTP or JSON error types.
 */
#include "knowledge/docs.hpp"

#include <errno.h>
#include <iconv.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/transport_policy.hpp"
#include "platform/env.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/ttl_cache.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace vorn::knowledge::docs {

namespace {

constexpr std::string_view kDocsLog = "docs";
constexpr std::size_t kCachePages = 100;
constexpr std::chrono::seconds kCacheTtl{3600};
// Counted in bytes, not characters; cut_snippet may stop a little earlier so as not to split a
// character.
constexpr std::size_t kSnippetBytes = 500;

// Read in both directions: parse_doc_category looks up by name, doc_category_name by value. A new
// category needs a row here, a larger array size, and its name in the message of
// DocsError::unknown_category, which is written out by hand.
constexpr std::array<std::pair<DocCategory, std::string_view>, 10> kCategories = {{
    {DocCategory::All, "ALL"},
    {DocCategory::Unity, "UNITY"},
    {DocCategory::Unreal, "UNREAL"},
    {DocCategory::LumicSdk, "LUMIC_SDK"},
    {DocCategory::Android, "ANDROID"},
    {DocCategory::Native, "NATIVE"},
    {DocCategory::Web, "WEB"},
    {DocCategory::Resources, "RESOURCES"},
    {DocCategory::Design, "DESIGN"},
    {DocCategory::Policy, "POLICY"},
}};

// Joins with '&' when the URL already has a query, else with '?': "a/b" and "x=1" give "a/b?x=1",
// while "a/b?y=2" gives "a/b?y=2&x=1". The query must already be encoded.
std::string append_query(std::string url, std::string_view query) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
  return url;
}

// --- reading the service's reply -------------------------------------------

using Json = nlohmann::ordered_json;

// Being noreturn lets the readers below use a value straight after its type check, with no else
// branch.
[[noreturn]] void wrong_type(const Json& v, std::string_view expected, std::string_view where) {
  throw util::json_type_error(v, expected, where);
}

// A missing key reads as an empty string, but an explicit null is a type error, unlike in
// optional_text.
std::string text_or_empty(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) wrong_type(*it, "a string", where + "." + key);
  return it->get<std::string>();
}

// A missing key and a null both read as "no value"; an empty string stays a present value, and
// to_search_hit deals with it for snippets.
std::optional<std::string> optional_text(const Json& object, const char* key,
                                         const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(*it, "a string", where + "." + key);
  return it->get<std::string>();
}

// The `where` text is the item's place in the reply and is extended for each member, so an error
// can name, for instance, "results[2].tags[0]". Keys not read here are ignored.
PaltoResultItem read_item(const Json& v, const std::string& where) {
  if (!v.is_object()) wrong_type(v, "struct PaltoResultItem", where);
  PaltoResultItem item;
  item.id = text_or_empty(v, "id", where);
  item.title = text_or_empty(v, "title", where);
  item.snippet = optional_text(v, "snippet", where);
  item.url = optional_text(v, "url", where);
  if (auto it = v.find("tags"); it != v.end()) {
    // Missing tags leave the list empty, but a null is no array and is refused.
    if (!it->is_array()) wrong_type(*it, "a sequence", where + ".tags");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& tag = (*it)[i];
      if (!tag.is_string()) wrong_type(tag, "a string", fmt::format("{}.tags[{}]", where, i));
      item.tags.push_back(tag.get<std::string>());
    }
  }
  item.content_type = optional_text(v, "content_type", where);
  item.document_category = optional_text(v, "document_category", where);
  return item;
}

// --- page text ---------------------------------------------------------------

std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
  // Takes the charset out of a Content-Type value, in lower case so that decode_body can compare
  // it directly: `text/html; Charset="UTF-8"; a=b` gives `utf-8`. Without a header or a charset
  // parameter there is no value.
  if (!content_type) return std::nullopt;
  std::string lower = ascii_lower(*content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return std::nullopt;
  std::string value = lower.substr(pos + 8);
  // Without a ';' find returns npos, and substr then keeps the whole rest.
  value = value.substr(0, value.find(';'));
  value = std::string(trim(value));
  // The size test keeps a lone quote mark from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The body as UTF-8: by the named charset, UTF-8 when none is named or the
// name is unknown; undecodable bytes become U+FFFD.
std::string decode_body(const std::string& body, const std::optional<std::string>& content_type) {
  auto charset = charset_of(content_type);
  // UTF-8 needs no conversion, only the replacement of broken sequences, so iconv is left out.
  if (!charset || *charset == "utf-8" || *charset == "utf8") return util::utf8_lossy(body);
  iconv_t cd = iconv_open("UTF-8", charset->c_str());
  // iconv_open reports an unknown charset name with (iconv_t)-1, not with a null pointer.
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8_lossy(body);
  std::string out;
  // iconv takes a pointer to non-const input, hence the copy of the const body.
  std::string input = body;
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 4096> buffer;
  // Each pass converts as much as fits the buffer. iconv moves `in` and lowers `in_left` itself,
  // so the next pass goes on where the last one stopped.
  while (in_left > 0) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    // Done before the error check, because a failing call may have converted good bytes ahead of
    // the bad one, and these must come before the replacement character.
    out.append(buffer.data(), buffer.size() - out_left);
    if (rc == static_cast<std::size_t>(-1)) {
      // A full output buffer is no fault of the input: the next pass starts with an empty buffer
      // and no byte is dropped.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or a truncated sequence at the end
      // Stepping over exactly one byte lets decoding pick up again at the next one and makes sure
      // the loop ends. Several undecodable bytes in a row can therefore give several U+FFFD.
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

// --- rendering ---------------------------------------------------------------

std::string format_markdown(const DocsSite& site, const DocSearchOutput& output,
                            std::string_view query) {
  std::string out = "# Documentation Search Results\n\n";
  out += fmt::format("Query: \"{}\"\n\n", query);
  // Counts the hits listed below, not output.count, which may be the service's own larger figure;
  // only the JSON form prints that one.
  out += fmt::format("Found {} result(s).\n\n", output.results.size());
  std::size_t number = 0;
  for (const auto& hit : output.results) {
    // Raised before use, so headings start at 1; hit_display_title gets the same number for its
    // "Result 1" fallback.
    ++number;
    util::OutsideText title = hit_display_title(hit, number);
    if (hit.document_category) {
      out += fmt::format("## {}. {} ({})\n\n", number, title, *hit.document_category);
    } else {
      out += fmt::format("## {}. {}\n\n", number, title);
    }
    if (hit.url) {
      out += fmt::format("URL: {}\n", *hit.url);
      // The line is pasted into a shell: a path that is no plain word is
      // quoted for it, so that it stays one argument and runs nothing. The
      // path's pieces are shown escaped; the quoting's own backslashes are
      // vorn's and stay single.
      const std::string path = docs_page_path(site, hit.url->raw());
      std::string word;
      // A path that shell_word leaves as it is needs no quoting, so double quotes around it change
      // nothing for the shell.
      if (util::shell_word(path) == path) {
        word = "\"" + path + "\"";
      } else {
        // Inside single quotes a shell takes everything literally except the quote itself. So each
        // quote in the path closes the string, adds an escaped quote and opens a new string: a'b
        // becomes 'a'\''b'.
        word = "'";
        std::string_view rest = path;
        for (auto quote = rest.find('\''); quote != std::string_view::npos;
             quote = rest.find('\'')) {
          word += util::OutsideText(rest.substr(0, quote)).shown() + "'\\''";
          rest.remove_prefix(quote + 1);
        }
        // The piece after the last quote, or the whole path when it holds none; it also closes the
        // string.
        word += util::OutsideText(rest).shown() + "'";
      }
      out += fmt::format("Fetch: `vorn docs fetch {}`\n", word);
    }
    if (hit.snippet) {
      // Cut before it is shown, so that no escape is cut in two.
      util::OutsideText snippet = cut_snippet(hit.snippet->raw(), kSnippetBytes);
      out += fmt::format("\n{}\n", snippet.shown_lines());
    }
    out += "\n";
  }
  if (!output.results.empty()) {
    out += "---\n";
    out += "To fetch full content, run: `vorn docs fetch \"<path>\"`\n";
  }
  return out;
}

// Absent members are left out and not written as null, and so is an empty tag list; id and
// statement are written even when empty. The ordered JSON type keeps the keys in the order set
// here.
Json hit_json(const DocSearchHit& hit) {
  Json j = Json::object();
  j["id"] = hit.id;
  j["statement"] = hit.statement;
  if (hit.snippet) j["snippet"] = *hit.snippet;
  if (hit.url) j["url"] = *hit.url;
  if (!hit.tags.empty()) j["tags"] = hit.tags;
  if (hit.content_type) j["content_type"] = *hit.content_type;
  if (hit.document_category) j["document_category"] = *hit.document_category;
  return j;
}

// Hits without a URL have no path to fetch and are skipped, so there can be fewer lines than
// results. With an empty statement the path fills both columns, which keeps two fields on each
// line.
std::string format_plain(const DocsSite& site, const DocSearchOutput& output) {
  std::string out;
  for (const auto& hit : output.results) {
    if (!hit.url) continue;
    util::OutsideText path = docs_page_path(site, hit.url->raw());
    out += fmt::format("{}\t{}\n", hit.statement.empty() ? path : hit.statement, path);
  }
  return out;
}

// Writes the items as JSON text between brackets, for the debug log, so that quotes or line breaks
// in an item cannot be taken for the list's own.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += util::json_text(Json(items[i]));
  }
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::json_text(Json(*v))) : "None";
}

}  // namespace

// -----------------------------------------------------------------------------

std::string_view doc_category_name(DocCategory category) {
  for (const auto& [c, name] : kCategories) {
    if (c == category) return name;
  }
  // Reached only for a value that has no row in the table.
  return "ALL";
}

// The message is built before `text` is moved into the payload; the other factories that take a
// text keep the same order, since a moved-from string can no longer be relied on.
DocsError DocsError::unknown_category(std::string text) {
  std::string message = fmt::format(
      "Unknown document category: {}. Valid categories: ALL, UNITY, UNREAL, LUMIC_SDK, ANDROID, "
      "NATIVE, WEB, RESOURCES, DESIGN, POLICY",
      text);
  return DocsError(Kind::UnknownCategory, std::move(text), message);
}
DocsError DocsError::url_not_allowed(std::string url) {
  std::string message = "URL not allowed: " + url;
  return DocsError(Kind::UrlNotAllowed, std::move(url), message);
}
DocsError DocsError::http_error(std::string client_error) {
  std::string message = "HTTP request failed: " + client_error;
  return DocsError(Kind::HttpError, std::move(client_error), message);
}
DocsError DocsError::response_error(std::string text) {
  std::string message = "Failed to read response: " + text;
  return DocsError(Kind::ResponseError, std::move(text), message);
}
DocsError DocsError::search_error(std::string text) {
  std::string message = "Search failed: " + text;
  return DocsError(Kind::SearchError, std::move(text), message);
}
DocsError DocsError::auth_error() {
  // Has no payload, which is why debug_form prints this kind as a bare name.
  return DocsError(Kind::AuthError, "", "Authentication failed");
}

// Returns fixed texts only, never the payload. AuthError shares the final return, which also gives
// the function a result on every path.
std::string_view DocsError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::UnknownCategory:
      return "Unknown document category";
    case Kind::UrlNotAllowed:
      return "URL not allowed";
    case Kind::HttpError:
      return "HTTP request failed";
    case Kind::ResponseError:
      return "Failed to read response";
    case Kind::SearchError:
      return "Search failed";
    case Kind::AuthError:
      break;
  }
  return "Authentication failed";
}

std::string DocsError::debug_form() const {
  // Indexed by the enum's numeric value, so the names must stay in the order in which Kind
  // declares its members, with one name for each.
  static constexpr std::array<std::string_view, 6> kNames = {
      "UnknownCategory", "UrlNotAllowed", "HttpError", "ResponseError", "SearchError", "AuthError"};
  std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::AuthError) return std::string(name);
  return fmt::format("{}({})", name, util::json_text(Json(payload_)));
}

// Compares the upper-case form with the table, so "lumic_sdk" and "Lumic_SDK" both match
// LUMIC_SDK. The whole name must match: "unit" or " unity" is an error, not a guess.
DocCategory parse_doc_category(std::string_view text) {
  std::string upper = unicode_upper(text);
  for (const auto& [category, name] : kCategories) {
    if (upper == name) return category;
  }
  throw DocsError::unknown_category(std::string(text));
}

// Accepts a reply without "results" as an empty one, but not "results": null. Errors leave as
// util::JsonError; DocsFetcher::search turns them into a ResponseError.
PaltoResponse parse_palto_response(std::string_view body) {
  Json doc = util::parse_json_strict(body);
  if (!doc.is_object()) wrong_type(doc, "struct PaltoResponse", "$");
  PaltoResponse response;
  if (auto it = doc.find("results"); it != doc.end()) {
    if (!it->is_array()) wrong_type(*it, "a sequence", "results");
    for (std::size_t i = 0; i < it->size(); ++i) {
      response.results.push_back(read_item((*it)[i], fmt::format("results[{}]", i)));
    }
  }
  if (auto it = doc.find("count"); it != doc.end() && !it->is_null()) {
    // The JSON library marks only non-negative whole numbers that fit 64 bits as unsigned, so -1,
    // 5.0 and "5" are all refused. A null count was already taken as missing.
    if (it->is_number_unsigned()) {
      response.count = it->get<std::uint64_t>();
    } else {
      wrong_type(*it, "u64", "count");
    }
  }
  return response;
}

// Picks the statement from the title, else from the first tag that does not start with "chunk:".
// With no title and the tags "chunk:3" and "Input" the statement is "Input"; with chunk tags alone
// it stays empty, and the printed forms fall back on the URL or the hit's number.
DocSearchHit to_search_hit(const PaltoResultItem& item) {
  DocSearchHit hit;
  hit.id = item.id;
  if (!item.title.empty()) {
    hit.statement = item.title;
  } else {
    for (const auto& tag : item.tags) {
      if (!tag.starts_with("chunk:")) {
        hit.statement = tag;
        break;
      }
    }
  }
  // Keeps the rule that a hit's snippet is never empty: an empty one becomes absent, so the
  // printed forms test only for presence.
  if (item.snippet && !item.snippet->empty()) hit.snippet = item.snippet;
  hit.url = item.url;
  hit.tags.assign(item.tags.begin(), item.tags.end());
  hit.content_type = item.content_type;
  hit.document_category = item.document_category;
  return hit;
}

DocsSite DocsSite::built_in() {
  return DocsSite{std::string(util::docs_site_default_origin())};
}

DocsSite DocsSite::from_env() {
  auto value = platform::env_text("VORN_DOCS_SITE_URL");
  if (!value) return built_in();
  std::string origin = *value;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Parsed after the trailing slashes are gone, because site_base and llms_base add their own
  // leading slash to the origin.
  auto parts = api::parse_http_url(origin);
  std::size_t authority = origin.find("://");
  // True when nothing follows the host and port: a path, query or fragment would end up in the
  // middle of every page address. Testing for npos first matters, since the search starts three
  // characters past the "://".
  bool bare = authority != std::string::npos &&
              origin.find_first_of("/?#", authority + 3) == std::string::npos;
  // Plain http passes only for a loopback host; `parts` is tested first, as it is empty for text
  // that is no http URL.
  bool allowed = parts && (parts->scheme == "https" || api::is_loopback_host(parts->host));
  if (!bare || !allowed) {
    // Shows the value as it was set, not the one with its slashes removed.
    throw Error(fmt::format(
        "VORN_DOCS_SITE_URL must be an https origin, or http on a loopback host: {}", *value));
  }
  return DocsSite{origin};
}

// Maps "<origin>/pelinor/guides/input/" to "<origin>/pelinor/llmstxt/guides/input.md". Anything
// outside the site comes back unchanged, and it is fetch_page that refuses it.
std::string docs_page_url(const DocsSite& site, std::string_view url) {
  const std::string llms = site.llms_base();
  const std::string base = site.site_base();
  // Must come before the test of the site base: the llms-text base begins with the site base, so
  // such a URL would otherwise get "llmstxt/" a second time.
  if (url.starts_with(llms)) return std::string(url);
  if (!url.starts_with(base)) return std::string(url);
  std::string_view rest = url.substr(base.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  bool has_md = rest.size() >= 3 && rest.substr(rest.size() - 3) == ".md";
  return llms + std::string(rest) + (has_md ? "" : ".md");
}

// Gives the path relative to the llms-text base, so that complete_docs_path can put the base back:
// "<origin>/pelinor/guides/input" gives "guides/input.md". As in docs_page_url, the longer base is
// tested first. A URL of another site is kept whole.
std::string docs_page_path(const DocsSite& site, std::string_view url) {
  const std::string llms = site.llms_base();
  const std::string base = site.site_base();
  if (url.starts_with(llms)) return std::string(url.substr(llms.size()));
  if (!url.starts_with(base)) return std::string(url);
  std::string_view rest = url.substr(base.size());
  std::string_view stem = rest;
  while (!stem.empty() && (stem.back() == '/' || stem.back() == '\\')) stem.remove_suffix(1);
  std::size_t sep = stem.find_last_of("/\\");
  std::string_view component = sep == std::string_view::npos ? stem : stem.substr(sep + 1);
  bool is_md = false;
  std::size_t dot = component.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension, and ".." is a parent
  // directory; neither counts as having one.
  if (component != ".." && dot != std::string_view::npos && dot != 0) {
    is_md = ascii_lower(component.substr(dot + 1)) == "md";
  }
  return is_md ? std::string(rest) : std::string(rest) + ".md";
}

std::string complete_docs_path(const DocsSite& site, std::string_view text) {
  // The scheme is matched in lower case only; any other text is treated as a path.
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return site.llms_base() + std::string(text);
}

// The dots come on top of the limit, so a cut result can have limit + 3 bytes. With a limit of 5,
// "abcdé" has 6 bytes and its last character takes two, so the result is "abcd...".
std::string cut_snippet(std::string_view snippet, std::size_t limit) {
  if (snippet.size() <= limit) return std::string(snippet);
  return std::string(utf8_prefix(snippet, limit)) + "...";
}

// The number is used only when statement and URL are both missing. A URL without any slash is
// shown whole.
util::OutsideText hit_display_title(const DocSearchHit& hit, std::size_t number) {
  if (!hit.statement.empty()) return hit.statement;
  if (!hit.url) return fmt::format("Result {}", number);
  const std::string& url = hit.url->raw();
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string curl_command_line(std::string_view url, std::string_view query_params) {
  return fmt::format(
      "Equivalent curl command:\ncurl -X GET \"{}?{}\" \\\n  -H \"Authorization: Bearer <token>\" "
      "\\\n  -H \"X-API-Version: 1.0.0\"",
      url, query_params);
}

// -----------------------------------------------------------------------------

struct DocsFetcher::State {
  // Held through a shared_ptr, so copies of a DocsFetcher share one cache, and the const methods
  // can still add pages to it. The `now` function goes to the cache as its clock, which lets a
  // caller control when pages expire.
  State(api::HttpClient c, DocsSite s, std::function<Clock::time_point()> now)
      : client(std::move(c)), site(std::move(s)), cache(kCachePages, kCacheTtl, std::move(now)) {}
  api::HttpClient client;
  DocsSite site;
  // From the rewritten page URL to the page's decoded text.
  util::TtlCache<std::string, std::string> cache;
};

DocsFetcher DocsFetcher::create(std::function<Clock::time_point()> now) {
  // Optional so that the client can be made inside the try block and used after it.
  std::optional<api::HttpClient> client;
  try {
    client = api::default_http_client();
  } catch (const api::HttpError& e) {
    throw DocsError::http_error(e.what());
  }
  // The site is read outside the try block: a bad VORN_DOCS_SITE_URL leaves as a plain
  // vorn::Error, not as a DocsError.
  return DocsFetcher(std::make_shared<State>(*client, DocsSite::from_env(), std::move(now)));
}

const DocsSite& DocsFetcher::site() const {
  return state_->site;
}

DocSearchOutput DocsFetcher::search(std::string_view query, DocCategory category,
                                    const std::optional<api::Token>& token) const {
  // The caller's token wins; without one, the built-in application token is used.
  const api::Token bearer =
      token ? *token : api::Token::checked(api::qdx_app_access_token(), "built into vorn");
  const std::string url = api::palto_api_base_url() + "/doc-search/";
  std::vector<std::pair<std::string, std::string>> params = {
      {"vexa_product_group", "PELINOR_OS"},
      {"environment", "unity-docs-semantic-v4"},
      {"user_query", std::string(query)},
  };
  // For All the parameter is left out altogether; "ALL" appears in the log line only.
  if (category != DocCategory::All) {
    params.emplace_back("document_category", std::string(doc_category_name(category)));
  }
  log::info(kDocsLog, "Querying PALTO API: query='{}', document_category={}", query,
            doc_category_name(category));
  // The parameters are encoded a second time only if the line will be written. This text is for
  // reading; the request itself uses form_urlencode.
  if (log::enabled(kDocsLog, log::Level::Debug)) {
    std::string shown;
    for (const auto& [name, value] : params) {
      if (!shown.empty()) shown += '&';
      shown += name + "=" + util::percent_encode(value);
    }
    log::debug(kDocsLog, "{}", curl_command_line(url, shown));
  }

  api::HttpRequest request;
  request.url = append_query(url, util::form_urlencode(params));
  request.headers = {{"Authorization", "Bearer " + bearer.text()}, {"X-API-Version", "1.0.0"}};
  request.timeout = std::chrono::seconds(30);
  request.max_body = kMaxDocsBody;

  api::CheckedReply reply;
  try {
    reply = api::fetch_checked(state_->client, request);
  } catch (const api::HttpError& e) {
    // Timeout is tested before connect, so an error that is both is reported as a timeout. These
    // two become a SearchError; other transport failures become an HttpError.
    if (e.is_timeout())
      throw DocsError::search_error("PALTO API request timed out. Please try again.");
    if (e.is_connect())
      throw DocsError::search_error(fmt::format("Failed to connect to PALTO API: {}", e.what()));
    throw DocsError::http_error(e.what());
  }
  // Must come before the general status check, which would turn a 401 into a SearchError.
  if (reply.head.status == 401) {
    log::error(kDocsLog, "PALTO API authentication failed (401)");
    throw DocsError::auth_error();
  }
  if (!reply.success()) {
    std::string text = fmt::format("PALTO API request failed with status: {}",
                                   api::status_text(reply.head.status));
    log::error(kDocsLog, "{}", text);
    throw DocsError::search_error(text);
  }
  // Looked at only after the status, so a refused request is reported by its status even if its
  // body also failed to arrive.
  if (reply.body_error) {
    throw DocsError::response_error(
        fmt::format("Failed to read PALTO API response: {}", reply.body_error->what()));
  }
  log::debug(kDocsLog, "PALTO API raw response: {}", reply.body);
  PaltoResponse response;
  try {
    response = parse_palto_response(reply.body);
  } catch (const util::JsonError& e) {
    throw DocsError::response_error(
        fmt::format("Failed to parse PALTO API response: {}", e.what()));
  }
  log::info(kDocsLog, "PALTO API returned {} results", response.results.size());
  // front() on an empty vector is undefined, hence the guard.
  if (!response.results.empty()) {
    const auto& first = response.results.front();
    log::debug(kDocsLog, "First result - id: '{}', title: '{}', tags: {}, snippet: {}, url: {}",
               first.id, first.title, debug_list(first.tags), debug_optional(first.snippet),
               debug_optional(first.url));
  }
  DocSearchOutput output;
  for (const auto& item : response.results) output.results.push_back(to_search_hit(item));
  // The service's count is kept even when it differs from the hits sent: 10 hits with a count of
  // 42 give 42, and without a count they give 10.
  output.count = response.count.value_or(output.results.size());
  return output;
}

util::OutsideText DocsFetcher::fetch_page(std::string_view url) const {
  // Site URLs are rewritten first, so an ordinary page address passes the check below as well as
  // an llms-text one.
  const std::string page = docs_page_url(state_->site, url);
  if (!page.starts_with(state_->site.llms_base())) {
    // Names the address the caller gave, not a rewritten one.
    throw DocsError::url_not_allowed(std::string(url));
  }
  // Looked up by the rewritten URL, so a page's site address and its llms-text address share one
  // entry.
  if (auto hit = state_->cache.get(page)) {
    log::debug(kDocsLog, "Cache HIT for {}", page);
    return *hit;
  }
  log::info(kDocsLog, "Fetching documentation from {}", page);
  api::HttpRequest request;
  request.url = page;
  request.max_body = kMaxDocsBody;
  // A page outside the site is refused before the request; a redirect must
  // not reach one either.
  request.same_origin_redirects_only = true;
  api::CheckedReply reply;
  try {
    reply = api::fetch_checked(state_->client, request);
  } catch (const api::HttpError& e) {
    throw DocsError::http_error(e.what());
  }
  // A failed status leaves here, before the cache is filled, so the next call asks the site again.
  if (!reply.success()) {
    throw DocsError::response_error(
        fmt::format("HTTP {} for {}", api::status_text(reply.head.status), page));
  }
  if (reply.body_error) throw DocsError::http_error(reply.body_error->what());
  std::string text = decode_body(reply.body, reply.head.header("Content-Type"));
  // Stored after decoding, and only for a page that arrived whole with a success status; a hit can
  // then be returned as it is.
  state_->cache.put(page, text);
  log::debug(kDocsLog, "Cache MISS for {} - cached {} bytes", page, text.size());
  return text;
}

std::string format_doc_search_output(const DocsSite& site, const DocSearchOutput& output,
                                     std::string_view query, OutputFormat format) {
  switch (format) {
    case OutputFormat::Json: {
      Json j = Json::object();
      Json results = Json::array();
      for (const auto& hit : output.results) results.push_back(hit_json(hit));
      j["results"] = std::move(results);
      j["count"] = output.count;
      // The line feed ends the output here, as it does in the other two forms' lines.
      return to_pretty_json(j) + "\n";
    }
    case OutputFormat::Plain:
      return format_plain(site, output);
    // Table has no layout of its own and gets the Markdown form below.
    case OutputFormat::Table:
      break;
  }
  return format_markdown(site, output, query);
}

}  // namespace vorn::knowledge::docs
