// The printed forms of `vorn app` results: what the assistant's app tool
// reads back from standard output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/app.hpp"

namespace {

using vorn::OutputFormat;
using vorn::commands::format_app_info;
using vorn::commands::format_app_list;
using vorn::commands::format_foreground_app;
using vorn::device::AppInfo;

// Covers one app without a version, one system app with one, and one whose name does not fit its
// cell. A missing version is shown as "-" in the table, and the type word comes from is_system.
TEST(AppOutput, ListInEachFormat) {
  // Four characters over the 60 of the first cell, so this row gets no padding and its other
  // columns start four places later.
  const std::string long_name(64, 'p');
  const std::vector<AppInfo> apps = {
      {"com.example.game", {}, {}, {}, false},
      {"android", "12", {}, {}, true},
      {long_name, {}, {}, {}, false},
  };
  // Cells padded to 60, 15 and 10 with one blank between, the last one too; a
  // longer name pushes its row to the right.
  EXPECT_EQ(format_app_list(apps, OutputFormat::Table),
            fmt::format("{:<60} {:<15} {:<10}\n", "Package", "Version", "Type") +
                std::string(85, '-') + "\n" +
                fmt::format("{:<60} -               user      \n", "com.example.game") +
                fmt::format("{:<60} 12              system    \n", "android") + long_name +
                " -               user      \n"
                "\n3 apps found\n");
  // Plain output is the bare names, one per line, with no heading and no count.
  EXPECT_EQ(format_app_list(apps, OutputFormat::Plain),
            "com.example.game\nandroid\n" + long_name + "\n");
  EXPECT_EQ(format_app_list({apps[1]}, OutputFormat::Json),
            "[\n  {\n    \"package\": \"android\",\n    \"version_name\": \"12\",\n"
            "    \"is_system\": true\n  }\n]\n");
}

TEST(AppOutput, InfoLinesOnlyForWhatIsKnown) {
  // The values are matched to fields by position, so a change in the record's field order breaks
  // this line. The uid "10123" has no line in the expected text, and Data Dir is printed before
  // the two times although it comes after them here.
  vorn::device::AppPackageInfo full{"com.x", "1.0", "7",    "/data/app/com.x-1", false, "t1",
                                    "t2",    "/d",  "10123"};
  EXPECT_EQ(format_app_info(full),
            "Package: com.x\nVersion: 1.0\nVersion Code: 7\nInstall Path: /data/app/com.x-1\n"
            "Data Dir: /d\nFirst Install: t1\nLast Update: t2\nType: user\n");
  // Only package, type and uid are set. Type is still printed because a flag has a value either
  // way, and the uid again adds nothing.
  vorn::device::AppPackageInfo bare;
  bare.package = "android";
  bare.is_system = true;
  bare.uid = "1000";
  EXPECT_EQ(format_app_info(bare), "Package: android\nType: system\n");
}

// Both text formats print package/activity, the package alone if there is no activity, and the
// message only when there is no package either. JSON keeps the parts separate and includes the
// message even when the app was found.
TEST(AppOutput, ForegroundInEachFormat) {
  const vorn::device::LaunchResult found{"com.a", "com.a.Main", "Foreground: com.a/com.a.Main"};
  const vorn::device::LaunchResult package_only{"com.a", {}, "Foreground: com.a"};
  const vorn::device::LaunchResult none{{}, {}, "Could not determine foreground app"};
  for (auto format : {OutputFormat::Table, OutputFormat::Plain}) {
    EXPECT_EQ(format_foreground_app(found, format), "com.a/com.a.Main\n");
    EXPECT_EQ(format_foreground_app(package_only, format), "com.a\n");
    EXPECT_EQ(format_foreground_app(none, format), "Could not determine foreground app\n");
  }
  EXPECT_EQ(format_foreground_app(found, OutputFormat::Json),
            "{\n  \"package\": \"com.a\",\n  \"activity\": \"com.a.Main\",\n"
            "  \"message\": \"Foreground: com.a/com.a.Main\"\n}\n");
}

}  // namespace
