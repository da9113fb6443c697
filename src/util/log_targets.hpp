// Whether each log line names its target before the message ("target:
// message"). The assistant server's log does, so that the lines of the
// engine below its tools say where they come from; the command line's log
// does not.
#pragma once

namespace vorn::log {

// From now on every line names its target.
void show_targets();
bool shows_targets();

}  // namespace vorn::log
