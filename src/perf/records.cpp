/*
 * Turns the perf records into ordered JSON through to_json overloads, which the JSON library finds
 * by argument-dependent lookup, so they must stay in the records' namespace. Each overload
 * replaces the value it is given with a fresh object, and the one for TraceSummary calls those for
 * FrameStats and ThreadStats to fill its nested parts. The order of the assignments is the order
 * of the keys in the output.
 */
#include "perf/records.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace vorn::perf {

namespace {

// Infinity and NaN have no JSON number: they are written as null.
nlohmann::ordered_json number(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const CaptureResult& record) {
  json = nlohmann::ordered_json::object();
  // A file name may hold bytes that are not UTF-8, and by default the JSON library throws on these
  // when it writes the text.
  json["trace_path"] = util::utf8_lossy(record.trace_path.string());
  json["size_bytes"] = record.size_bytes;
  json["duration_ms"] = record.duration_ms;
  json["app"] = record.app;
  json["session_id"] = record.session_id;
}

void to_json(nlohmann::ordered_json& json, const BackgroundCapture& record) {
  json = nlohmann::ordered_json::object();
  json["pid"] = record.pid;
  json["mode"] = record.mode;
  json["app"] = record.app;
  json["output_name"] = record.output_name;
}

void to_json(nlohmann::ordered_json& json, const FrameStats& record) {
  json = nlohmann::ordered_json::object();
  json["avg_frame_time_ms"] = number(record.avg_frame_time_ms);
  json["p95_frame_time_ms"] = number(record.p95_frame_time_ms);
  json["slow_frame_count"] = record.slow_frame_count;
  json["total_frame_count"] = record.total_frame_count;
  json["target_fps"] = record.target_fps;
  json["target_frame_time_ms"] = number(record.target_frame_time_ms);
}

void to_json(nlohmann::ordered_json& json, const ThreadStats& record) {
  json = nlohmann::ordered_json::object();
  json["name"] = record.name;
  json["utid"] = record.utid;
  json["running_pct"] = number(record.running_pct);
  json["runnable_pct"] = number(record.runnable_pct);
  json["sleeping_pct"] = number(record.sleeping_pct);
}

void to_json(nlohmann::ordered_json& json, const TraceSummary& record) {
  json = nlohmann::ordered_json::object();
  json["session_id"] = record.session_id;
  json["trace_duration_sec"] = number(record.trace_duration_sec);
  json["process_count"] = record.process_count;
  json["slice_count"] = record.slice_count;
  json["target_app"] = record.target_app;
  json["summary"] = record.summary;
  if (record.frame_timing) {
    // The index adds the key as null and yields a reference, which the overload then fills in
    // place.
    to_json(json["frame_timing"], *record.frame_timing);
  } else {
    json["frame_timing"] = nullptr;
  }
  // The stored text is parsed so that it nests as JSON and not as one quoted string; malformed
  // text throws from here.
  json["gpu_metrics"] = record.gpu_metrics_json
                            ? nlohmann::ordered_json::parse(*record.gpu_metrics_json)
                            : nlohmann::ordered_json();
  // Set before the loop, so that a summary without threads gives [] and not null.
  json["top_threads"] = nlohmann::ordered_json::array();
  for (const auto& thread : record.top_threads) {
    nlohmann::ordered_json item;
    to_json(item, thread);
    json["top_threads"].push_back(std::move(item));
  }
  json["bottlenecks"] = record.bottlenecks;
}

}  // namespace vorn::perf
