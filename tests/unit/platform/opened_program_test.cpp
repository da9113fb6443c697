// An installed program is run only when nobody but the user (and root) could
// have put it or a folder on its way from the tools folder there, and what
// runs is the file that was checked, whatever is at its name by then.
#include "platform/opened_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::platform::OpenedProgram;
using vorn::platform::Refusal;
using vorn::test::kOtherUser;
using vorn::test::TempDir;
using vorn::test::write_file;

// A tools folder of the user's with one program, which leaves `mark` when it
// runs.
struct Tools {
  TempDir tmp;
  fs::path root() const { return tmp / "tools"; }
  fs::path folder() const { return root() / "perfetto"; }
  fs::path program() const { return folder() / "trace_processor_shell"; }
  fs::path mark(const std::string& name = "ran") const { return tmp / name; }

  Tools() { write_program(program(), "ran"); }
  fs::path write_program(const fs::path& path, const std::string& mark_name) const {
    return write_file(path, "#!/bin/sh\ntouch '" + mark(mark_name).string() + "'\n", 0755);
  }
  OpenedProgram open() const {
    return OpenedProgram::open(root(), "perfetto/trace_processor_shell");
  }
  // The refusal's text, or "" when the program is opened.
  std::string refusal() const {
    try {
      (void)open();
    } catch (const Refusal& e) {
      return e.what();
    }
    return "";
  }
  std::string refused(const std::string& why) const {
    return "refusing to run `" + program().string() + "`: " + why +
           "; remove it and run the command again";
  }
};

// Runs what `opened` opened, as the trace engine does.
int run(const OpenedProgram& opened) {
  vorn::platform::ProcessOptions o;
  o.argv = {opened.path().string()};
  o.program_fd = opened.fd();
  return vorn::platform::run_process(o).exit_code;
}

struct Case {
  const char* what;
  std::function<void(const Tools&)> make;
  std::function<std::string(const Tools&)> refusal;  // "" when opened
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tools t;
    c.make(t);
    EXPECT_EQ(t.refusal(), c.refusal(t));
  }
}

TEST(OpenedProgram, OnlyAProgramNobodyElseCouldHavePutThereIsOpened) {
  expect_cases({
      {"the user's own", [](const Tools&) {}, [](const Tools&) { return ""; }},
      {"a folder others may change on the way",
       [](const Tools& t) { fs::permissions(t.folder(), fs::perms(0777)); },
       [](const Tools& t) {
         return t.refused(
             "other users may change the folder `" + t.folder().string() +
             "` (its mode 0777 lets others write to it), and may have put anything in it");
       }},
      {"the tools folder itself others may change",
       [](const Tools& t) { fs::permissions(t.root(), fs::perms(0777)); },
       [](const Tools& t) {
         return t.refused(
             "other users may change the folder `" + t.root().string() +
             "` (its mode 0777 lets others write to it), and may have put anything in it");
       }},
      {"a link of the user's where a folder is",
       [](const Tools& t) {
         fs::rename(t.folder(), t.tmp / "elsewhere");
         fs::create_directory_symlink(t.tmp / "elsewhere", t.folder());
       },
       [](const Tools& t) {
         return t.refused("`" + t.folder().string() +
                          "` is a link, which vorn does not follow below `" + t.root().string() +
                          "`");
       }},
      {"a link of the user's where the program is",
       [](const Tools& t) {
         const fs::path real = t.write_program(t.tmp / "real", "real");
         fs::remove(t.program());
         fs::create_symlink(real, t.program());
       },
       [](const Tools& t) {
         return t.refused("`" + t.program().string() +
                          "` is a link, which vorn does not follow below `" + t.root().string() +
                          "`");
       }},
      {"a program anyone may write to",
       [](const Tools& t) { fs::permissions(t.program(), fs::perms(0777)); },
       [](const Tools& t) { return t.refused("its mode 0777 lets others write to it"); }},
      {"a program with a second name",
       [](const Tools& t) { fs::create_hard_link(t.program(), t.tmp / "second"); },
       [](const Tools& t) {
         return t.refused(
             "it has 2 hard links, and whoever made another may write to it through that");
       }},
  });
}

class OpenedProgramAsRoot : public vorn::test::AsRoot<> {};

// Another user's entry on the way, or a group of others that may write the
// program: each is refused naming its owner or why.
TEST_F(OpenedProgramAsRoot, AnotherUsersHandOnTheWayIsRefused) {
  auto give = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
  };
  expect_cases({
      {"another user's tools folder", [&](const Tools& t) { give(t.root()); },
       [](const Tools& t) {
         return t.refused(
             "the folder `" + t.root().string() +
             "` belongs to another user (nobody (uid 65534)), who may have put anything in it");
       }},
      {"another user's folder in it", [&](const Tools& t) { give(t.folder()); },
       [](const Tools& t) {
         return t.refused(
             "the folder `" + t.folder().string() +
             "` belongs to another user (nobody (uid 65534)), who may have put anything in it");
       }},
      {"another user's program", [&](const Tools& t) { give(t.program()); },
       [](const Tools& t) {
         return t.refused(
             "it belongs to another user (nobody (uid 65534)), who may have written it");
       }},
      // nogroup is not the user's private group: others may be in it.
      {"a program its group may write to",
       [](const Tools& t) {
         ASSERT_EQ(::chown(t.program().c_str(), 0, kOtherUser), 0);
         fs::permissions(t.program(), fs::perms(0775));
       },
       [](const Tools& t) {
         return t.refused(vorn::test::group_lets_others(0775, "nogroup (gid 65534)"));
       }},
  });
}

// What runs is the file that was opened: another program put at its name
// since (by whoever could) is not run.
TEST(OpenedProgram, WhatRunsIsWhatWasChecked) {
  Tools t;
  const OpenedProgram opened = t.open();
  EXPECT_EQ(opened.path(), t.program());
  fs::rename(t.folder(), t.tmp / "moved");
  t.write_program(t.program(), "swapped");
  EXPECT_EQ(run(opened), 0);
  EXPECT_TRUE(fs::exists(t.mark("ran")));
  EXPECT_FALSE(fs::exists(t.mark("swapped")));
}

}  // namespace
