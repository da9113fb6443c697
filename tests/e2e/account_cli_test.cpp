/*
 * Runs vorn through VornRunner and checks the exit code and fragments of the text it prints. A
 * table drives the command lines that must be refused, each expected to end with exit code 2 and
 * to explain itself on standard error. Separate runs then read help texts from standard output,
 * looking both for wording that must appear and for options and commands that must stay out of
 * sight.
 */
#include <gtest/gtest.h>

#include "support/vorn_runner.hpp"

namespace {

using vorn::test::VornRunner;

TEST(AccountCommandLines, HelpAndUsageErrors) {
  VornRunner vorn;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> in_err;
    std::vector<std::string> not_in_out;
  };
  // The count 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so a parser that
  // wrapped would accept it as 0.
  const Case cases[] = {
      {{"auth"}, 2, {"Usage: vorn auth [OPTIONS] <COMMAND>", "profile-token", "logout"}, {}},
      {{"asset"}, 2, {"Usage: vorn asset [OPTIONS] <COMMAND>", "Search for 3D models"}, {}},
      {{"asset", "search"}, 2, {"<QUERY>"}, {}},
      {{"asset", "search", "red", "car"}, 2, {"unexpected argument 'car'"}, {}},
      {{"asset", "search", "x", "--count=-1"}, 2, {"error:"}, {}},
      {{"asset", "search", "x", "-c", "4294967296"}, 2, {"error:"}, {}},
      {{"asset", "search", "x", "-c", "three"}, 2, {"error:"}, {}},
      {{"auth", "token", "--quick"}, 2, {"unexpected argument '--quick'"}, {}},
      {{"auth", "status", "--quick=true"}, 2, {"error:"}, {}},
      {{"auth", "login", "--post-success-deeplink"}, 2, {"error:"}, {}},
  };
  for (const auto& c : cases) {
    auto r = vorn.run(c.args);
    // The last word labels a failure, so args must not be empty.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << "\n" << r.err;
    for (const auto& text : c.in_err) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }

  auto login_help = vorn.run({"auth", "login", "--help"});
  EXPECT_EQ(login_help.exit_code, 0);
  EXPECT_NE(login_help.out.find("--brevak"), std::string::npos);
  EXPECT_EQ(login_help.out.find("--bridge-mode"), std::string::npos);
  EXPECT_EQ(login_help.out.find("--post-success-deeplink"), std::string::npos);

  // The two spellings are run separately because their texts differ: the resolution chain belongs
  // to the long one alone.
  auto short_help = vorn.run({"auth", "profile-token", "-h"});
  auto long_help = vorn.run({"auth", "profile-token", "--help"});
  EXPECT_EQ(short_help.out.find("Resolution chain"), std::string::npos);
  EXPECT_NE(long_help.out.find("Resolution chain: keychain `profile_token` slot"),
            std::string::npos);

  // Hidden from the top-level list, yet callable.
  auto top = vorn.run({"--help"});
  EXPECT_EQ(top.out.find("Manage authentication"), std::string::npos);
  EXPECT_NE(top.out.find("Search Vexa's 3D asset library for models"), std::string::npos);
}

}  // namespace
