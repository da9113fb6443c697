/*
 * Reaches ADB devices over USB through libusb and carries ADB messages on a pair of bulk
 * endpoints. LibusbBus recognises devices by their interface descriptors and opens one as a
 * LibusbChannel, which does plain bulk transfers with a timeout. UsbPacketLink sits on such a
 * channel and adds what messages need: a marked end for each payload sent, and reads joined up
 * until the size asked for is there. open_usb_device() puts the two together and hands the link to
 * DirectDevice, which runs the handshake.
 */
#include "adb/wire/usb.hpp"

#include <libusb.h>

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "platform/udev_runtime.hpp"

namespace vorn::adb::wire {

namespace {

// Short enough that a stop request or a deadline is noticed promptly.
constexpr std::chrono::milliseconds kPollSlice{100};

[[noreturn]] void usb_error(const std::string& what, int code) {
  throw WireError(WireErrorKind::Usb, fmt::format("{}: {}", what, libusb_strerror(code)));
}

// Index 0 is how a USB descriptor says it has no string. A failed read gives an empty string as
// well, so an unreadable name does not keep a device off the list.
std::string string_descriptor(libusb_device_handle* handle, std::uint8_t index) {
  if (!handle || index == 0) return {};
  unsigned char buf[256];
  int n = libusb_get_string_descriptor_ascii(handle, index, buf, sizeof buf);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n))
               : std::string();
}

// libusb's context must outlive every device handle opened through it, and
// a caller may well drop the bus while keeping a device it opened: the bus
// and each channel share the context, the last of them ends it.
using Context = std::shared_ptr<libusb_context>;

// Owns an open handle whose interface is already claimed. The destructor closes the handle before
// the members go, so the context still exists at that point.
class LibusbChannel : public UsbChannel {
 public:
  LibusbChannel(Context context, libusb_device_handle* handle, const UsbDeviceInfo& info)
      : context_(std::move(context)), handle_(handle), info_(info) {}
  ~LibusbChannel() override { close(); }

  // The body runs at least once, which is how empty data becomes the zero-length packet that
  // UsbPacketLink::send() needs. The timeout applies to each transfer, not to their sum.
  void bulk_out(std::string_view data, std::chrono::milliseconds timeout) override {
    std::size_t done = 0;
    do {
      int sent = 0;
      int rc = libusb_bulk_transfer(
          handle_, info_.endpoint_out,
          reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + done)),
          static_cast<int>(data.size() - done), &sent, static_cast<unsigned>(timeout.count()));
      done += static_cast<std::size_t>(sent);
      // A timeout that moved some bytes counts as progress: after 4096 of 10000 bytes the next
      // transfer starts at byte 4096. One that moved none is an error.
      if (rc == LIBUSB_ERROR_TIMEOUT && sent > 0) continue;
      if (rc != 0) usb_error("USB write failed", rc);
    } while (done < data.size());
  }

  std::size_t bulk_in(std::span<char> out, std::chrono::milliseconds timeout) override {
    int got = 0;
    int rc = libusb_bulk_transfer(
        handle_, info_.endpoint_in, reinterpret_cast<unsigned char*>(out.data()),
        static_cast<int>(out.size()), &got, static_cast<unsigned>(timeout.count()));
    // Running out of time is no error here: whatever arrived is returned, and 0 means that no
    // bytes came, not that the device closed.
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) usb_error("USB read failed", rc);
    return static_cast<std::size_t>(got);
  }

  void close() override {
    // The handle is nulled below, so an explicit close() followed by the destructor releases it
    // once. The interface has to be released while the handle is still open.
    if (!handle_) return;
    libusb_release_interface(handle_, info_.interface_number);
    libusb_close(handle_);
    handle_ = nullptr;
  }

 private:
  Context context_;
  libusb_device_handle* handle_;
  UsbDeviceInfo info_;
};

