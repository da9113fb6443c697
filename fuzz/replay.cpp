// The fuzz targets outside libFuzzer, all in one program: every file named,
// and every file of every folder named (in name order), goes through the
// named target once, as the fuzzer gives it. The suite runs each target over
// its corpus this way, so a target whose own checks fail on right behaviour,
// or a reader that fails on a kept input, fails the suite without clang.
//   vorn_fuzz_replay TARGET FILE|FOLDER...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/mcp_install/toml_reader.hpp"

namespace fs = std::filesystem;

// Each target's entry points, renamed after it (fuzz/CMakeLists.txt); only
// some targets have an initializer.
#define VORN_FUZZ_TARGET(name)                                                             \
  extern "C" int vorn_fuzz_##name##_one_input(const std::uint8_t* data, std::size_t size); \
  extern "C" __attribute__((weak)) int vorn_fuzz_##name##_initialize(int* argc, char*** argv);
#include "fuzz_targets.inc"
#undef VORN_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*one_input)(const std::uint8_t*, std::size_t);
  int (*initialize)(int*, char***);
};

#define VORN_FUZZ_TARGET(name) \
  Target{#name, vorn_fuzz_##name##_one_input, vorn_fuzz_##name##_initialize},
const Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef VORN_FUZZ_TARGET

// The files named, and those of the folders named in name order; nothing
// when one cannot be read.
bool collect(int argc, char** argv, std::vector<fs::path>& inputs) {
  for (int i = 0; i < argc; ++i) {
    const fs::path named = argv[i];
    std::error_code error;
    if (!fs::is_directory(named, error)) {
      inputs.push_back(named);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(named, error)) {
      if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "replay: cannot read %s: %s\n", named.c_str(), error.message().c_str());
      return false;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::commands::mcp_install::toml_reader::run_reader_if_asked(argc, argv);
  const Target* target = nullptr;
  for (const Target& t : kTargets) {
    if (argc > 1 && t.name == argv[1]) target = &t;
  }
  if (!target) {
    std::fprintf(stderr, "usage: vorn_fuzz_replay TARGET FILE|FOLDER...\n");
    return 2;
  }
  // As libFuzzer calls it: first, with the program's arguments.
  if (target->initialize) target->initialize(&argc, &argv);
  std::vector<fs::path> inputs;
  if (!collect(argc - 2, argv + 2, inputs)) return 2;
  // A corpus that went missing would otherwise pass as a clean run.
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const auto& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "replay: cannot open %s\n", input.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // Named first, so that the input a target aborts on is the last one shown.
    std::fprintf(stderr, "replay: %s\n", input.c_str());
    std::fflush(stderr);
    target->one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  return 0;
}
