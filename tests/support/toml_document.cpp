/*
 * Hands the text to a Python child on standard input and parses the JSON it prints; a run without
 * success becomes an exception that carries the child's standard error.
 */
#include "support/toml_document.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/process.hpp"

namespace vorn::test {

nlohmann::json read_toml_document(const std::string& text) {
  platform::ProcessOptions options;
  // JSON has no dates, so without default=str a document holding one would make json.dumps raise.
  options.argv = {VORN_TEST_PYTHON, "-c",
                  "import json, sys, tomllib\n"
                  "text = sys.stdin.buffer.read().decode('utf-8')\n"
                  "print(json.dumps(tomllib.loads(text), default=str))\n"};
  options.stdin_mode = platform::StdinMode::Data;
  options.stdin_data = text;
  options.timeout = std::chrono::seconds(30);
  platform::ProcessResult result = platform::run_process(options);
  if (!result.success()) throw std::runtime_error("not TOML: " + result.err);
  return nlohmann::json::parse(result.out);
}

}  // namespace vorn::test
