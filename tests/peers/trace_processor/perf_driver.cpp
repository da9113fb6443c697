// A small driver of the trace engine for trying it by hand and for the
// end-to-end tests, until the `perf` commands use it:
//   perf_driver analyze <session-id> [focus]   the text report
//   perf_driver summary <session-id> [focus]   the summary as JSON
//   perf_driver compare <baseline> <comparison> [--json]
//   perf_driver traces [table|json|plain]
//   perf_driver hold <session-id>   loads, prints the processor's pid, and
//                                   waits for SIGINT or SIGTERM
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perf/analysis.hpp"
#include "perf/compare.hpp"
#include "perf/report.hpp"
#include "perf/session.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/output.hpp"

using namespace vorn;
using namespace vorn::perf;

namespace {

int run(const std::vector<std::string>& args, sigset_t& exit_set) {
  TraceSessions sessions;
  const std::string& what = args.at(0);
  if (what == "analyze" || what == "summary") {
    auto summary =
        analyze_trace_session(sessions, args.at(1), args.size() > 2 ? args[2] : "overview");
    if (what == "analyze") {
      write_stdout(format_trace_summary(summary));
    } else {
      nlohmann::ordered_json json;
      to_json(json, summary);
      write_stdout(to_pretty_json(json) + "\n");
    }
  } else if (what == "compare") {
    auto report = compare_trace_sessions(sessions, args.at(1), args.at(2));
    bool json = args.size() > 3 && args[3] == "--json";
    write_stdout(json ? report + "\n" : format_comparison_text(args[1], args[2], report));
  } else if (what == "traces") {
    auto format = parse_output_format(args.size() > 1 ? args[1] : "table").format;
    write_stdout(format_trace_list(20, format.value_or(OutputFormat::Table)));
  } else if (what == "hold") {
    auto processor = sessions.get_or_load(args.at(1));
    write_stdout(std::to_string(processor->pid()) + "\n");
    int sig = 0;
    sigwait(&exit_set, &sig);
  } else {
    std::cerr << "unknown request: " << what << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An exit signal is taken as a request to finish: the sessions go, and
  // with them their trace processors.
  sigset_t exit_set;
  sigemptyset(&exit_set);
  sigaddset(&exit_set, SIGINT);
  sigaddset(&exit_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_set, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: perf_driver analyze|summary|compare|traces|hold ...\n";
    return 2;
  }
  log::Config config;
  config.filter =
      log::Filter::parse(std::getenv("SPDLOG_LEVEL") ? std::getenv("SPDLOG_LEVEL") : "warn");
  log::install(config);
  try {
    return run(args, exit_set);
  } catch (const std::exception& e) {
    std::cerr << format_error_report(error_chain(e));
    return 1;
  }
}
