// What ended a headset's stream that ended before its own end (an
// interactive shell's exit status, a followed log's interrupt): the words
// that name the connection that ended, from what the host server says, asked
// on its socket. No server is started for the asking: one that went away
// stays away.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "adb/wire/net.hpp"

namespace vorn::adb {

// The connection that ended, in words of one line, from the host server at
// `server` asked now:
//   "the connection to the headset S ended: the ADB server at A is no longer running",
//   "… ended: the ADB server no longer lists it",
//   "… ended: it is offline now" (unauthorized: with what to do),
//   "… ended: it was reset, and the headset is attached again", where `left`
//   (a watch saw the headset leave meanwhile) and it is attached now.
// Nothing when the headset is attached and did not leave, or when there is
// no server to ask (`server` none: a headset reached directly). `serial` is
// the headset's (none: the only one the server lists).
std::optional<std::string> ended_connection(const std::optional<wire::SocketAddressV4>& server,
                                            const std::optional<std::string>& serial, bool left,
                                            const wire::Limits& limits);

// The words for a headset reached directly whose link ended.
std::string ended_link(const std::optional<std::string>& serial);

// The host server's list of devices watched ("host:track-devices", on a
// thread of its own) while a session that adb runs goes on: adb ends one
// whose headset went away as it ends one the user ended, with status 0, and
// a headset whose connection was reset may be back before the session's end
// is looked at. Nothing is watched where no server answers.
class HeadsetWatch {
 public:
  HeadsetWatch(std::optional<wire::SocketAddressV4> server, std::optional<std::string> serial);
  ~HeadsetWatch();
  HeadsetWatch(const HeadsetWatch&) = delete;
  HeadsetWatch& operator=(const HeadsetWatch&) = delete;

  // Once the session is over: the connection that ended (ended_connection),
  // or nothing when the headset stayed attached on the same connection.
  std::optional<std::string> ended(const wire::Limits& limits) const;

 private:
  void watch(const std::stop_token& stop);

  std::optional<wire::SocketAddressV4> server_;
  std::optional<std::string> serial_;
  mutable std::mutex mutex_;
  // The headset was listed as attached, and later in another state or not
  // at all.
  bool attached_ = false;
  bool left_ = false;
  // Last: its thread ends before the members it uses go.
  std::jthread thread_;
};

}  // namespace vorn::adb
