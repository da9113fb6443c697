// The request records of the tool families, as data for the common reader
// and schema of mcp/request.hpp. Families whose records are described here:
// app, files, device, adb (logcat, screenshot), perf, docs, api_refs, vexa_plim, system, unity_setup
// and orvane_xr.
#pragma once

#include "mcp/request.hpp"

namespace vorn::mcp::catalog {

const RecordSpec& vorn_app_request();
const RecordSpec& vorn_files_request();
const RecordSpec& vorn_device_request();
const RecordSpec& get_logcat_request();
const RecordSpec& take_screenshot_request();
const RecordSpec& vexa_docs_search_request();
const RecordSpec& vexa_docs_get_page_request();
const RecordSpec& auth_status_request();
const RecordSpec& vorn_cli_help_request();
const RecordSpec& search_api_ref_request();
const RecordSpec& get_api_details_request();
const RecordSpec& vexa_assets_search_request();
const RecordSpec& get_traces_request();
const RecordSpec& load_trace_request();
const RecordSpec& run_sql_query_request();
const RecordSpec& analyze_trace_request();
const RecordSpec& compare_traces_request();
const RecordSpec& trace_thread_state_request();
const RecordSpec& get_gpu_counters_request();
const RecordSpec& get_perfetto_context_request();
const RecordSpec& hex_to_datetime_request();
const RecordSpec& capture_perfetto_trace_request();
const RecordSpec& start_perfetto_capture_request();
const RecordSpec& stop_perfetto_capture_request();
const RecordSpec& vorn_unity_setup_request();
const RecordSpec& vorn_orvane_xr_install_request();

// unity_setup::Action
const EnumSpec& unity_setup_action();

}  // namespace vorn::mcp::catalog
