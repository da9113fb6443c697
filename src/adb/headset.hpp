// Which headset a command acts on. Every command and assistant tool that talks
// to a headset takes its serial from choose_headset (a pull, from
// choose_headset_for_pull), so that they all follow one rule:
//   1. the -d/--device value (the parser fills it from VORN_DEVICE),
//   2. VORN_DEVICE, for callers that have no parsed command line,
//   3. ANDROID_SERIAL,
//   4. the settings' default-device (`vorn config set default-device`),
//   5. the only headset the host server lists.
// Empty values choose nothing. The choice is checked before the command does
// anything else: against the host server's list, or, for a pull through the
// adb executable, by the server choosing that headset's transport
// (choose_headset_for_pull).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/backend.hpp"

namespace vorn::adb {

class PullCheck;

// Where a chosen serial came from, named in the error when it is not attached.
enum class HeadsetSource { Option, VornDevice, AndroidSerial, DefaultDevice, OnlyAttached };

// The words of the errors, for whoever asks. The command line's (the default)
// name -d/--device (with VORN_DEVICE when it holds the same serial) and the
// ways a user chooses; an assistant's tool names what its call and its server
// offer instead.
struct ChoiceWords {
  // What chose the option's serial, in "chosen with …".
  std::optional<std::string> option;
  // The line that ends the several-headsets error.
  std::optional<std::string> how_to_choose;
};

// A serial chosen by the rule above; only choose_headset makes one.
class Headset {
 public:
  const std::string& serial() const { return serial_; }
  HeadsetSource source() const { return source_; }
  // The choice was made from the list the host server answered on its
  // socket (see ServerAnswered in adb_process.hpp).
  bool server_answered() const { return server_answered_; }

 private:
  Headset(std::string serial, HeadsetSource source, bool server_answered = false)
      : serial_(std::move(serial)), source_(source), server_answered_(server_answered) {}
  friend Headset choose_headset(AdbBackend&, const std::optional<std::string>&,
                                const std::optional<std::string>&, bool, const ChoiceWords&);
  friend Headset choose_headset_for_pull(const std::optional<std::string>&, const std::string&,
                                         std::shared_ptr<PullCheck>&);
  std::string serial_;
  HeadsetSource source_;
  bool server_answered_ = false;
};

// The rule, on an unbound backend and the settings' default device. With
// `may_be_absent` (a wait for the headset to come), a chosen serial is taken
// without looking for it in the list. Throws AdbError: NoDevices with nothing
// attached and nothing chosen, MultipleDevices naming the serials when
// several are attached and none is chosen, DeviceNotFound naming a chosen
// serial that is not attached, in `words`.
Headset choose_headset(AdbBackend& unbound, const std::optional<std::string>& option,
                       const std::optional<std::string>& default_device,
                       bool may_be_absent = false, const ChoiceWords& words = {});

// The rule with the settings of this run, on `unbound` when given, else on
// the backend of this run (as VORN_ADB_PATH and VORN_USE_ADB choose); the
// settings are read only when nothing before them chose. Throws AdbError or
// SettingsFileError.
Headset choose_headset(const std::optional<std::string>& option, bool may_be_absent = false,
                       AdbBackend* unbound = nullptr, const ChoiceWords& words = {});

// The rule for a wait for a headset to come (choose_headset with
// `may_be_absent`), where nothing chosen and nothing attached is no error:
// none is chosen yet, and the wait is for whichever headset comes first, as
// adb's wait-for-device waits. Several attached and none chosen still fail.
std::optional<Headset> choose_awaited_headset(AdbBackend& unbound,
                                              const std::optional<std::string>& option,
                                              const std::optional<std::string>& default_device,
                                              const ChoiceWords& words = {});
std::optional<Headset> choose_awaited_headset(const std::optional<std::string>& option,
                                              AdbBackend* unbound = nullptr,
                                              const ChoiceWords& words = {});

// The rule for a pull of `remote` from the device: where the backend of this
// run is the adb executable and a serial is named before the settings (steps
// 1 to 3), the server is asked to choose that device's transport for the
// pull's own check (a PullCheck, set in `check` for the caller to offer to
// the pull) instead of being asked for its list on a connection of its own.
// Where it does not choose it, the list is asked as choose_headset asks it,
// for the same errors; a server that does not answer fails as the list's
// asking does.
Headset choose_headset_for_pull(const std::optional<std::string>& option,
                                const std::string& remote, std::shared_ptr<PullCheck>& check);

// Whether `error` says that no headset could be chosen (none attached,
// several, a chosen one not attached), rather than that the listing failed.
bool is_choice_error(const std::exception& error);

}  // namespace vorn::adb
