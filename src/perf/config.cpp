/*
 * Turns a capture request into Perfetto's text-format configuration. A table of modes holds a
 * name, a description and a preset of six switches for each mode; effective_switches picks that
 * preset or, in Custom, the request's own flags. trace_config_text then appends one block after
 * another according to the resolved switches, so the raw flags of the request should not be read
 * past that point.
 */
#include "perf/config.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::perf {

namespace {

struct ModeRow {
  CaptureMode mode;
  const char* name;
  const char* description;
  CaptureSwitches preset;  // unused for Custom
};

// Switch order in the preset: cpu_scheduling, extended_scheduling,
// gpu_metrics, gpu_render_stage, vulkan_layer, xr_runtime.
constexpr ModeRow kModes[] = {
    {CaptureMode::Standard,
     "standard",
     "General performance analysis: CPU scheduling, app markers, GPU perf counters, XR runtime. "
     "Identifies CPU vs GPU bottlenecks and frame drops.",
     {true, false, true, false, false, true}},
    {CaptureMode::Gpu,
     "gpu",
     "GPU pipeline debugging: render stage tracing, Vulkan layer, GPU perf counters. "
     "Per-render-pass GPU timing and shader utilization.",
     {true, false, true, true, true, false}},
    {CaptureMode::Cpu,
     "cpu",
     "CPU thread analysis: extended scheduling events (wakeup, waking, process exit), app "
     "markers. No GPU overhead.",
     {true, true, false, false, false, false}},
    {CaptureMode::Lightweight,
     "lightweight",
     "Minimal overhead: app markers and process stats only. Smallest traces, ideal for automated "
     "regression captures.",
     {false, false, false, false, false, false}},
    {CaptureMode::Full,
     "full",
     "Full capture: all data sources enabled (extended scheduling, GPU counters, render stages, "
     "Vulkan, XR runtime). Largest traces.",
     {true, true, true, true, true, true}},
    {CaptureMode::Vr,
     "vr",
     "VR runtime debugging: XR runtime metrics, GPU render stages, GPU perf counters, CPU "
     "scheduling. Diagnoses frame drops, reprojection, foveation, Compositor stalls.",
     {true, false, true, true, false, true}},
    {CaptureMode::Custom,
     "custom",
     "Custom: individual toggle flags control which data sources are captured.",
     {}},
};

// Indexes by the enumerator's value, so kModes must stay in the order of CaptureMode: Vr has the
// value 5 and must be the sixth row. A new mode goes into the same place in both.
const ModeRow& row(CaptureMode mode) {
  return kModes[static_cast<int>(mode)];
}

// Perfetto numbers buffers from 0 in the order they are declared, and target_buffer refers to that
// number: process stats go to 0, ftrace to 1, GPU sources and track events to 2. Reordering these
// blocks would redirect the data. With DISCARD a full buffer drops new data and keeps the old.
constexpr const char* kBuffersAndProcessStats = R"(buffers {
  size_kb: 4096
  fill_policy: DISCARD
}
buffers {
  size_kb: 43008
  fill_policy: DISCARD
}
buffers {
  size_kb: 262144
  fill_policy: DISCARD
}
data_sources {
  config {
    name: "linux.process_stats"
    target_buffer: 0
    process_stats_config {
      scan_all_processes_on_start: true
    }
  }
}
)";

// Joins the entries without a final line feed, which the surrounding template supplies. An empty
// list gives an empty string, leaving a blank line that the text format ignores.
std::string lines(const std::vector<const char*>& names, std::string_view key) {
  std::string out;
  for (const auto* name : names) {
    if (!out.empty()) out += '\n';
    out += fmt::format("      {}: \"{}\"", key, name);
  }
  return out;
}

std::string ftrace_block(const CaptureSwitches& s, std::string_view app) {
  // This branch returns before extended_scheduling is looked at, so that switch has an effect only
  // together with cpu_scheduling. The print event stays in because the app's atrace markers arrive
  // through it.
  if (!s.cpu_scheduling) {
    return fmt::format(R"(data_sources {{
  config {{
    name: "linux.ftrace"
    target_buffer: 1
    ftrace_config {{
      ftrace_events: "ftrace/print"
      atrace_apps: "{}"
      buffer_size_kb: 4096
      drain_period_ms: 10
    }}
  }}
}}
)",
                       app);
  }
  std::vector<const char*> events{"sched/sched_switch", "power/suspend_resume", "task/task_newtask",
                                  "task/task_rename", "ftrace/print"};
  if (s.extended_scheduling) {
    events.insert(events.end(),
                  {"sched/sched_wakeup", "sched/sched_wakeup_new", "sched/sched_waking",
                   "sched/sched_process_exit", "sched/sched_process_free"});
  }
  // Literal braces are doubled for fmt; the single pair takes the event lines, which bring their
  // own indentation.
  return fmt::format(R"(data_sources {{
  config {{
    name: "linux.ftrace"
    target_buffer: 1
    ftrace_config {{
{}
      atrace_apps: "{}"
      buffer_size_kb: 8192
      drain_period_ms: 10
      compact_sched {{
        enabled: true
      }}
    }}
  }}
}}
)",
                     lines(events, "ftrace_events"), app);
}

