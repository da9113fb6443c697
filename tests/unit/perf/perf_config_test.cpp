// Capture modes and the Perfetto text configuration. The configurations are
// compared whole with golden files (tests/unit/perf/golden/perf_config);
// VORN_UPDATE_GOLDEN=1 rewrites them from the program.
#include "perf/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using vorn::perf::CaptureMode;
using vorn::perf::CaptureOptions;

void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::path(VORN_UNIT_GOLDEN_DIR) / "perf_config" / (name + ".txt");
  if (std::getenv("VORN_UPDATE_GOLDEN")) vorn::test::write_file(file, text);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(text, vorn::test::read_file(file)) << name;
}

CaptureOptions mode(CaptureMode m) {
  CaptureOptions o;
  o.mode = m;
  return o;
}

CaptureOptions custom(bool cpu, bool extended, bool gpu_metrics, bool render_stage, bool vulkan,
                      bool xr) {
  CaptureOptions o;
  o.mode = CaptureMode::Custom;
  o.cpu_scheduling = cpu;
  o.extended_scheduling = extended;
  o.gpu_metrics = gpu_metrics;
  o.gpu_render_stage = render_stage;
  o.vulkan_layer = vulkan;
  o.xr_runtime = xr;
  return o;
}

TEST(TraceConfig, EveryModeMatchesItsGoldenFile) {
  const std::pair<const char*, CaptureMode> modes[] = {
      {"standard", CaptureMode::Standard}, {"gpu", CaptureMode::Gpu},
      {"cpu", CaptureMode::Cpu},           {"lightweight", CaptureMode::Lightweight},
      {"full", CaptureMode::Full},         {"vr", CaptureMode::Vr},
      {"custom", CaptureMode::Custom},
  };
  for (const auto& [name, m] : modes) {
    expect_golden(name, vorn::perf::trace_config_text(mode(m), "com.example.game"));
  }
}

TEST(TraceConfig, CustomSwitchesMatchTheirGoldenFiles) {
  const std::pair<const char*, CaptureOptions> cases[] = {
      {"custom_all", custom(true, true, true, true, true, true)},
      {"custom_gpu_metrics_only", custom(false, false, true, false, false, false)},
      {"custom_render_stage_and_vulkan", custom(false, false, false, true, true, false)},
      {"custom_cpu_scheduling_only", custom(true, false, false, false, false, false)},
      {"custom_xr_runtime_only", custom(false, false, false, false, false, true)},
  };
  for (const auto& [name, options] : cases) {
    expect_golden(name, vorn::perf::trace_config_text(options, "com.example.game"));
  }
}

TEST(TraceConfig, DurationAndAnyApp) {
  auto o = mode(CaptureMode::Standard);
  o.duration_ms = 5000;
  expect_golden("standard_5000ms_any_app", vorn::perf::trace_config_text(o, "*"));
}

TEST(TraceConfig, PresetModesIgnoreTheSwitches) {
  auto all_on = custom(true, true, true, true, true, true);
  all_on.mode = CaptureMode::Standard;
  EXPECT_EQ(vorn::perf::trace_config_text(all_on, "a"),
            vorn::perf::trace_config_text(mode(CaptureMode::Standard), "a"));
  // Extended scheduling alone adds no scheduler events: it extends the full set.
  EXPECT_EQ(
      vorn::perf::trace_config_text(custom(false, true, false, false, false, false), "a"),
      vorn::perf::trace_config_text(mode(CaptureMode::Custom), "a"));
}

TEST(CaptureModes, WordsAndNames) {
  const std::pair<const char*, std::optional<CaptureMode>> words[] = {
      {"standard", CaptureMode::Standard},
      {"Default", CaptureMode::Standard},
      {"GPU", CaptureMode::Gpu},
      {"cpu", CaptureMode::Cpu},
      {"Light", CaptureMode::Lightweight},
      {"minimal", CaptureMode::Lightweight},
      {"lightweight", CaptureMode::Lightweight},
      {"FULL", CaptureMode::Full},
      {"XR", CaptureMode::Vr},
      {"vr", CaptureMode::Vr},
      {"custom", CaptureMode::Custom},
      {" gpu", std::nullopt},
      {"vulkan", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, m] : words)
    EXPECT_EQ(vorn::perf::parse_perfetto_mode(word), m) << word;
  EXPECT_EQ(vorn::perf::capture_mode_name(CaptureMode::Vr), "vr");
  EXPECT_EQ(vorn::perf::capture_mode_name(CaptureMode::Lightweight), "lightweight");
  EXPECT_EQ(vorn::perf::unknown_capture_mode_message(" Fast"),
            "Unknown capture mode ' Fast'. Valid modes: standard, gpu, cpu, lightweight, full, "
            "vr, custom");
}

TEST(CaptureModes, GpuProfilerOnlyWithGpuData) {
  const std::pair<CaptureOptions, bool> cases[] = {
      {mode(CaptureMode::Standard), true},
      {mode(CaptureMode::Gpu), true},
      {mode(CaptureMode::Full), true},
      {mode(CaptureMode::Vr), true},
      {mode(CaptureMode::Cpu), false},
      {mode(CaptureMode::Lightweight), false},
      {custom(true, true, false, false, true, true), false},
      {custom(false, false, true, false, false, false), true},
      {custom(false, false, false, true, false, false), true},
  };
  for (const auto& [options, enabled] : cases) {
    EXPECT_EQ(vorn::perf::enables_gpu_profiler(options), enabled)
        << vorn::perf::capture_mode_name(options.mode);
  }
}

}  // namespace
