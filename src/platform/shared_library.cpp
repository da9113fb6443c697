/*
 * Opens libraries and looks up their symbols, keeping the first problem in `failure`, after which
 * further lookups return null without asking the loader.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace vorn::platform {

SharedLibrary SharedLibrary::open(const char* name) {
  SharedLibrary out;
  out.name_ = name;
  // RTLD_NOW makes unresolved functions fail here, where it can be reported, not at a later call.
  out.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!out.handle) {
    const char* why = ::dlerror();
    out.failure = why ? why : fmt::format("{} cannot be loaded", name);
  }
  return out;
}

void* SharedLibrary::lookup(const char* symbol) {
  if (!usable()) return nullptr;
  void* address = ::dlsym(handle, symbol);
  if (!address) failure = fmt::format("{} lacks {}", name_, symbol);
  return address;
}

std::string with_load_failure(std::string_view what, const std::string& failure) {
  return failure.empty() ? std::string(what) : fmt::format("{}: {}", what, failure);
}

}  // namespace vorn::platform
