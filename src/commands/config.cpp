/*
 * Shows and changes the stored settings, one key at a time or as a list. The dispatcher sends each
 * subcommand to one of four functions, and the adb-path forms reuse the general ones with a fixed
 * key. A change loads the settings first, so that an unusable file fails early, then checks the
 * value, stores it through Settings::update and confirms it last; a rejected value therefore
 * changes nothing. The reading side keeps apart what is configured and what is in effect, since
 * the latter may come from the environment or a search.
 */
#include "commands/config.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/path.hpp"
#include "config/config_dir.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::commands {

namespace {

using cli::ConfigKey;
using config::Settings;
namespace fs = std::filesystem;

// A POSIX path may hold bytes that are not UTF-8, and nlohmann's dump throws on such bytes by
// default, so paths are converted before they are printed.
std::string path_text(const fs::path& path) {
  return util::utf8_lossy(path.string());
}

// Lets the list show the other settings when no adb is found: that one error becomes an empty
// result, and other exceptions pass through.
std::optional<fs::path> try_find_adb(const Settings& settings) {
  try {
    return adb::find_adb(settings);
  } catch (const adb::AdbPathError&) {
    return std::nullopt;
  }
}

// Names the origin of the default device: VORN_DEVICE, then ANDROID_SERIAL, then the file. The
// value itself comes from config::effective_default_device, so the order here must match that
// function's, or the source shown would belong to another value.
std::string default_device_source(const Settings& settings) {
  if (platform::env_text("VORN_DEVICE")) return "VORN_DEVICE env";
  if (platform::env_text("ANDROID_SERIAL")) return "ANDROID_SERIAL env";
  return settings.default_device ? "config" : "not set";
}

// An unset value becomes null rather than a missing key, so a reader can tell it from an empty
// string.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void print_config_json(Streams& io, const nlohmann::json& value) {
  io.out(to_pretty_json(value) + "\n");
}

}  // namespace

void run_config_command(Streams& io, const cli::tree::ConfigCommand& command, OutputFormat format) {
  // Each branch is compiled for its own alternative alone, which is why c.key and c.path can be
  // named though some alternatives lack them. The last else takes whatever is left, so a new
  // subcommand without a branch of its own would run the list.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::Get>) {
          get_config_value(io, c.key, format);
        } else if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::GetAdbPath>) {
          get_config_value(io, ConfigKey::AdbPath, format);
        } else if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::Set>) {
          set_config_value(io, c.key, c.value);
        } else if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::SetAdbPath>) {
          set_config_value(io, ConfigKey::AdbPath, util::utf8_lossy(c.path));
        } else if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::Reset>) {
          reset_config_value(io, c.key);
        } else if constexpr (std::is_same_v<T, cli::tree::ConfigCommand::ResetAdbPath>) {
          reset_config_value(io, ConfigKey::AdbPath);
        } else {
          list_config(io, format);
        }
      },
      command.value);
}

void get_config_value(Streams& io, ConfigKey key, OutputFormat format) {
  Settings settings = Settings::load();
  const bool json = format == OutputFormat::Json;
  switch (key) {
    case ConfigKey::AdbPath: {
      // AdbPathError is not caught here, unlike in the list: without an adb the command fails
      // before it prints anything.
      fs::path found = adb::find_adb(settings);
      std::string source = settings.adb_path ? "config" : "auto-detected";
      if (json) {
        print_config_json(io, {{"key", "adb_path"}, {"source", source}, {"value", path_text(found)}});
        return;
      }
      // Written before the version is asked for, so that an adb that fails the check still gives
      // its path. In that case the Source line is dropped together with the Version line. The JSON
      // form has returned by now and does not ask.
      io.out(path_text(found) + "\n");
      std::string version;
      try {
        version = adb::adb_version(found);
      } catch (const adb::AdbPathError&) {
        return;  // the path is the answer; the version is only a courtesy
      }
      io.err(fmt::format("Source: {}\nVersion: {}\n", source, version));
      return;
    }
    case ConfigKey::DefaultDevice: {
      auto value = config::effective_default_device(settings);
      std::string source = default_device_source(settings);
      if (json) {
        print_config_json(
            io, {{"key", "default_device"}, {"source", source}, {"value", optional_json(value)}});
      } else if (!value) {
        // The placeholder goes to standard output as a value would, with no Source line; the JSON
        // form gives null instead.
        io.out("(not set)\n");
      } else {
        io.out(*value + "\n");
        io.err(fmt::format("Source: {}\n", source));
      }
      return;
    }
    case ConfigKey::OutputFormat: {
      std::string word(output_format_name(settings.output_format));
      if (json) {
        print_config_json(io, {{"key", "output_format"}, {"value", word}});
      } else {
        io.out(word + "\n");
      }
      return;
    }
    case ConfigKey::Color:
      if (json) {
        // Color is a JSON boolean, not the word that the text form prints.
        print_config_json(io, {{"key", "color"}, {"value", settings.color}});
      } else {
        io.out(settings.color ? "true\n" : "false\n");
      }
      return;
  }
}

