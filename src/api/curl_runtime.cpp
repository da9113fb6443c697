// The libcurl functions the program calls, defined here instead of linked:
// each resolves the library's own function once, on first use, and forwards.
//
// Why these definitions are safe:
// - Nothing in the program links libcurl, so every call compiled against
//   <curl/curl.h> binds to these definitions at link time, and the library is
//   opened RTLD_LOCAL, so its exports never take part in the program's symbol
//   resolution.
// - The library's functions are looked up through its own handle, whose scope
//   is libcurl and its dependencies: these definitions are never found by
//   that lookup, even in a program that also linked libcurl (the loader then
//   hands back the same, already loaded library rather than a second copy).
// - libcurl's own internal calls to its exported functions, were they to reach
//   these definitions, would come straight back to the same function.
#include "api/curl_runtime.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <optional>

#include "platform/shared_library.hpp"

namespace vorn::api {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_free) free;
  decltype(&curl_getdate) getdate;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
};

using Loaded = platform::LoadedApi<CurlApi>;

Loaded load() {
  return platform::load_api<CurlApi>(kLibrary, [](platform::SharedLibrary& lib, CurlApi& a) {
    lib.bind("curl_global_init", a.global_init);
    lib.bind("curl_easy_init", a.easy_init);
    lib.bind("curl_easy_cleanup", a.easy_cleanup);
    lib.bind("curl_easy_perform", a.easy_perform);
    lib.bind("curl_easy_setopt", a.easy_setopt);
    lib.bind("curl_easy_getinfo", a.easy_getinfo);
    lib.bind("curl_easy_strerror", a.easy_strerror);
    lib.bind("curl_free", a.free);
    lib.bind("curl_getdate", a.getdate);
    lib.bind("curl_slist_append", a.slist_append);
    lib.bind("curl_slist_free_all", a.slist_free_all);
    lib.bind("curl_multi_init", a.multi_init);
    lib.bind("curl_multi_cleanup", a.multi_cleanup);
    lib.bind("curl_multi_setopt", a.multi_setopt);
    lib.bind("curl_multi_add_handle", a.multi_add_handle);
    lib.bind("curl_multi_remove_handle", a.multi_remove_handle);
    lib.bind("curl_multi_perform", a.multi_perform);
    lib.bind("curl_multi_poll", a.multi_poll);
    lib.bind("curl_multi_wakeup", a.multi_wakeup);
    lib.bind("curl_multi_info_read", a.multi_info_read);
    lib.bind("curl_url", a.url);
    lib.bind("curl_url_cleanup", a.url_cleanup);
    lib.bind("curl_url_set", a.url_set);
    lib.bind("curl_url_get", a.url_get);
    lib.bind("curl_share_init", a.share_init);
    lib.bind("curl_share_setopt", a.share_setopt);
    lib.bind("curl_share_cleanup", a.share_cleanup);
  });
}

const Loaded& loaded() {
  static const Loaded instance = load();
  return instance;
}

// The loaded library's functions, or null when it cannot be loaded.
const CurlApi* curl() {
  return loaded().functions();
}

// The one argument after the option, passed on as the type the option's
// number range says it has. A callback is passed as a generic function
// pointer: every function pointer has the same representation, and the
// library reads it back as the callback's own type.
using AnyFunction = void (*)();

template <typename Option, typename Setter, typename Handle>
auto forward_option(Setter set, Handle* handle, Option option, va_list args) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (n < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, AnyFunction));
  if (n < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, curl_blob*));
}

}  // namespace

const std::string& curl_load_failure() {
  return loaded().failure;
}

std::string with_curl_load_failure(std::string_view what) {
  return platform::with_load_failure(what, curl_load_failure());
}

}  // namespace vorn::api

using vorn::api::curl;

// Without the library, what makes an object fails the way libcurl reports
// failure; everything else can only have been given an object from it, and
// releasing nothing does nothing. curl_easy_reset is left out on purpose: a
// handle is never used for a second transfer (api::TransferHandle), and a
// call to it does not link.
//
// The variadic functions keep libcurl's declarations, whose last named
// parameter is an enumeration; its values are ints, which no promotion
// changes, but clang warns about every va_start after one.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* a = curl();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto* a = curl();
  return a ? a->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto* a = curl()) a->easy_cleanup(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto* a = curl();
  return a ? a->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto* a = curl();
  if (!a) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = vorn::api::forward_option(a->easy_setopt, handle, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto* a = curl();
  if (!a) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return a->easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* a = curl();
  return a ? a->easy_strerror(code) : "libcurl cannot be loaded";
}

void curl_free(void* p) {
  if (const auto* a = curl()) a->free(p);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  const auto* a = curl();
  return a ? a->getdate(text, unused) : -1;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* a = curl();
  return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* a = curl()) a->slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  const auto* a = curl();
  return a ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* a = curl();
  return a ? a->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto* a = curl();
  if (!a) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode rc = vorn::api::forward_option(a->multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto* a = curl();
  return a ? a->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto* a = curl();
  return a ? a->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* a = curl();
  return a ? a->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned extra_count, int timeout_ms,
                          int* ready) {
  const auto* a = curl();
  return a ? a->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto* a = curl();
  return a ? a->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const auto* a = curl();
  if (!a) {
    if (left) *left = 0;
    return nullptr;
  }
  return a->multi_info_read(multi, left);
}

CURLU* curl_url(void) {
  const auto* a = curl();
  return a ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* a = curl()) a->url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  const auto* a = curl();
  return a ? a->url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  const auto* a = curl();
  return a ? a->url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLSH* curl_share_init(void) {
  const auto* a = curl();
  return a ? a->share_init() : nullptr;
}

// The share's options take an int (what to share), a callback or a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* a = curl();
  if (!a) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a->share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = a->share_setopt(share, option, va_arg(args, vorn::api::AnyFunction));
      break;
    case CURLSHOPT_USERDATA:
      rc = a->share_setopt(share, option, va_arg(args, void*));
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* a = curl();
  return a ? a->share_cleanup(share) : CURLSHE_INVALID;
}

}  // extern "C"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
