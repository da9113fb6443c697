// The program's error base. Every module derives its own error class from
// vorn::Error; what() is the text the user sees. Context is added by
// std::throw_with_nested(vorn::Error("failed to ...")), and main prints the
// chain outermost first.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // What a record of the program's use (telemetry) keeps of this error in
  // place of its text, where the text holds what no such record may carry
  // in any form (an address made of what the user typed, the headsets
  // attached, a server's words): a text of a fixed set naming the error's
  // kind, of static storage. Empty for an error whose text may be kept once
  // the texts the user typed are taken out (telemetry/command_record.hpp).
  virtual std::string_view kind_on_record() const noexcept { return {}; }
};

// An error that ends the run with an exit status of its own instead of 1:
// a device command's failure, passed on as adb passes it on. One without a
// message ends the run without an error line: its words were shown already.
class ExitStatusError : public Error {
 public:
  ExitStatusError(const std::string& message, int status) : Error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The messages of an exception and its nested causes, outermost first, each
// without the line ends it closed with.
std::vector<std::string> error_chain(const std::exception& e);

// The chain on one line, messages joined by ": ", for log fields and for
// errors that carry another error's whole text.
std::string error_chain_text(const std::exception& e);

// The chain as main prints it: "Error: " and the message, then, when there are
// causes, an empty line, "Caused by:" and one line per cause.
std::string format_error_report(const std::vector<std::string>& chain);

}  // namespace vorn
