// A transcript of adb runs, kept when $VORN_ADB_RECORD names a file: one JSON
// object per line with the run's words, both outputs in Base64 and the exit
// code. Recording never changes the outcome of the run.
#pragma once

#include <string>
#include <vector>

#include "adb/backend.hpp"

namespace vorn::adb {

// `args` are the words as the caller lists them: without the executable's path
// and without the "-s" selection the runner adds itself. Never fails; a failed
// append is logged as a warning.
void record_adb_command(const std::vector<std::string>& args, const ProcessOutput& output);

// Whether runs are recorded ($VORN_ADB_RECORD names a file): a run whose
// output is passed on as it comes keeps a copy for its record only then.
bool recording_adb_commands();

}  // namespace vorn::adb
