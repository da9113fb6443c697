// The user's ADB key: made when missing with private modes, read back the
// same, interchangeable with the key files Debian's adb makes, and signing
// tokens the way a device verifies them.
#include "adb/wire/keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "adb/wire/error.hpp"
#include "adb_server.hpp"
#include "error_of.hpp"
#include "fake_daemon.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AdbKey, MadeWhenMissingWithPrivateModesAndReadBackTheSame) {
  TempDir home;
  isolate_home(home.path());
  auto path = AdbKey::default_path();
  EXPECT_EQ(path, home.path() / ".android" / "adbkey");

  auto made = AdbKey::load_or_create(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".android" / "adbkey.pub"), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".android"), 0700u);
  EXPECT_EQ(read_file(home.path() / ".android" / "adbkey.pub"), made.public_key_text() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".android" / "adbkey.vorn_tmp"));

  auto again = AdbKey::load_or_create(path);
  EXPECT_EQ(again.public_key_blob(), made.public_key_blob());
}

TEST(AdbKey, ReadsTheKeyDebianAdbMadeAndEncodesItsPublicKeyTheSame) {
  TempDir home;
  isolate_home(home.path());
  auto dir = home.path() / ".android";
  {
    PrivateAdbServer server(home.path());  // makes ~/.android/adbkey as it starts
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "adbkey.pub"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto key = AdbKey::load(dir / "adbkey");
  auto theirs = read_file(dir / "adbkey.pub");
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
  TempDir dir;
  auto garbage = dir.path() / "adbkey";
  std::ofstream(garbage) << "not a key\n";
  auto e = error_of([&] { AdbKey::load(garbage); });
  EXPECT_EQ(e.kind(), WireErrorKind::Auth);
  EXPECT_EQ(std::string(e.what()).rfind(
                fmt::format("failed to read the ADB key `{}`: ", garbage.string()), 0),
            0u)
      << e.what();
  EXPECT_THROW(AdbKey::load(dir.path() / "missing"), WireError);
}

}  // namespace
