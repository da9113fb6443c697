/*
 * Answers libusb's C calls for one made-up headset, turning bulk transfers into reads and writes
 * on a socket whose other end a FakeDaemon serves. Calls follow libusb's own order: a context is
 * started, its device listed and opened, the interface claimed, which creates the socket and the
 * daemon, and then data flows until the handle is closed and the context ended. Contexts and
 * handles are counted under one mutex, and a call that breaks the order between them is recorded
 * as a failure of the running test.
 */
#include "fake_libusb.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct libusb_context {
  // Ending a context only sets this flag, so a handle that outlives it can still look here and be
  // caught.
  bool ended = false;
  std::size_t handles = 0;
};

struct libusb_device {
  // Leads from a handle through its device to the context, the path every lifetime check takes.
  libusb_context* context;
};

struct libusb_device_handle {
  libusb_device* device;
  int fd = -1;  // the client's end of the daemon's socket once claimed
  std::unique_ptr<vorn::adb::wire::testing::FakeDaemon> daemon;
};

namespace vorn::adb::wire::testing::fake_libusb {

namespace {

// Guards the lists, counts and options below. It is not recursive, so code holding it must not
// call a function that takes it.
std::mutex mutex;
// Never freed: a handle may still point at its context after libusb_exit,
// which is exactly what is being watched for.
std::deque<libusb_context> contexts;
// A deque does not move its elements when it grows at the end, so device pointers already handed
// out stay valid as later listings add more.
std::deque<libusb_device> devices;
std::size_t live = 0;
// Counts handles over all contexts for open_handles(), while each context's own count serves the
// check in libusb_exit.
std::size_t handles = 0;
FakeDaemonOptions daemon_options;

// The check a real libusb cannot make for its caller.
bool usable(const libusb_device_handle* handle, const char* call) {
  if (!handle->device->context->ended) return true;
  ADD_FAILURE() << call << " on a device handle whose libusb context has been ended";
  return false;
}

// The top bit of the address gives the direction: 0x81 is read from, 0x01 is written to.
// libusb_bulk_transfer tests the same bit.
const libusb_endpoint_descriptor kEndpoints[] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0,
     nullptr, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0,
     nullptr, 0},
};
// Class 0xff, subclass 0x42 and protocol 0x01 are what mark an interface as ADB. The endpoint
// count of 2 has to match kEndpoints.
const libusb_interface_descriptor kAdbInterface = {
    LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xff, 0x42, 0x01, 0, kEndpoints,
    nullptr, 0};
const libusb_interface kInterfaces[] = {{&kAdbInterface, 1}};

}  // namespace

void set_daemon_options(FakeDaemonOptions options) {
  std::lock_guard lock(mutex);
  daemon_options = std::move(options);
}

std::size_t live_contexts() {
  std::lock_guard lock(mutex);
  return live;
}

std::size_t open_handles() {
  std::lock_guard lock(mutex);
  return handles;
}

}  // namespace vorn::adb::wire::testing::fake_libusb

using namespace vorn::adb::wire::testing;
namespace fake = vorn::adb::wire::testing::fake_libusb;

extern "C" {

int libusb_init(libusb_context** ctx) {
  std::lock_guard lock(fake::mutex);
  *ctx = &fake::contexts.emplace_back();
  ++fake::live;
  return 0;
}

void libusb_exit(libusb_context* ctx) {
  std::lock_guard lock(fake::mutex);
  if (ctx->ended) ADD_FAILURE() << "libusb_exit called twice";
  // Handles must be closed first; otherwise the failure is recorded and the context is ended all
  // the same.
  if (ctx->handles > 0) {
    ADD_FAILURE() << "libusb_exit while " << ctx->handles << " device handle(s) are open";
  }
  ctx->ended = true;
  --fake::live;
}

const char* libusb_strerror(int code) {
  return code == LIBUSB_ERROR_TIMEOUT ? "Operation timed out" : "Input/Output Error";
}

// Each call adds a new device record tied to the caller's context. The array has two slots for the
// null that ends it, but the count returned is 1.
ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  std::lock_guard lock(fake::mutex);
  auto* devices = new libusb_device*[2];
  devices[0] = &fake::devices.emplace_back(libusb_device{ctx});
  devices[1] = nullptr;
  *list = devices;
  return 1;
}

void libusb_free_device_list(libusb_device** list, int) {
  // Only the array goes. The device records stay in the deque, so a handle opened from the list
  // keeps a valid device.
  delete[] list;
}