std::string gpu_source(const char* name) {
  return fmt::format(R"(data_sources {{
  config {{
    name: "{}"
    target_buffer: 2
  }}
}}
)",
                     name);
}

// Lists categories by exact name next to the disabled pattern "*". An exactly named enabled
// category wins over that pattern in Perfetto, and one that appears in neither list, such as
// vulkan_os_layer with its switch off, is turned off by it.
std::string track_event_block(const CaptureSwitches& s) {
  std::vector<const char*> disabled{"gpu_profiling_service_low_frequency"};
  if (!s.xr_runtime) disabled.insert(disabled.end(), {"xr_runtime_server", "xr_runtime_client"});
  if (!s.gpu_metrics) disabled.push_back("gpu_profiling_service");
  if (!s.gpu_render_stage) disabled.push_back("gpu_renderstage");
  disabled.push_back("gpu_surface_workload");

  // Stays empty for the Cpu and Lightweight presets.
  std::vector<const char*> enabled;
  if (s.xr_runtime) {
    enabled.insert(enabled.end(), {"xr_runtime_server", "xr_runtime_client", "xr_runtime_markers"});
  }
  if (s.gpu_metrics) enabled.push_back("gpu_profiling_service");
  if (s.gpu_render_stage) enabled.push_back("gpu_renderstage");
  if (s.vulkan_layer) enabled.push_back("vulkan_os_layer");

  return fmt::format(R"(data_sources {{
  config {{
    name: "track_event"
    target_buffer: 2
    track_event_config {{
      disabled_categories: "*"
{}
{}
    }}
  }}
}}
)",
                     lines(disabled, "disabled_categories"), lines(enabled, "enabled_categories"));
}

}  // namespace

// The aliases are tested before the table because they are not names in it; "XR" becomes "xr" and
// gives Vr, while an empty word matches nothing.
std::optional<CaptureMode> parse_perfetto_mode(std::string_view word) {
  auto lower = unicode_lower(word);
  if (lower == "default") return CaptureMode::Standard;
  if (lower == "light" || lower == "minimal") return CaptureMode::Lightweight;
  if (lower == "xr") return CaptureMode::Vr;
  for (const auto& r : kModes) {
    if (lower == r.name) return r.mode;
  }
  return std::nullopt;
}

std::string_view capture_mode_name(CaptureMode mode) {
  return row(mode).name;
}

std::string_view capture_mode_description(CaptureMode mode) {
  return row(mode).description;
}

// The list of modes is written out by hand, so a row added to kModes has to be added here as well.
std::string unknown_capture_mode_message(std::string_view word) {
  return fmt::format(
      "Unknown capture mode '{}'. Valid modes: standard, gpu, cpu, lightweight, full, vr, custom",
      word);
}

// Outside Custom the request's flags are ignored: mode Cpu with gpu_metrics set still yields
// gpu_metrics false. The braces fill CaptureSwitches by position, and CaptureOptions declares its
// flags in another order; since all are bool, a swapped pair would compile unnoticed.
CaptureSwitches effective_switches(const CaptureOptions& o) {
  if (o.mode != CaptureMode::Custom) return row(o.mode).preset;
  return {o.cpu_scheduling,   o.extended_scheduling, o.gpu_metrics,
          o.gpu_render_stage, o.vulkan_layer,        o.xr_runtime};
}

bool enables_gpu_profiler(const CaptureOptions& options) {
  auto s = effective_switches(options);
  return s.gpu_metrics || s.gpu_render_stage;
}

std::string trace_config_text(const CaptureOptions& options, std::string_view app) {
  auto s = effective_switches(options);
  std::string out = kBuffersAndProcessStats;
  out += ftrace_block(s, app);
  if (s.gpu_metrics) out += gpu_source("gpu.counters.brevak");
  if (s.gpu_render_stage) out += gpu_source("gpu.renderstages.brevak");
  out += track_event_block(s);
  // Zero leaves the field out, so the configuration sets no length of its own; 5000 adds
  // "duration_ms: 5000".
  if (options.duration_ms != 0) out += fmt::format("duration_ms: {}\n", options.duration_ms);
  return out;
}

}  // namespace vorn::perf
