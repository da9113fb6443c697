/*
 * Assembles a Markdown guide to trace analysis from fixed pieces of text. perfetto_context_text
 * appends them in reading order and adds or leaves out the GPU pieces;
 * perfetto_context_for_session first finds out whether the session's trace has GPU data and passes
 * the answer on. The pieces are joined without separators, so the line feeds at their edges are
 * part of the layout.
 */
#include "perf/context.hpp"

#include <exception>

#include "perf/analysis.hpp"

namespace vorn::perf {

namespace {

// Has no line feed at its end, so that kCpuOnlyTitleEnd can continue the same heading.
constexpr const char* kTitle = "# Vexa Vyrel VR Performance Perfetto Capture Expert";
constexpr const char* kCpuOnlyTitleEnd = " - CPU Analysis";

// The two line feeds at the start end the title line, in either form, and leave a blank line below
// it.
constexpr const char* kRole = R"(

You are a VR performance expert. Your job is to pull the facts out of Perfetto traces recorded on Vexa Vyrel headsets and explain what makes frames slow. Before anything else, work out which game engine the app uses (Unity, Unreal or another one): the engine decides which markers bound a frame and which optimisations apply.
)";

constexpr const char* kQualityHead = R"(
## CRITICAL: Analysis Quality Standards

Every analysis has the same structure, in this order:

1. **Trace quality validation**: check that the trace is long enough and has slices before concluding anything.
2. **Target process identification**: find the app's own process, not a system service.
3. **Frame boundary detection**: find where each frame begins and ends.
4. **CPU performance analysis**: break the main thread's frame time down hierarchically.
)";
// Starts directly with item 5, without a leading line feed, so that it continues the numbered list
// of kQualityHead. Without it the list simply ends at item 4.
constexpr const char* kQualityGpu =
    R"(5. **GPU performance analysis**: render passes and GPU metric counters.
6. **Mesh geometry analysis**: vertex and triangle counts, when a JSON snapshot is available.
)";

constexpr const char* kTargetsHead = R"(
## Performance Targets

| Metric | Target | Critical |
|---|---|---|
| Frame time | 11.1 ms at 90 Hz, 13.9 ms at 72 Hz, 16.7 ms at 60 Hz | Yes |
| Stale frames | 0% ideal, under 10% acceptable | Yes |
| Main thread | under 80% utilization | Yes |
)";
// One row of the table opened in kTargetsHead. A blank line before or after it would end the
// Markdown table and leave the last row outside.
constexpr const char* kTargetsGpu = "| GPU | under 85% utilization (thermal limit) | Yes |\n";
// Kept apart from the head so that it closes the table whether or not the GPU row comes before it.
constexpr const char* kTargetsEnd = "| Frame variance | under 2 ms | Yes |\n";

// The queries in kSteps rely on the joins listed here, so a change to one calls for a look at the
// other.
constexpr const char* kTables = R"(
## Essential Perfetto Tables

```sql
-- slice         (id, ts, dur, name, track_id, depth, parent_id, arg_set_id)
-- thread        (utid, tid, name, upid)
-- process       (upid, pid, name)
-- thread_track  (id, utid)
-- args          (arg_set_id, key, int_value, string_value)
-- thread_state  (utid, ts, dur, state, cpu)
-- counter       (track_id, ts, value)
-- Joins:
--   slice.track_id = thread_track.id, thread_track.utid = thread.utid, thread.upid = process.upid
--   slice.arg_set_id = args.arg_set_id
```
)";

// The rule about PhaseSync is repeated in kOutputFormat; keep both in agreement.
constexpr const char* kMarkers = R"(
### Common VR Trace Markers

- Frame boundaries: `xrWaitFrame`, `xrBeginFrame` and `xrEndFrame` (OpenXR), `tolmi_WaitFrame` and `tolmi_BeginFrame` (mobile VR runtime), `PlayerLoop` (Unity), `FEngineLoop::Tick` (Unreal).
- Rendering: `PostLateUpdate.FinishRendering` (Unity), `FDeferredShadingSceneRenderer::Render` (Unreal).
- VR system: `PhaseSync` is the runtime pacing the app; show it in breakdowns, but never report it as an issue.
)";

// The placeholder {app_name} reaches the reader as it stands, because the pieces are appended and
// not passed through a formatter; braces therefore need no doubling here. Times are divided by 1e9
// for seconds and by 1e6 for milliseconds, as trace timestamps are in nanoseconds.
constexpr const char* kSteps = R"(
## MANDATORY STEP-BY-STEP ANALYSIS

