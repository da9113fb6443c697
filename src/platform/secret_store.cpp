/*
 * Finds libsecret's functions at run time and uses them to read, write and remove secrets over the
 * session bus. Each operation is a lambda handed to `call`, which prepares the service, the
 * attribute table and a cancellable, runs the lambda and turns a GError into a SecretStoreError.
 * The function table is loaded once and shared by the whole process; the other resources belong to
 * one call and are released in reverse order when it returns or throws.
 */
#include "platform/secret_store.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// The entry points vorn uses, looked up in libsecret and the GLib libraries
// it brings with it.
struct Api {
  // decltype takes only the function's type from the headers, so these fields create no link-time
  // dependency on libsecret or GLib.
  decltype(&g_bus_get_sync) bus_get_sync;
  decltype(&g_dbus_connection_set_exit_on_close) set_exit_on_close;
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_service_lookup_sync) lookup_sync;
  decltype(&secret_service_store_sync) store_sync;
  decltype(&secret_service_clear_sync) clear_sync;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
  decltype(&g_error_matches) error_matches;
  decltype(&g_io_error_quark) io_error_quark;
  decltype(&g_hash_table_new) hash_table_new;
  decltype(&g_hash_table_insert) hash_table_insert;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
};

using Loaded = LoadedApi<Api>;

Loaded load() {
  return load_api<Api>("libsecret-1.so.0", [](SharedLibrary& lib, Api& api) {
    // `bind` casts the address to whatever type the slot has, so the compiler cannot notice a name
    // paired with the wrong field.
    lib.bind("g_bus_get_sync", api.bus_get_sync);
    lib.bind("g_dbus_connection_set_exit_on_close", api.set_exit_on_close);
    lib.bind("secret_service_get_sync", api.service_get_sync);
    lib.bind("secret_service_lookup_sync", api.lookup_sync);
    lib.bind("secret_service_store_sync", api.store_sync);
    lib.bind("secret_service_clear_sync", api.clear_sync);
    lib.bind("secret_value_new", api.value_new);
    lib.bind("secret_value_get", api.value_get);
    lib.bind("secret_value_unref", api.value_unref);
    lib.bind("g_cancellable_new", api.cancellable_new);
    lib.bind("g_cancellable_cancel", api.cancellable_cancel);
    lib.bind("g_object_unref", api.object_unref);
    lib.bind("g_error_free", api.error_free);
    lib.bind("g_error_matches", api.error_matches);
    lib.bind("g_io_error_quark", api.io_error_quark);
    lib.bind("g_hash_table_new", api.hash_table_new);
    lib.bind("g_hash_table_insert", api.hash_table_insert);
    lib.bind("g_hash_table_unref", api.hash_table_unref);
    lib.bind("g_str_hash", api.str_hash);
    lib.bind("g_str_equal", api.str_equal);
  });
}

const Loaded& loaded() {
  // Initialised once, even when several threads arrive together. A failed load is kept as well:
  // later calls report the same failure without trying again.
  static const Loaded instance = load();
  return instance;
}

