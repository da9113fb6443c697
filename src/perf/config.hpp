// Capture presets (CaptureMode), the capture request (CaptureOptions) and the
// Perfetto text-format trace configuration built from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adb/headset.hpp"

namespace vorn::perf {

enum class CaptureMode { Standard, Gpu, Cpu, Lightweight, Full, Vr, Custom };

// The mode for a word in any letter case ("default", "light", "minimal" and
// "xr" included); nothing for any other word.
std::optional<CaptureMode> parse_perfetto_mode(std::string_view word);
// "standard", "gpu", "cpu", "lightweight", "full", "vr", "custom".
std::string_view capture_mode_name(CaptureMode mode);
std::string_view capture_mode_description(CaptureMode mode);
// "Unknown capture mode '{}'. Valid modes: ..." for a word without a mode.
std::string unknown_capture_mode_message(std::string_view word);

struct CaptureOptions {
  std::optional<std::string> app;
  std::optional<std::string> output_name;
  std::uint32_t duration_ms = 0;  // 0: no fixed length
  bool gpu_render_stage = false;
  bool gpu_metrics = false;
  bool cpu_scheduling = false;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
  CaptureMode mode = CaptureMode::Standard;
  // The headset to capture on (the --device value), and the words its
  // choice fails in; see perf_adb.
  std::optional<std::string> device;
  adb::ChoiceWords device_words;
  // Told once the request has passed its refusals and the headset is chosen,
  // before anything runs on it: what a command prints as it starts comes
  // after an error of either, never before it.
  std::function<void()> on_headset_chosen;
};

// The six data-source switches a capture uses: the preset's, or the
// request's own in mode Custom.
struct CaptureSwitches {
  bool cpu_scheduling = false;
  bool extended_scheduling = false;
  bool gpu_metrics = false;
  bool gpu_render_stage = false;
  bool vulkan_layer = false;
  bool xr_runtime = false;

  bool operator==(const CaptureSwitches&) const = default;
};

CaptureSwitches effective_switches(const CaptureOptions& options);
// Whether the headset's GPU profiler is switched on before the capture.
bool enables_gpu_profiler(const CaptureOptions& options);

// The configuration for `options`, tracing `app` (a package name or "*").
std::string trace_config_text(const CaptureOptions& options, std::string_view app);

}  // namespace vorn::perf