class LibusbBus : public UsbBus {
 public:
  LibusbBus() {
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
      throw WireError(WireErrorKind::UsbUnavailable,
                      platform::with_udev_load_failure(
                          fmt::format("USB subsystem unavailable: {}", libusb_strerror(rc))));
    }
    // Wrapped after the check, since a failed libusb_init() leaves no context for libusb_exit() to
    // end.
    context_ = Context(ctx, libusb_exit);
  }

  std::vector<UsbDeviceInfo> find_adb_devices() override {
    libusb_device** list = nullptr;
    auto count = libusb_get_device_list(context_.get(), &list);
    if (count < 0) usb_error("failed to list USB devices", static_cast<int>(count));
    std::vector<UsbDeviceInfo> found;
    for (ssize_t i = 0; i < count; ++i) {
      if (auto info = describe(list[i])) found.push_back(*info);
    }
    // The 1 also drops the list's reference on each device; the results hold numbers and text, not
    // device pointers.
    libusb_free_device_list(list, 1);
    return found;
  }

  std::unique_ptr<UsbChannel> open(const UsbDeviceInfo& info) override {
    libusb_device** list = nullptr;
    auto count = libusb_get_device_list(context_.get(), &list);
    if (count < 0) usb_error("failed to list USB devices", static_cast<int>(count));
    libusb_device* match = nullptr;
    // UsbDeviceInfo names a device by bus and address, so it is looked up in a fresh list. One
    // unplugged in the meantime matches nothing and ends as LIBUSB_ERROR_NO_DEVICE.
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) == info.bus &&
          libusb_get_device_address(list[i]) == info.address) {
        match = list[i];
      }
    }
    libusb_device_handle* handle = nullptr;
    int rc = match ? libusb_open(match, &handle) : LIBUSB_ERROR_NO_DEVICE;
    // An open handle keeps its own reference to the device, so the list can go before the result
    // is checked.
    libusb_free_device_list(list, 1);
    if (rc != 0) usb_error(fmt::format("failed to open USB device {}", info.description), rc);
    // Makes the claim below detach a kernel driver and the later release give it back. The result
    // is ignored: where this is unsupported, the claim itself shows whether the interface can be
    // had.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, info.interface_number);
    if (rc != 0) {
      // No channel owns the handle yet, so it has to be closed by hand.
      libusb_close(handle);
      usb_error(fmt::format("failed to claim the ADB interface of {}", info.description), rc);
    }
    return std::make_unique<LibusbChannel>(context_, handle, info);
  }

 private:
  std::optional<UsbDeviceInfo> describe(libusb_device* device) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(device, &dd) != 0) return std::nullopt;
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration; its first one is read instead.
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0) {
      return std::nullopt;
    }
    std::optional<UsbDeviceInfo> result;
    for (int i = 0; i < config->bNumInterfaces && !result; ++i) {
      const auto& iface = config->interface[i];
      for (int a = 0; a < iface.num_altsetting && !result; ++a) {
        const auto& alt = iface.altsetting[a];
        if (alt.bInterfaceClass != kAdbInterfaceClass ||
            alt.bInterfaceSubClass != kAdbInterfaceSubclass ||
            alt.bInterfaceProtocol != kAdbInterfaceProtocol) {
          continue;
        }
        UsbDeviceInfo info;
        info.interface_number = alt.bInterfaceNumber;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const auto& ep = alt.endpoint[e];
          // The low two bits give the transfer type. Bit 7 of the address gives the direction, so
          // 0x81 is an IN endpoint and 0x02 an OUT one.
          if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
            info.endpoint_in = ep.bEndpointAddress;
          else
            info.endpoint_out = ep.bEndpointAddress;
          info.max_packet_size = ep.wMaxPacketSize;
        }
        // Address 0 belongs to the control endpoint, so 0 can stand for a missing one. The first
        // setting with both directions wins and ends both loops.
        if (info.endpoint_in && info.endpoint_out) result = info;
      }
    }
    libusb_free_config_descriptor(config);
    if (!result) return std::nullopt;
    result->bus = libusb_get_bus_number(device);
    result->address = libusb_get_device_address(device);
    result->vendor_id = dd.idVendor;
    result->product_id = dd.idProduct;
    std::string product;
    libusb_device_handle* handle = nullptr;
    // Without permission to open the device its strings stay unknown; it is still listed.
    if (libusb_open(device, &handle) == 0) {
      result->serial = string_descriptor(handle, dd.iSerialNumber);
      product = string_descriptor(handle, dd.iProduct);
      libusb_close(handle);
    }
    // Gives, for example, "bus 1 device 7: 1234:00ab Headset", or the same without the last word
    // when the product name is unknown.
    result->description =
        fmt::format("bus {} device {}: {:04x}:{:04x}{}{}", result->bus, result->address,
                    result->vendor_id, result->product_id, product.empty() ? "" : " ", product);
    return result;
  }

  Context context_;
};

}  // namespace