// One schema for every entry: the service name and the entry's name as the
// account, as other keychains file them.
const SecretSchema kSchema = {
    "dev.vorn.Token",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return call([&](const Api& api, SecretService* s, GHashTable* attrs, GCancellable* c,
                    GError** e) -> std::optional<std::string> {
      // Null means either no entry or an error. The nullopt returned for an error never reaches
      // the caller, because `call` checks `error` first and throws.
      SecretValue* value = api.lookup_sync(s, &kSchema, attrs, c, e);
      if (!value) return std::nullopt;
      gsize length = 0;
      const gchar* bytes = api.value_get(value, &length);
      // Copied by length, so a NUL inside the secret survives, and copied before the unref, since
      // the bytes belong to `value`.
      std::string secret(bytes ? bytes : "", bytes ? length : 0);
      api.value_unref(value);
      return secret;
    }, service, account);
  }

  void write(std::string_view service, std::string_view account,
             std::string_view secret) override {
    const std::string label = fmt::format("{} {}", service, account);
    call([&](const Api& api, SecretService* s, GHashTable* attrs, GCancellable* c, GError** e) {
      // The size is passed explicitly because a string_view need not end in a NUL.
      SecretValue* value =
          api.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      api.store_sync(s, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, e);
      api.value_unref(value);
      // `call` keeps the result in a variable, so the lambda cannot return void; the 0 is ignored.
      return 0;
    }, service, account);
  }

  bool remove(std::string_view service, std::string_view account) override {
    // FALSE covers both nothing removed and an error; `call` throws for the latter, so a returned
    // false means there was no entry.
    return call([&](const Api& api, SecretService* s, GHashTable* attrs, GCancellable* c,
                    GError** e) { return api.clear_sync(s, &kSchema, attrs, c, e) != FALSE; },
                service, account);
  }

 private:
  // Runs `op` against the service with a cancellable that a watchdog fires
  // after the time limit. Errors: an unreachable store when the library,
  // the bus or the service is missing or the call ran out of time, else the
  // store's own failure text.
  template <typename Op>
  auto call(Op op, std::string_view service, std::string_view account)
      -> std::invoke_result_t<Op, const Api&, SecretService*, GHashTable*, GCancellable*,
                              GError**> {
    const Loaded& lib = loaded();
    if (!lib.api) throw SecretStoreError(SecretStoreError::Kind::Unreachable, lib.failure);
    const Api& api = *lib.api;

    GCancellable* cancellable = api.cancellable_new();
    // Declared before the watchdog so that it is destroyed after it: the thread may still use the
    // cancellable until it is joined.
    struct Cleanup {
      const Api& api;
      GCancellable* cancellable;
      ~Cleanup() { api.object_unref(cancellable); }
    } cleanup{api, cancellable};

    std::mutex mutex;
    std::condition_variable_any wake;
    // One time limit covers the bus, the service and the operation together: with 10 s, a bus that
    // takes 2 s leaves 8 s for the rest. The predicate is always false, so a spurious wake-up does
    // not end the wait; it ends on timeout or on a stop request, and only the timeout cancels.
    std::jthread watchdog([&](std::stop_token stop) {
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, stop, timeout_, [] { return false; }) && !stop.stop_requested()) {
        api.cancellable_cancel(cancellable);
      }
    });
    // The stop request wakes the watchdog at once, so a quick call does not sit out the time
    // limit.
    struct StopWatchdog {
      std::jthread& thread;
      ~StopWatchdog() {
        thread.request_stop();
        thread.join();
      }
    } stop_watchdog{watchdog};

    auto fail = [&](GError* error, SecretStoreError::Kind kind) {
      // Only the watchdog cancels this cancellable, so a cancelled error means the time ran out,
      // whatever `kind` the caller passed. The text is built before the error that owns the
      // message is freed.
      const bool cancelled = api.error_matches(error, api.io_error_quark(), G_IO_ERROR_CANCELLED);
      std::string text = cancelled ? fmt::format("the secret service did not answer within {} ms",
                                                 timeout_.count())
                                   : std::string(error->message ? error->message : "");
      api.error_free(error);
      throw SecretStoreError(cancelled ? SecretStoreError::Kind::Unreachable : kind, text);
    };

    GError* error = nullptr;
    // The shared session connection must not end the process when the bus
    // goes away, which is GLib's default for it.
    GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) fail(error, SecretStoreError::Kind::Unreachable);
    api.set_exit_on_close(bus, FALSE);
    api.object_unref(bus);

    SecretService* secret_service =
        api.service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (!secret_service) fail(error, SecretStoreError::Kind::Unreachable);
    struct ServiceRef {
      const Api& api;
      SecretService* service;
      ~ServiceRef() { api.object_unref(service); }
    } service_ref{api, secret_service};

    // The table stores bare pointers and frees neither keys nor values, so these NUL-ended copies
    // must outlive it; being declared earlier, they are destroyed later.
    const std::string service_text(service);
    const std::string account_text(account);
    // Hashes and compares keys by their text, so a lookup with another pointer to "service" still
    // finds the entry.
    GHashTable* attrs = api.hash_table_new(api.str_hash, api.str_equal);
    struct AttrsRef {
      const Api& api;
      GHashTable* table;
      ~AttrsRef() { api.hash_table_unref(table); }
    } attrs_ref{api, attrs};
    api.hash_table_insert(attrs, const_cast<char*>("service"),
                          const_cast<char*>(service_text.c_str()));
    api.hash_table_insert(attrs, const_cast<char*>("account"),
                          const_cast<char*>(account_text.c_str()));

    auto result = op(api, secret_service, attrs, cancellable, &error);
    // Judged by `error` alone: a cancellation that comes after the operation succeeded does not
    // discard its result.
    if (error) fail(error, SecretStoreError::Kind::Failed);
    return result;
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

// Loads and connects nothing yet; a missing library first shows as an exception from read, write
// or remove.
std::shared_ptr<SecretStore> system_secret_store(std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretStore>(timeout);
}

}  // namespace vorn::platform
