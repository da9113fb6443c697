// The unit tests run the Codex installer in this process, and it reads TOML
// in a child that is this program started as a reader; a telemetry run they
// make starts this program as its detached uploader.
#include <gtest/gtest.h>

#include "commands/mcp_install/toml_reader.hpp"
#include "telemetry/telemetry.hpp"

int main(int argc, char** argv) {
  vorn::commands::mcp_install::toml_reader::run_reader_if_asked(argc, argv);
  vorn::telemetry::maybe_run_uploader(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
