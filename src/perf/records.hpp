// The records the trace engine hands to its callers, with their JSON forms:
// keys in field order, absent values as null, non-finite floats as null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/outside_text.hpp"

namespace vorn::perf {

struct CaptureResult {
  std::filesystem::path trace_path;
  std::uint64_t size_bytes = 0;
  std::uint32_t duration_ms = 0;  // 0 for a stopped background capture
  // A stopped capture names the app the headset shows in front.
  util::OutsideText app;
  std::string session_id;

  bool operator==(const CaptureResult&) const = default;
};

struct BackgroundCapture {
  std::uint32_t pid = 0;
  std::string mode;
  std::string app;
  std::string output_name;

  bool operator==(const BackgroundCapture&) const = default;
};

struct FrameStats {
  double avg_frame_time_ms = 0;
  double p95_frame_time_ms = 0;
  std::uint64_t slow_frame_count = 0;
  std::uint64_t total_frame_count = 0;
  std::uint32_t target_fps = 0;
  double target_frame_time_ms = 0;
};

struct ThreadStats {
  util::OutsideText name;  // the trace's
  std::int64_t utid = 0;
  double running_pct = 0;
  double runnable_pct = 0;
  double sleeping_pct = 0;
};

struct TraceSummary {
  std::string session_id;
  double trace_duration_sec = 0;
  std::int64_t process_count = 0;
  std::int64_t slice_count = 0;
  util::OutsideText target_app;  // the trace's process name
  std::string summary;
  std::optional<FrameStats> frame_timing;
  // The GPU counter rows as JSON text (an array of objects), kept as text so
  // that the JSON library stays out of this header. Their names are the
  // trace's.
  std::optional<std::string> gpu_metrics_json;
  std::vector<ThreadStats> top_threads;
  // Lines that may quote the trace (a thread's name).
  std::vector<util::OutsideText> bottlenecks;
};

void to_json(nlohmann::ordered_json& json, const CaptureResult& record);
void to_json(nlohmann::ordered_json& json, const BackgroundCapture& record);
void to_json(nlohmann::ordered_json& json, const FrameStats& record);
void to_json(nlohmann::ordered_json& json, const ThreadStats& record);
void to_json(nlohmann::ordered_json& json, const TraceSummary& record);

}  // namespace vorn::perf
