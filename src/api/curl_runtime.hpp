// libcurl is loaded when the program first makes an HTTP request, not at
// start: the library and its chain of TLS, HTTP/2 and directory libraries cost
// every process start about 13 ms in the dynamic loader, and most commands
// never talk HTTP. The libcurl functions the program calls are defined in
// curl_runtime.cpp, each forwarding to the loaded library's own.
#pragma once

#include <string>
#include <string_view>

namespace vorn::api {

// Why libcurl cannot be used (the loader's text, or the function it lacks), or
// empty when it can. Loads it the first time.
const std::string& curl_load_failure();

// `what` went wrong, followed by the reason when it is that libcurl cannot be
// loaded.
std::string with_curl_load_failure(std::string_view what);

}  // namespace vorn::api