void set_config_value(Streams& io, ConfigKey key, const std::string& value) {
  // A file that cannot be used is reported before the value is looked at.
  (void)Settings::load();
  switch (key) {
    case ConfigKey::AdbPath: {
      fs::path path(value);
      struct stat st {};
      // stat follows symbolic links, so a link to an adb is accepted and a dangling one is
      // reported as missing.
      if (::stat(path.c_str(), &st) != 0) {
        throw ConfigValueError(ConfigValueError::Kind::PathDoesNotExist,
                               fmt::format("Path does not exist: {}", value));
      }
      // Asked before the update: if the version check throws, the stored path stays as it was.
      std::string version = adb::adb_version(path);
      io.err(fmt::format("Verified ADB: {}\n", version));
      Settings::update([&](Settings& s) { s.adb_path = path; });
      io.out(fmt::format("adb_path set to: {}\n", value));
      return;
    }
    case ConfigKey::DefaultDevice:
      // Emptiness is the one check made; the device need not be connected when it is stored.
      if (value.empty()) {
        throw ConfigValueError(ConfigValueError::Kind::EmptyDeviceId, "Device ID cannot be empty");
      }
      Settings::update([&](Settings& s) { s.default_device = value; });
      io.out(fmt::format("default_device set to: {}\n", value));
      return;
    case ConfigKey::OutputFormat: {
      auto parsed = parse_output_format(value);
      if (!parsed.format) {
        throw ConfigValueError(
            ConfigValueError::Kind::InvalidOutputFormat,
            fmt::format("Invalid output format: {}. Valid values: table, json, plain", value));
      }
      Settings::update([&](Settings& s) { s.output_format = *parsed.format; });
      io.out(fmt::format("output_format set to: {}\n", value));
      return;
    }
    case ConfigKey::Color: {
      // Case is folded for the comparison alone, so "YES" and "On" are accepted, while the error
      // message quotes the value as it was typed.
      std::string lower = unicode_lower(value);
      bool color = true;
      if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
        color = true;
      } else if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
        color = false;
      } else {
        throw ConfigValueError(
            ConfigValueError::Kind::InvalidColor,
            fmt::format("Invalid value for color: {}. Valid values: true, false, 1, 0, yes, no, "
                        "on, off",
                        value));
      }
      Settings::update([&](Settings& s) { s.color = color; });
      // Confirms the stored boolean, not the typed word: "On" is reported as true.
      io.out(fmt::format("color set to: {}\n", color ? "true" : "false"));
      return;
    }
  }
}

void reset_config_value(Streams& io, ConfigKey key) {
  (void)Settings::load();
  switch (key) {
    case ConfigKey::AdbPath: {
      // The search below runs on what update returns, not on an earlier load that could still hold
      // the path being dropped. If it throws, the confirmation is not printed.
      Settings settings = Settings::update([](Settings& s) { s.adb_path.reset(); });
      // The reset is stored even when nothing is found now.
      io.out(
          fmt::format("adb_path reset. Auto-detected: {}\n", path_text(adb::find_adb(settings))));
      return;
    }
    case ConfigKey::DefaultDevice:
      Settings::update([](Settings& s) { s.default_device.reset(); });
      io.out("default_device reset. No default device set.\n");
      return;
    case ConfigKey::OutputFormat:
      // Format and color have no unset state here, so a reset writes a definite value, whereas the
      // adb path and the default device become absent again.
      Settings::update([](Settings& s) { s.output_format = OutputFormat::Table; });
      io.out("output_format reset to: table\n");
      return;
    case ConfigKey::Color:
      Settings::update([](Settings& s) { s.color = true; });
      io.out("color reset to: true\n");
      return;
  }
}

void list_config(Streams& io, OutputFormat format) {
  Settings settings = Settings::load();
  fs::path file = config::config_file_path();
  std::optional<fs::path> found = try_find_adb(settings);
  std::optional<std::string> device = config::effective_default_device(settings);

  auto configured_adb =
      settings.adb_path ? std::optional<std::string>(path_text(*settings.adb_path)) : std::nullopt;
  if (format == OutputFormat::Json) {
    // The label follows the order configured path, VORN_ADB_PATH, search, and is chosen even when
    // no adb was found and "effective" is null.
    std::string adb_source = settings.adb_path                     ? "config"
                             : platform::env_text("VORN_ADB_PATH") ? "VORN_ADB_PATH env"
                                                                   : "auto-detected";
    nlohmann::json adb_path = {
        {"configured", optional_json(configured_adb)},
        {"effective", found ? nlohmann::json(path_text(*found)) : nlohmann::json(nullptr)},
        {"source", adb_source}};
    // With VORN_DEVICE set and nothing stored, "configured" is null and "source" is "VORN_DEVICE
    // env".
    nlohmann::json default_device = {{"configured", optional_json(settings.default_device)},
                                     {"effective", optional_json(device)},
                                     {"source", default_device_source(settings)}};
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string; one element of another shape would turn that level into an array.
    print_config_json(io,
               {{"config_file", path_text(file)},
                {"settings",
                 {{"adb_path", adb_path},
                  {"color", settings.color},
                  {"default_device", default_device},
                  {"output_format", std::string(output_format_name(settings.output_format))}}}});
    return;
  }
  // Each setting under the name `config get`, `set` and `reset` take.
  io.out(fmt::format("Config file: {}\n\n", path_text(file)));
  io.out(fmt::format("adb-path:       {}\n", configured_adb.value_or("(auto-detect)")));
  // The path that was found goes to standard error, indented 16 columns to stand under the values,
  // and is shown just when no path is configured.
  if (!configured_adb && found)
    io.err(fmt::format("                \u2192 {}\n", path_text(*found)));
  // The text form shows the stored device; one taken from the environment appears in the JSON form
  // alone.
  io.out(fmt::format("default-device: {}\n", settings.default_device.value_or("(not set)")));
  io.out(fmt::format("output-format:  {}\n", output_format_name(settings.output_format)));
  io.out(fmt::format("color:          {}\n", settings.color ? "true" : "false"));
}

}  // namespace vorn::commands