uint8_t libusb_get_bus_number(libusb_device*) {
  return 1;
}

uint8_t libusb_get_device_address(libusb_device*) {
  return 4;
}

int libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc) {
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = 0x2833;
  desc->idProduct = 0x0183;
  // These two indexes are the ones libusb_get_string_descriptor_ascii answers, 2 with the product
  // name and 3 with the serial.
  desc->iProduct = 2;
  desc->iSerialNumber = 3;
  desc->bNumConfigurations = 1;
  return 0;
}

int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
  auto* c = new libusb_config_descriptor{};
  c->bLength = LIBUSB_DT_CONFIG_SIZE;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bNumInterfaces = 1;
  // Points into the static tables, so freeing the configuration deletes this one struct and
  // nothing beneath it.
  c->interface = fake::kInterfaces;
  *config = c;
  return 0;
}

int libusb_get_config_descriptor(libusb_device* device, uint8_t,
                                 libusb_config_descriptor** config) {
  return libusb_get_active_config_descriptor(device, config);
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  delete config;
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
  std::lock_guard lock(fake::mutex);
  if (device->context->ended) {
    ADD_FAILURE() << "libusb_open on a device of an ended context";
    return LIBUSB_ERROR_NO_DEVICE;
  }
  *handle = new libusb_device_handle{device, -1, nullptr};
  ++device->context->handles;
  ++fake::handles;
  return 0;
}

void libusb_close(libusb_device_handle* handle) {
  fake::usable(handle, "libusb_close");
  // The client's end must close before the daemon is reset, or the daemon would still have a live
  // peer to serve.
  if (handle->fd >= 0) ::close(handle->fd);
  handle->daemon.reset();  // the daemon ends when its peer has closed
  // Locked only once the daemon is gone, so waiting for it to end does not hold up other calls.
  std::lock_guard lock(fake::mutex);
  --handle->device->context->handles;
  --fake::handles;
  delete handle;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                       unsigned char* data, int length) {
  if (!fake::usable(handle, "libusb_get_string_descriptor_ascii")) return LIBUSB_ERROR_IO;
  std::string text = index == 2 ? "Pelinor One" : index == 3 ? "PEL123" : "";
  if (text.empty()) return LIBUSB_ERROR_INVALID_PARAM;
  // A short buffer cuts the text: PEL123 into 4 bytes gives PEL1 and returns 4. No closing zero is
  // written, so the returned count is the only length.
  auto n = std::min<int>(length, static_cast<int>(text.size()));
  std::memcpy(data, text.data(), static_cast<std::size_t>(n));
  return n;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int) {
  return fake::usable(handle, "libusb_set_auto_detach_kernel_driver") ? 0 : LIBUSB_ERROR_IO;
}

int libusb_claim_interface(libusb_device_handle* handle, int) {
  if (!fake::usable(handle, "libusb_claim_interface")) return LIBUSB_ERROR_IO;
  // The handle keeps one end and closes it in libusb_close; the daemon is given the other, with
  // the options set at this moment.
  auto [client, daemon_fd] = socket_pair();
  handle->fd = client;
  std::lock_guard lock(fake::mutex);
  handle->daemon = std::make_unique<FakeDaemon>(daemon_fd, fake::daemon_options);
  return 0;
}

int libusb_release_interface(libusb_device_handle* handle, int) {
  return fake::usable(handle, "libusb_release_interface") ? 0 : LIBUSB_ERROR_IO;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
  *transferred = 0;
  if (!fake::usable(handle, "libusb_bulk_transfer")) return LIBUSB_ERROR_IO;
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    pollfd p{handle->fd, POLLIN, 0};
    // Data that arrives in time is taken with a single read, so the count may be less than asked
    // for. A read of zero bytes means the daemon has closed and is reported as a lost device.
    if (::poll(&p, 1, static_cast<int>(timeout)) == 0) return LIBUSB_ERROR_TIMEOUT;
    auto n = ::recv(handle->fd, data, static_cast<std::size_t>(length), 0);
    if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
    *transferred = static_cast<int>(n);
    return 0;
  }
  // A send may take only part of the data, so the loop goes on until all is written. MSG_NOSIGNAL
  // turns a closed daemon into an error return instead of a signal that would kill the test
  // program, and the count keeps what was sent before it.
  while (*transferred < length) {
    auto n = ::send(handle->fd, data + *transferred,
                    static_cast<std::size_t>(length - *transferred), MSG_NOSIGNAL);
    if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
    *transferred += static_cast<int>(n);
  }
  return 0;
}

}  // extern "C"
