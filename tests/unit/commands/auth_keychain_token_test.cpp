/*
 * Runs the commands that read a stored token against an in-memory keychain whose token holds
 * control bytes. For each case the token is written under its entry, the command is run, and three
 * things are required: the exact error, empty standard output, and no request at the local web
 * peer. The endpoints are pointed at that peer beforehand, so that a request would be seen there.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/keychain.hpp"
#include "commands/asset.hpp"
#include "commands/auth.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"
#include "util/streams.hpp"

namespace {

using vorn::auth::Keychain;

// What the keychain holds under vorn's entries may have been written by any
// program of the session. A token there that holds a control byte is refused
// by every command that reads it: nothing of it is printed, and nothing is
// asked of the services with it or instead of it.
TEST(KeychainToken, OneOfOtherBytesIsNeitherPrintedNorSent) {
  vorn::test::WebPeer peer{VORN_ACCOUNT_PEER};
  vorn::test::TempDir config;
  vorn::test::ScopedEnv env{{"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", peer.origin()},
                            {"VORN_ENDPOINT_VEXA_API_BASE_URL", peer.origin()},
                            {"VORN_CONFIG_DIR", config.path().string()},
                            {"VORN_NO_KEYRING", std::nullopt},
                            {"VORN_TOKEN", std::nullopt},
                            {"HTTPS_PROXY", std::nullopt},
                            {"https_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},
                            {"all_proxy", std::nullopt}};
  // Byte positions count from one, and the first bad byte is the one named: "ACC" fills bytes 1 to
  // 3, so 0x1B is byte 4, and after "PROF" 0x07 is byte 5. The message gives the entry and the
  // byte's value, but none of the token's text.
  const std::string account =
      "The token in the keychain (account_token) cannot be used: its byte 4 is 0x1B, and a token "
      "holds only printable ASCII characters";
  const std::string profile =
      "The token in the keychain (user_token) cannot be used: its byte 5 is 0x07, and a token "
      "holds only printable ASCII characters";
  using Run = std::function<void(vorn::Streams&)>;
  auto auth = [](vorn::cli::tree::AuthCommand command, vorn::OutputFormat format) -> Run {
    // Captures by copy, because the command and format are parameters of the outer call and are
    // gone when the returned function finally runs.
    return [=](vorn::Streams& io) { vorn::commands::run_auth_command(io, command, format); };
  };
  struct Case {
    const char* what;
    const char* entry;
    const char* text;
    Run run;
    // Only a reference, so the two message strings must outlive the table; both are locals of the
    // whole test.
    const std::string& message;
  };
  const Case cases[] = {
      {"auth token", "account_token", "ACC\x1b]52;c;cHdu\x07",
       auth({vorn::cli::tree::AuthCommand::Token{}}, vorn::OutputFormat::Table), account},
      {"auth status, which asks whose account it is", "account_token", "ACC\x1b]52;c;cHdu\x07",
       auth({vorn::cli::tree::AuthCommand::Status{false}}, vorn::OutputFormat::Json), account},
      {"auth profile-token", "user_token", "PROF\x07\x1b]0;PWN\x07",
       auth({vorn::cli::tree::AuthCommand::ProfileToken{}}, vorn::OutputFormat::Table), profile},
      {"asset search, which would go on with the client token", "account_token",
       "ACC\x1b]52;c;cHdu\x07",
       [](vorn::Streams& io) {
         vorn::commands::run_asset_command(io, "chair", 1, vorn::OutputFormat::Json);
       },
       account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<vorn::test::MemorySecretStore>();
    // Swapping the store returns the one in use, which is kept so that it can be put back after
    // the run.
    auto previous = Keychain::use_store(store);
    store->write("vorn", c.entry, c.text);
    vorn::MemoryStreams io;
    try {
      c.run(io);
      ADD_FAILURE() << io.out_text();
    } catch (const vorn::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    Keychain::use_store(previous);
    // The right error alone would not show that nothing had been printed or sent before it was
    // thrown.
    EXPECT_EQ(io.out_text(), "");
    EXPECT_TRUE(peer.requests().empty());
  }
}

}  // namespace
