// libcrypto is loaded when the program first hashes, signs or checks a
// signature, not at start: linked into the program, its tables of pointers
// were relocated by the dynamic loader at every start (about 85 pages written
// before main), and most commands never use it. The libcrypto functions the
// program calls are defined in crypto_runtime.cpp, each forwarding to the
// loaded library's own.
#pragma once

#include <string>

namespace vorn::platform {

// Why libcrypto cannot be used (the loader's text, or the function it lacks),
// or empty when it can. Loads it the first time.
const std::string& crypto_load_failure();

// `what` went wrong, followed by the reason when it is that libcrypto cannot
// be loaded.
std::string with_crypto_load_failure(const std::string& what);

}  // namespace vorn::platform
