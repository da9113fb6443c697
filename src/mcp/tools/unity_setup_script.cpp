// The editor script that vorn_unity_setup writes into a project's
// Assets/Editor/ folder (unity_setup_script.cs beside this file, compiled in as
// it is). Unity compiles and runs it; vorn only writes it.
#include "mcp/tools/unity_setup.hpp"
#include "util/embedded_text.hpp"

VORN_EMBED_TEXT(vorn_unity_setup_script, VORN_UNITY_SETUP_SCRIPT);

namespace vorn::mcp::tools::unity_setup {

const std::string_view SETUP_SCRIPT =
    embedded_text(vorn_unity_setup_script, vorn_unity_setup_script_end);

}  // namespace vorn::mcp::tools::unity_setup