std::unique_ptr<UsbBus> open_libusb_bus() {
  return std::make_unique<LibusbBus>();
}

// A packet size of 0 would make send() divide by zero; 512 is the bulk packet size of high-speed
// USB.
UsbPacketLink::UsbPacketLink(std::unique_ptr<UsbChannel> channel, std::uint16_t max_packet_size)
    : channel_(std::move(channel)), max_packet_size_(max_packet_size ? max_packet_size : 512) {}

UsbPacketLink::~UsbPacketLink() {
  close();
}

void UsbPacketLink::send(std::string_view header, std::string_view payload) {
  limits_.check();
  auto timeout = std::chrono::milliseconds(5000);
  // With 1200 ms left, each transfer gets 1200 ms instead of 5000. The floor is 1 because libusb
  // takes 0 as no timeout at all.
  if (limits_.deadline) {
    timeout = std::min(timeout, std::chrono::milliseconds(std::max(1, limits_.remaining_ms())));
  }
  channel_->bulk_out(header, timeout);
  if (payload.empty()) return;
  // With 512-byte packets, 1000 bytes end in a short packet of 488 and need nothing more, while
  // 1024 bytes fill two packets and do.
  channel_->bulk_out(payload, timeout);
  // The device reads until a short packet: a payload that fills its last
  // packet exactly needs an empty one after it.
  if (payload.size() % max_packet_size_ == 0) channel_->bulk_out({}, timeout);
}

void UsbPacketLink::receive(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    int left = limits_.remaining_ms();
    auto slice =
        left < 0 ? kPollSlice : std::min(kPollSlice, std::chrono::milliseconds(std::max(left, 1)));
    // May add nothing or less than asked; the next round writes behind the bytes already there.
    got += channel_->bulk_in(out.subspan(got), slice);
  }
}

// Runs again from the destructor, so it relies on the channel accepting a second close().
void UsbPacketLink::close() {
  if (channel_) channel_->close();
}

// The link owns the claimed channel, so a handshake that throws gives the interface back.
DirectDevice open_usb_device(UsbBus& bus, const UsbDeviceInfo& device, const AdbKey& key,
                             const Limits& limits) {
  auto link = std::make_unique<UsbPacketLink>(bus.open(device), device.max_packet_size);
  return DirectDevice(std::move(link), &key, limits);
}

DirectDevice open_single_usb_device(UsbBus& bus, const AdbKey& key, const Limits& limits) {
  auto devices = bus.find_adb_devices();
  if (devices.empty())
    throw WireError(WireErrorKind::Usb, "no USB device with an ADB interface found");
  // Devices that were listed without permission to open them count too, so one of those beside a
  // usable one is enough to be refused here. A caller that can choose uses open_usb_device()
  // instead.
  if (devices.size() > 1) {
    throw WireError(WireErrorKind::Usb,
                    "more than one device with an ADB interface is attached over USB");
  }
  return open_usb_device(bus, devices.front(), key, limits);
}

}  // namespace vorn::adb::wire
