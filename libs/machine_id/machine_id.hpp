// Identifiers of this computer for telemetry and consent: the operating
// system's installation id (none on Linux) and the device id, a random UUID
// kept in device_id.txt, which the maker's other developer tools share. Also
// the folders below which the consent file, the device id and the event store
// lie.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "util/error.hpp"

namespace vorn::machine_id {

class MachineIdError : public Error {
 public:
  using Error::Error;
};

// "VexaXR" in the roaming application-data folder; nothing when that folder
// is unknown. Creates nothing.
std::optional<std::filesystem::path> telemetry_dir();

// telemetry_dir() / "device_data"; nothing when that is unknown.
std::optional<std::filesystem::path> device_data_dir();

// The folder that holds device_id.txt and the consent file: `base` /
// "device_data" when a base is given, else device_data_dir(). Throws
// MachineIdError "could not determine VexaXR device_data directory".
std::filesystem::path device_data_dir_for(const std::optional<std::filesystem::path>& base);

// What telemetry keeps (command lines, error texts, the device id) is the
// user's alone: its folders are 0700 and its files 0600, whatever the umask.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Gives the file or folder `name` in `folder` exactly `mode`, so that one
// made by an earlier version, or under a loose umask, is mended when it is
// next used, through a descriptor of its own opened in the open folder. With
// `create`, a missing file is created with that mode. A link at the name is
// never followed (callers follow the links they mean to, under the
// shared-folder rule, platform::locate_at), and anything else but a file or
// folder (a device, a FIFO) is left alone; a failure is only logged.
void make_private(const platform::Folder& folder, std::string_view name, mode_t mode,
                  bool create = false);
// The same for the open folder itself.
void make_private(const platform::Folder& folder, mode_t mode);

// The operating system's own machine id. Linux has none of the kind the
// maker's tools read, so callers use the device id in its place.
std::optional<std::string> get();

// The device id in device_id.txt: a valid id is returned as written (trimmed);
// a missing file, or one that holds no id, is replaced by a new lower-case id.
// Throws MachineIdError when the folder is unknown, or the file is there and
// cannot be read (it is kept), or cannot be written (the system's error
// nested). A new id is made under the file's
// FileChangeLock: with a `pause`, a wait for another process's hold on it
// gives up once the pause allows no more (platform::LockedElsewhere
// nested); without one it lasts as long as the hold.
std::string get_or_create_device_id(const std::optional<std::filesystem::path>& base,
                                    const platform::LockPause& pause = {});

}  // namespace vorn::machine_id
