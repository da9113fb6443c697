/* The plain C interface of vorn's BlueZ module (libvorn-bluez.so), which vorn
 * loads beside its executable the first time a setup command needs the
 * Bluetooth stack, so that no other command pays for loading sd-bus and its
 * libraries. Nothing but C types crosses it: the module keeps its own C++
 * runtime objects to itself.
 *
 * Every operation that can fail returns 0 on success and -1 on failure, when
 * it fills *error with the D-Bus error's name and message (both to be freed
 * with `release`). */
#ifndef VORN_BLE_BLUEZ_MODULE_H
#define VORN_BLE_BLUEZ_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_BLUEZ_ABI 1
#define VORN_BLUEZ_FACTORY "vorn_bluez_module"

typedef struct vorn_bluez_bus vorn_bluez_bus;

typedef struct vorn_bluez_error {
  char* name;
  char* message;
} vorn_bluez_error;

typedef struct vorn_bluez_api {
  int abi; /* VORN_BLUEZ_ABI */
  /* A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). */
  vorn_bluez_bus* (*open)(vorn_bluez_error* error);
  void (*close)(vorn_bluez_bus* bus);
  /* org.bluez's objects as JSON text: {"<path>": {"<interface>": {...}}},
   * with the properties vorn reads (Address, UUIDs, Connected,
   * ServicesResolved, RSSI, ManufacturerData as [[company, "hex"], ...],
   * UUID, Flags, MTU) where BlueZ gives them with their usual types.
   * NULL on failure. */
  char* (*managed_objects)(vorn_bluez_bus* bus, vorn_bluez_error* error);
  /* SetDiscoveryFilter (LE, the one service UUID), then StartDiscovery. */
  int (*start_discovery)(vorn_bluez_bus* bus, const char* adapter, const char* service_uuid,
                         vorn_bluez_error* error);
  int (*stop_discovery)(vorn_bluez_bus* bus, const char* adapter, vorn_bluez_error* error);
  /* Device1's Connected property into *connected (0 or 1). */
  int (*connected)(vorn_bluez_bus* bus, const char* device, int* connected,
                   vorn_bluez_error* error);
  int (*connect)(vorn_bluez_bus* bus, const char* device, vorn_bluez_error* error);
  int (*disconnect)(vorn_bluez_bus* bus, const char* device, vorn_bluez_error* error);
  /* ReadValue from the device; *value (freed with `release`) may be NULL
   * when *length is 0. */
  int (*read_value)(vorn_bluez_bus* bus, const char* characteristic, unsigned char** value,
                    size_t* length, vorn_bluez_error* error);
  /* WriteValue as a write command (without response). */
  int (*write_command)(vorn_bluez_bus* bus, const char* characteristic,
                       const unsigned char* value, size_t length, vorn_bluez_error* error);
  void (*release)(void* memory);
} vorn_bluez_api;

/* The factory the module exports. */
typedef const vorn_bluez_api* (*vorn_bluez_factory)(void);

#ifdef __cplusplus
}
#endif

#endif