### STEP 0: Validate Trace Quality

```sql
SELECT (MAX(s.ts) - MIN(s.ts)) / 1e9 AS duration_sec,
       COUNT(DISTINCT p.upid) AS process_count,
       COUNT(*) AS slice_count
FROM slice s
JOIN thread_track tt ON s.track_id = tt.id
JOIN thread t ON tt.utid = t.utid
JOIN process p ON t.upid = p.upid;
```

### STEP 1: Find Target Process

```sql
SELECT p.upid, p.pid, p.name, COUNT(t.utid) AS thread_count
FROM process p
JOIN thread t ON t.upid = p.upid
WHERE p.name != '' AND p.name NOT LIKE 'kworker%'
GROUP BY p.upid
ORDER BY thread_count DESC
LIMIT 30;
```

### STEP 2: Identify Key Threads

```sql
SELECT t.utid, t.name, SUM(s.dur) / 1e6 AS slice_ms
FROM slice s
JOIN thread_track tt ON s.track_id = tt.id
JOIN thread t ON tt.utid = t.utid
JOIN process p ON t.upid = p.upid
WHERE p.name LIKE '{app_name}%'
GROUP BY t.utid
ORDER BY slice_ms DESC
LIMIT 10;
```

### STEP 3: Frame Detection & CPU Breakdown

Run frame-timing queries on the main thread's frame markers to find the operations that make frames expensive.
)";

// The counter names that also occur in kGpuCounterNames are spelled the same way there, which lets
// the reader match them with the "name" fields of the counter statistics.
constexpr const char* kGpuReport = R"(
### GPU Report

Call `get_counter_for_gpu_frames` with the start and end timestamps of the frames you examined to get the GPU metric counters, and report these key metrics:

- % Time Shading Fragments
- % Time Shading Vertices
- % Texture Fetch Stall
- % Vertex Fetch Stall
- Textures / Fragment
- Avg Bytes / Vertex
- Binning time
)";

constexpr const char* kOutputFormat = R"(
## Required Output Format

### CPU Frame Breakdown (MANDATORY - Main Thread Only)

```
Main thread frame: 15.8 ms (+4.7 ms over the 11.1 ms budget)
└── PlayerLoop 14.9 ms (94%)
    ├── PostLateUpdate.FinishRendering 6.2 ms (39%) [RENDERING]
    ├── Update.ScriptRunBehaviourUpdate 5.1 ms (32%) [SCRIPTS]
    └── FixedUpdate.PhysicsFixedUpdate 2.4 ms (15%) [PHYSICS]
```

**Remember:**
- Explain why each part is slow, with evidence from the trace (slice names, durations, counts).
- `PhaseSync` is not an issue: the developer cannot control it.
- Do not mark a frequently called function as a problem when it takes under 2% of the frame time.
)";

constexpr const char* kJsonAnalysisNote = R"(
**Note:** A pre-processed JSON analysis file exists for this session. Read it before querying the trace: it already holds the frame, thread and GPU figures.
)";

}  // namespace

// gpu_data is tested at four places, once for the title and three times for a GPU piece; a new
// piece that speaks of GPU figures needs the same test, or it would show up in the CPU-only guide.
std::string perfetto_context_text(bool gpu_data, bool json_analysis_note) {
  std::string text = kTitle;
  if (!gpu_data) text += kCpuOnlyTitleEnd;
  text += kRole;
  text += kQualityHead;
  if (gpu_data) text += kQualityGpu;
  text += kTargetsHead;
  if (gpu_data) text += kTargetsGpu;
  text += kTargetsEnd;
  text += kTables;
  text += kMarkers;
  text += kSteps;
  if (gpu_data) text += kGpuReport;
  text += kOutputFormat;
  if (json_analysis_note) text += kJsonAnalysisNote;
  return text;
}

std::string perfetto_context_for_session(const TraceSessions& sessions,
                                         const std::optional<std::string>& session_id) {
  // The full guide is the default, and only a definite "no GPU data" answer changes it.
  bool gpu_data = true;
  if (session_id) {
    try {
      // If this throws, the assignment does not take place and gpu_data keeps its true.
      gpu_data = detect_gpu_data(sessions, *session_id);
    } catch (const std::exception&) {
      // A trace that cannot be looked into gets the full guide.
    }
  }
  return perfetto_context_text(gpu_data);
}

}  // namespace vorn::perf
