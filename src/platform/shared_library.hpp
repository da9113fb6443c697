// Loading a shared library on first use rather than at start: the dynamic
// loader's work for a large library and everything it depends on is paid only
// by the commands that need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::platform {

// A library opened with its symbols kept to itself (RTLD_LOCAL) and never
// closed: the libraries loaded this way keep threads, types and global state
// that outlive any one caller.
struct SharedLibrary {
  void* handle = nullptr;
  // Why the library cannot be used (the loader's own text, or the first symbol
  // it lacks); empty while it can.
  std::string failure;

  // Loads `name` (a file name the loader searches for, or a full path).
  static SharedLibrary open(const char* name);

  bool usable() const { return handle != nullptr && failure.empty(); }

  // Resolves `symbol` into `slot`; after a failure, does nothing further.
  template <typename F>
  void bind(const char* symbol, F& slot) {
    void* address = lookup(symbol);
    slot = reinterpret_cast<F>(address);
  }

 private:
  std::string name_;
  void* lookup(const char* symbol);
};

// A table of a library's functions: `api` when every one was found, else
// `failure` says why not.
template <typename Api>
struct LoadedApi {
  std::optional<Api> api;
  std::string failure;

  // The table, or null when the library cannot be used.
  const Api* functions() const { return api ? &*api : nullptr; }
};

// `what` went wrong, followed by `failure` (why a library cannot be loaded)
// when there is one.
std::string with_load_failure(std::string_view what, const std::string& failure);

// Opens `name` and has `bind_all(lib, api)` fill the table through `bind`.
template <typename Api, typename BindAll>
LoadedApi<Api> load_api(const char* name, BindAll bind_all) {
  auto lib = SharedLibrary::open(name);
  Api api{};
  bind_all(lib, api);
  LoadedApi<Api> out;
  if (lib.usable()) {
    out.api = api;
  } else {
    out.failure = std::move(lib.failure);
  }
  return out;
}

}  // namespace vorn::platform
