// The user's ADB key: made when missing with private modes, read back the
// same, interchangeable with the key files Debian's adb makes, and signing
// tokens the way a device verifies them.
#include "adb/wire/keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "fake_daemon.hpp"
#include "support/as_root.hpp"
#include "support/device_harness.hpp"
#include "support/refused_file.hpp"
#include "support/warning_log.hpp"
#include "support/temp_dir.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;

namespace {

TEST(AdbKey, MadeWhenMissingWithPrivateModesAndReadBackTheSame) {
  vorn::test::TempDir home;
  PrivateHome env(home.path());
  auto path = AdbKey::default_path();
  EXPECT_EQ(path, home.path() / ".android" / "adbkey");

  auto made = AdbKey::load_or_create(path);
  EXPECT_EQ(vorn::test::file_mode(path), 0600u);
  EXPECT_EQ(vorn::test::file_mode(home.path() / ".android" / "adbkey.pub"), 0600u);
  EXPECT_EQ(vorn::test::file_mode(home.path() / ".android"), 0700u);
  EXPECT_EQ(vorn::test::read_file(home.path() / ".android" / "adbkey.pub"),
            made.public_key_text() + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / ".android"), {}), 2);

  auto again = AdbKey::load_or_create(path);
  EXPECT_EQ(again.public_key_blob(), made.public_key_blob());
}

TEST(AdbKey, RacingCreatorsAllEndWithTheKeyOnDisk) {
  vorn::test::TempDir home;
  auto path = home.path() / ".android" / "adbkey";
  std::vector<std::string> blobs(4);
  {
    std::vector<std::jthread> threads;
    for (auto& blob : blobs) {
      threads.emplace_back([&] {
        try {
          blob = AdbKey::load_or_create(path).public_key_blob();
        } catch (const std::exception& e) {
          blob = e.what();
        }
      });
    }
  }
  auto on_disk = AdbKey::load(path).public_key_blob();
  for (auto& blob : blobs) EXPECT_EQ(blob, on_disk);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 2);
}

TEST(AdbKey, ReadsTheKeyDebianAdbMadeAndEncodesItsPublicKeyTheSame) {
  vorn::test::DeviceHarness harness;  // its server's key was made by adb itself
  auto theirs = vorn::test::read_file(harness.server_public_key());
  auto key = AdbKey::load(std::filesystem::path(harness.server_public_key()).replace_extension());
  auto ours = key.public_key_text();
  EXPECT_EQ(ours.substr(0, ours.find(' ')), theirs.substr(0, theirs.find(' ')));
  EXPECT_EQ(key.public_key_blob().size(), 524u);
}

TEST(AdbKey, SignaturesVerifyAsADeviceChecksThem) {
  auto key = AdbKey::generate();
  std::string token = "0123456789abcdefghij";
  auto signature = key.sign(token);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verify_token_signature(key.public_key_blob(), token, signature));
  EXPECT_FALSE(verify_token_signature(key.public_key_blob(), "0123456789abcdefghiX", signature));
  EXPECT_FALSE(verify_token_signature(AdbKey::generate().public_key_blob(), token, signature));
}

TEST(AdbKey, UnreadableKeysAreAuthErrors) {
  vorn::test::TempDir dir;
  auto garbage = dir.path() / "adbkey";
  std::ofstream(garbage) << "not a key\n";
  auto e = error_of([&] { AdbKey::load(garbage); });
  EXPECT_EQ(e.kind(), WireErrorKind::Auth);
  EXPECT_EQ(std::string(e.what()).rfind(
                fmt::format("failed to read the ADB key `{}`: ", garbage.string()), 0),
            0u)
      << e.what();
  EXPECT_THROW(AdbKey::load(dir.path() / "missing"), WireError);

  // A key is a few kilobytes: a remnant far past that is refused unread.
  auto remnant = vorn::test::write_sparse_file(dir.path() / "remnant", std::uintmax_t{500} << 20);
  e = error_of([&] { AdbKey::load(remnant); });
  EXPECT_EQ(e.kind(), WireErrorKind::Auth);
  EXPECT_EQ(std::string(e.what()), "failed to read from file `" + remnant.string() +
                                       "`: the file is 500.00 MiB (524288000 bytes), more than "
                                       "the 1.00 MiB it may hold");
}

// The key is what vorn proves itself with to headsets: one that another user
// could have written, and so knows, is refused (their file in a folder others
// may write to, or one whose mode lets others write), also where another run
// seemed to make it first, and never used.
void expect_key_refused(vorn::test::Refusal how) {
  vorn::test::TempDir home;
  const auto key = home.path() / ".android" / "adbkey";
  vorn::test::write_file(key, AdbKey::generate().private_key_pem(), 0600);
  ASSERT_TRUE(vorn::test::make_refused(key, how));
  for (const auto& use : std::vector<std::function<void()>>{[&] { AdbKey::load(key); },
                                                           [&] { AdbKey::load_or_create(key); }}) {
    auto e = error_of(use);
    EXPECT_EQ(e.kind(), WireErrorKind::Auth);
    EXPECT_EQ(std::string(e.what()), vorn::test::refusal_text(key, how));
  }
}

TEST(AdbKey, AKeyOthersMayWriteIsRefused) { expect_key_refused(vorn::test::Refusal::OthersMayWrite); }

class AdbKeyAsRoot : public vorn::test::AsRoot<> {};

TEST_F(AdbKeyAsRoot, AnotherUsersKeyIsRefused) { expect_key_refused(vorn::test::Refusal::AnotherUsers); }

// adb reads the same key whatever its mode: a key others may read is used,
// with a warning that names the fix; one only the user may read, silently.
TEST(AdbKey, AKeyOthersMayReadIsUsedWithAWarning) {
  vorn::test::WarningLog warnings;
  if (!warnings.available()) GTEST_SKIP() << "another test installed the process's log writer";
  for (const mode_t mode : {mode_t{0644}, mode_t{0604}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    const vorn::test::WarningLog since;
    vorn::test::TempDir home;
    const auto key = home.path() / ".android" / "adbkey";
    vorn::test::write_file(key, AdbKey::generate().private_key_pem(), 0600);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    (void)AdbKey::load(key);
    std::vector<std::string> expected;
    if (mode != 0600) {
      expected.push_back(fmt::format(
          "the ADB key `{}` may be read by other users (mode {:04o}), who could then connect to "
          "every headset that accepts it; make it yours alone with `chmod 600 {}`",
          key.string(), mode, key.string()));
    }
    EXPECT_EQ(since.messages(), expected);
  }
}

}  // namespace
