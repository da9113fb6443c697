// The libudev functions libusb calls, defined here instead of linked: each
// resolves the library's own function once, on first use, and forwards (the
// reasoning of crypto_runtime.cpp holds here too).
#include "platform/udev_runtime.hpp"

#include <libudev.h>

#include <cerrno>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// One list of function names builds both a table of function pointers and the code that fills it.
// A libusb call enters a forwarder at the bottom, which asks udev() for the table and either calls
// through the matching pointer or returns its fallback value. The table and the failure text live
// in one function-local static that the forwarders and both public functions share, so whichever
// runs first triggers the load. Once load_api has returned, that outcome stands for the rest of
// the process, and a failed load is not tried again.
constexpr const char* kUdevLibrary = "libudev.so.1";

// Each name needs a declaration in libudev.h, which gives its type, and a forwarder below. A
// forwarder whose name is not listed here does not compile, because the table has no such member.
// A listed name without a forwarder does compile, so keep the two in step by hand.
#define VORN_UDEV_FUNCTIONS(X)                     \
  X(udev_new)                                      \
  X(udev_unref)                                    \
  X(udev_device_new_from_syspath)                  \
  X(udev_device_unref)                             \
  X(udev_device_get_action)                        \
  X(udev_device_get_devnode)                       \
  X(udev_device_get_sysname)                       \
  X(udev_enumerate_new)                            \
  X(udev_enumerate_unref)                          \
  X(udev_enumerate_add_match_property)             \
  X(udev_enumerate_add_match_subsystem)            \
  X(udev_enumerate_scan_devices)                   \
  X(udev_enumerate_get_list_entry)                 \
  X(udev_list_entry_get_name)                      \
  X(udev_list_entry_get_next)                      \
  X(udev_monitor_new_from_netlink)                 \
  X(udev_monitor_unref)                            \
  X(udev_monitor_enable_receiving)                 \
  X(udev_monitor_filter_add_match_subsystem_devtype) \
  X(udev_monitor_get_fd)                           \
  X(udev_monitor_receive_device)

struct UdevApi {
// Takes the pointer type from the header: udev_new gets a slot of type struct udev* (*)(void).
// decltype does not evaluate its operand, so this adds no link-time need for the symbol. The
// leading :: picks the global C function, not the member of the same name being declared.
#define VORN_UDEV_SLOT(name) decltype(&::name) name;
  VORN_UDEV_FUNCTIONS(VORN_UDEV_SLOT)
#undef VORN_UDEV_SLOT
};

using Loaded = LoadedApi<UdevApi>;

const Loaded& loaded() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it to finish.
  static const Loaded instance =
      load_api<UdevApi>(kUdevLibrary, [](SharedLibrary& lib, UdevApi& a) {
// #name turns the identifier into the symbol's string, so udev_new becomes lib.bind("udev_new",
// a.udev_new), and string and slot cannot drift apart.
#define VORN_UDEV_BIND(name) lib.bind(#name, a.name);
        VORN_UDEV_FUNCTIONS(VORN_UDEV_BIND)
#undef VORN_UDEV_BIND
      });
  return instance;
}

// The loaded library's functions, or null when it cannot be loaded.
const UdevApi* udev() {
  return loaded().functions();
}

}  // namespace

// The reference points into the static, so callers may keep it without copying the text.
const std::string& udev_load_failure() {
  return loaded().failure;
}

// May itself be the first use that loads the library, if nothing has called libudev before the
// error being described.
std::string with_udev_load_failure(const std::string& what) {
  return with_load_failure(what, udev_load_failure());
}

}  // namespace vorn::platform

using vorn::platform::udev;

// Without the library, what makes an object fails as libudev reports it (a
// null object, a negative error number), and everything else can only have
// been given an object from it. Hidden, as in crypto_runtime.cpp.
#pragma GCC visibility push(hidden)
extern "C" {

// Parameters and arguments are passed with their own parentheses, which keeps their commas inside
// one macro argument. For udev_unref the call expands to lib->udev_unref (u): it goes through the
// table's pointer, so the forwarder does not call itself.
#define VORN_UDEV_FORWARD(result, name, parameters, arguments, failed) \
  result name parameters {                                             \
    const auto* lib = udev();                                          \
    return lib ? lib->name arguments : failed;                         \
  }

// The types keep the word struct because the using-declaration above makes plain udev name the
// function, which hides the C struct.
VORN_UDEV_FORWARD(struct udev*, udev_new, (void), (), nullptr)
VORN_UDEV_FORWARD(struct udev*, udev_unref, (struct udev * u), (u), nullptr)
VORN_UDEV_FORWARD(struct udev_device*, udev_device_new_from_syspath,
                  (struct udev * u, const char* syspath), (u, syspath), nullptr)
VORN_UDEV_FORWARD(struct udev_device*, udev_device_unref, (struct udev_device * d), (d), nullptr)
VORN_UDEV_FORWARD(const char*, udev_device_get_action, (struct udev_device * d), (d), nullptr)
VORN_UDEV_FORWARD(const char*, udev_device_get_devnode, (struct udev_device * d), (d), nullptr)
VORN_UDEV_FORWARD(const char*, udev_device_get_sysname, (struct udev_device * d), (d), nullptr)
VORN_UDEV_FORWARD(struct udev_enumerate*, udev_enumerate_new, (struct udev * u), (u), nullptr)
VORN_UDEV_FORWARD(struct udev_enumerate*, udev_enumerate_unref, (struct udev_enumerate * e), (e),
                  nullptr)
VORN_UDEV_FORWARD(int, udev_enumerate_add_match_property,
                  (struct udev_enumerate * e, const char* property, const char* value),
                  (e, property, value), -ENOSYS)
VORN_UDEV_FORWARD(int, udev_enumerate_add_match_subsystem,
                  (struct udev_enumerate * e, const char* subsystem), (e, subsystem), -ENOSYS)
VORN_UDEV_FORWARD(int, udev_enumerate_scan_devices, (struct udev_enumerate * e), (e), -ENOSYS)
VORN_UDEV_FORWARD(struct udev_list_entry*, udev_enumerate_get_list_entry,
                  (struct udev_enumerate * e), (e), nullptr)
VORN_UDEV_FORWARD(const char*, udev_list_entry_get_name, (struct udev_list_entry * l), (l), nullptr)
VORN_UDEV_FORWARD(struct udev_list_entry*, udev_list_entry_get_next, (struct udev_list_entry * l),
                  (l), nullptr)
VORN_UDEV_FORWARD(struct udev_monitor*, udev_monitor_new_from_netlink,
                  (struct udev * u, const char* name), (u, name), nullptr)
VORN_UDEV_FORWARD(struct udev_monitor*, udev_monitor_unref, (struct udev_monitor * m), (m), nullptr)
VORN_UDEV_FORWARD(int, udev_monitor_enable_receiving, (struct udev_monitor * m), (m), -ENOSYS)
VORN_UDEV_FORWARD(int, udev_monitor_filter_add_match_subsystem_devtype,
                  (struct udev_monitor * m, const char* subsystem, const char* devtype),
                  (m, subsystem, devtype), -ENOSYS)
VORN_UDEV_FORWARD(int, udev_monitor_get_fd, (struct udev_monitor * m), (m), -ENOSYS)
VORN_UDEV_FORWARD(struct udev_device*, udev_monitor_receive_device, (struct udev_monitor * m), (m),
                  nullptr)

#undef VORN_UDEV_FORWARD

}  // extern "C"
#pragma GCC visibility pop
