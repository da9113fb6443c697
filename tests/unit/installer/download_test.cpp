#include "installer/download.hpp"

#include "api/transport_policy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "support/fault_server.hpp"
#include "support/nginx_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/download_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn::installer;
using vorn::test::FaultReply;
using vorn::test::FaultRequest;
using vorn::test::FaultServer;
using vorn::test::NginxServer;
using vorn::test::message_of;
using vorn::test::TempDir;

// The messages of an error and its causes, outermost first; none when the
// call succeeds.
std::vector<std::string> causes_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return vorn::error_chain(e);
  }
  return {};
}

class DownloadFromNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new NginxServer(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  static std::string put(const std::string& name, const std::string& data) {
    vorn::test::write_file(nginx_->root() / name, data);
    return nginx_->url("/" + name);
  }
  static std::size_t requests_for(const std::string& name, std::size_t expected) {
    return nginx_->requests(" /" + name + " ", expected);
  }
  static NginxServer* nginx_;
  TempDir dir_;
};
NginxServer* DownloadFromNginx::nginx_ = nullptr;

TEST_F(DownloadFromNginx, CachedFileWithTheSameChecksumMakesNoRequest) {
  const std::string data = vorn::test::random_bytes(2048, 1);
  const std::string url = put("cached.bin", data);
  auto options = vorn::test::download_options(url, dir_ / "dl");
  options.checksum = vorn::test::md5_hex(data);
  auto first = download_with_cache(options);
  EXPECT_EQ(first, (DownloadResult{dir_ / "dl" / "cached.bin", vorn::test::md5_hex(data), 2048}));
  EXPECT_EQ(requests_for("cached.bin", 1), 1u);

  // Upper-case checksums match too.
  for (auto& c : *options.checksum) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(download_with_cache(options), first);
  EXPECT_EQ(requests_for("cached.bin", 1), 1u);

  // A stale file is replaced; without a checksum the file is fetched again.
  vorn::test::write_file(first.path, "stale");
  EXPECT_EQ(download_with_cache(options), first);
  EXPECT_EQ(requests_for("cached.bin", 2), 2u);
  options.checksum.reset();
  EXPECT_EQ(download_with_cache(options), first);
  EXPECT_EQ(requests_for("cached.bin", 3), 3u);
  EXPECT_EQ(vorn::test::entries(dir_ / "dl"), std::vector<std::string>{"cached.bin"});
}

// Only a regular file is a cached download: a FIFO at the name reads as
// whatever its writer sends (here nothing, which has the checksum asked
// for), once to the check and again to the install. It is downloaded over.
// And what the cache gives is the file as it was hashed: one swapped in at
// the name since is not what the result reads.
TEST_F(DownloadFromNginx, OnlyARegularFileIsTakenFromTheCacheAsItWasChecked) {
  std::filesystem::create_directories(dir_ / "dl");
  ASSERT_EQ(::mkfifo((dir_ / "dl" / "empty.bin").c_str(), 0600), 0);
  auto options = vorn::test::download_options(put("empty.bin", ""), dir_ / "dl");
  options.checksum = vorn::test::md5_hex("");
  const auto fetched = download_with_cache(options);
  EXPECT_EQ(requests_for("empty.bin", 1), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(fetched.path)));

  const std::string data = vorn::test::random_bytes(3000, 9);
  options = vorn::test::download_options(put("kept.bin", data), dir_ / "dl");
  options.checksum = vorn::test::md5_hex(data);
  const auto first = download_with_cache(options);
  const auto cached = download_with_cache(options);
  EXPECT_EQ(requests_for("kept.bin", 1), 1u);
  vorn::test::write_file(dir_ / "other", "swapped in");
  std::filesystem::rename(dir_ / "other", cached.path);
  for (const auto* result : {&first, &cached}) {
    ASSERT_TRUE(result->file);
    std::string read(data.size() + 1, '\0');
    EXPECT_EQ(::pread(result->file->get(), read.data(), read.size(), 0), static_cast<ssize_t>(data.size()));
    read.resize(data.size());
    EXPECT_EQ(read, data);
  }
}

TEST_F(DownloadFromNginx, FailedStatusesCreateNothing) {
  auto options = vorn::test::download_options(nginx_->url("/missing.bin"), dir_ / "dl");
  auto text = message_of([&] { download_with_cache(options); });
  EXPECT_EQ(text.rfind("Download failed with HTTP 404 Not Found: <html>", 0), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dl"));
}

TEST_F(DownloadFromNginx, ManyConnectionsOnASmallFileUseOne) {
  const std::string data = vorn::test::random_bytes(100000, 2);
  auto options = vorn::test::download_options(put("small.bin", data), dir_ / "dl");
  options.connections = 4;
  auto result = download_with_cache(options);
  EXPECT_EQ(vorn::test::read_file(result.path), data);
  // The HEAD probe, then one plain GET.
  EXPECT_EQ(requests_for("small.bin", 2), 2u);
  EXPECT_EQ(nginx_->access_log().find("\"bytes="), std::string::npos);
}

TEST_F(DownloadFromNginx, ForcedSegmentsFromNginx) {
  const std::string data = vorn::test::random_bytes(1 << 20, 3);
  auto options = vorn::test::download_options(put("seg.bin", data), dir_ / "dl");
  options.connections = 8;
  options.force_parallel = true;
  options.checksum = vorn::test::md5_hex(data);
  auto result = download_with_cache(options);
  EXPECT_EQ(result.size, data.size());
  EXPECT_EQ(vorn::test::read_file(result.path), data);
  EXPECT_EQ(requests_for("seg.bin", 9), 9u);
}

TEST(SingleConnectionDownload, FaultsOfTheServer) {
  const std::string data = vorn::test::random_bytes(5000, 4);
  struct Case {
    const char* what;
    std::function<FaultReply(const FaultRequest&)> reply;
    std::vector<std::string> chain;
    std::uint8_t connections = 1;
  };
  auto answer = [&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); };
  // A chunked body ends where its chunks say, whatever length the answer
  // announced beside them.
  auto chunked_short = [&](const FaultRequest& r) {
    if (r.method == "HEAD") return vorn::test::reply_with("HTTP/1.1 405 Method Not Allowed\r\n", "");
    return vorn::test::reply_with(
        "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nTransfer-Encoding: chunked\r\n",
        "3e8\r\n" + data.substr(0, 1000) + "\r\n0\r\n\r\n");
  };
  const std::vector<std::string> ended_short = {
      "Error reading download stream", "the server's answer ended after 1000 of the 5000 bytes it announced"};
  const Case cases[] = {
      {"cut short",
       [&](const FaultRequest& r) {
         auto reply = answer(r);
         reply.cut_after = 1000;
         return reply;
       },
       {"Error reading download stream", "transfer closed with 4000 bytes remaining to read"}},
      {"silent",
       [&](const FaultRequest& r) {
         auto reply = answer(r);
         reply.stall_after = 1000;
         return reply;
       },
       {"Error reading download stream", "no data received for 300 ms"}},
      {"401",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n", "no");
       },
       {"Download authentication failed (HTTP 401 Unauthorized). Run `vorn auth login` to refresh "
        "credentials."}},
      {"unknown status",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 599 Odd\r\nContent-Length: 3\r\n", "odd");
       },
       {"Download failed with HTTP 599 <unknown status code>: odd"}},
      // Only a 200 carries the file.
      {"204",
       [&](const FaultRequest&) { return vorn::test::reply_with("HTTP/1.1 204 No Content\r\n", ""); },
       {"Download failed with HTTP 204 No Content: "}},
      {"202",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\n", "queued");
       },
       {"Download failed with HTTP 202 Accepted: queued"}},
      // What the server says is shown, never what it would do to a terminal.
      {"escapes in the error page",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 20\r\n",
                                       "\x1b]0;PWNED\x07\x1b[2J\r\nbad\xff");
       },
       {"Download failed with HTTP 500 Internal Server Error: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\r\n"
        "bad\xEF\xBF\xBD"}},
      {"a header line past the transport's limit",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nX-Big: " + std::string(150000, 'a') +
                                           "\r\nContent-Length: 3\r\n",
                                       "abc");
       },
       {"Failed to start download", "the server sent a header line longer than 100 KiB"}},
      {"a chunked body shorter than its length", chunked_short, ended_short},
      {"the same where the HEAD answer gave no size", chunked_short, ended_short, 4},
  };
  for (const auto& c : cases) {
    FaultServer server(c.reply);
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/files/tool.bin"), dir / "dl");
    options.connections = c.connections;
    EXPECT_EQ(causes_of([&] { download_with_cache(options); }), c.chain) << c.what;
    // Neither the target nor a partial working file.
    EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{}) << c.what;
  }

  FaultServer nobody([](const FaultRequest&) {
    FaultReply r;
    r.drop = true;
    return r;
  });
  TempDir dir;
  auto options = vorn::test::download_options(nobody.url("/x.bin"), dir / "dl");
  auto chain = causes_of([&] { download_with_cache(options); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "Failed to start download");
  EXPECT_FALSE(std::filesystem::exists(dir / "dl"));
}

// Once a HEAD answer gave the file's size, the one connection that then
// fetches it is held to it: a body of another size, however it ends, is
// another file. The download starts over once, from the HEAD request, and
// saves the file when the server then agrees with itself.
TEST(SingleConnectionDownload, ABodyOfAnotherSizeThanTheHeadAnnouncedStartsTheDownloadOver) {
  const std::string a = vorn::test::random_bytes(4000, 18);
  const std::string b = vorn::test::random_bytes(4100, 19);
  struct Case {
    const char* what;
    std::function<FaultReply()> first_get;  // what the second HEAD and GET then find is `saved`
    std::string saved;
    std::string warning;
  };
  const Case cases[] = {
      {"a new version between HEAD and GET",
       [&] { return vorn::test::serve_blob(b, FaultRequest{"GET", "/x.bin", {}, {}}); }, b,
       "The file's length was 4000 bytes, now the server announces 4100"},
      {"a short body closed without a length",
       [&] { return vorn::test::reply_with("HTTP/1.1 200 OK\r\n", a.substr(0, 2000)); }, a,
       "The server's answer ended after 2000 of the file's 4000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> gets{0};
    FaultServer server([&](const FaultRequest& r) {
      if (r.method == "GET" && gets++ == 0) return c.first_get();
      return vorn::test::serve_blob(gets.load() == 0 ? a : c.saved, r);
    });
    vorn::test::WarningLog log;
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/x.bin"), dir / "dl");
    options.connections = 4;
    EXPECT_EQ(vorn::test::read_file(download_with_cache(options).path), c.saved);
    EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{"x.bin"});
    std::vector<std::string> methods;
    for (const auto& r : server.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET"}));
    if (log.available()) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning + "; starting the download again from the beginning"});
    }
  }
}

// Every range of a file asks for one version of it (If-Range): its strong
// ETag, else, where the HEAD answer has no ETag at all, a Last-Modified date
// at least a minute older than the answer's own Date. Without either, the
// file is fetched whole, by one plain request.
TEST(SegmentedDownload, RangesAskForAStrongVersionElseTheFileIsFetchedWhole) {
  const std::string blob = vorn::test::random_bytes(4000, 44);
  const std::string modified = "Mon, 05 Oct 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    std::string fields;                   // of every answer
    std::optional<std::string> if_range;  // of every range; none: one plain request
  };
  const Case cases[] = {
      {"a strong ETag", "ETag: \"v1\"\r\nLast-Modified: " + modified + "\r\nDate: Tue, 06 Oct 2026 10:00:00 GMT\r\n",
       "\"v1\""},
      {"a weak ETag beside an old date",
       "ETag: W/\"v1\"\r\nLast-Modified: " + modified + "\r\nDate: Tue, 06 Oct 2026 10:00:00 GMT\r\n", std::nullopt},
      {"a date a minute before the answer", "Last-Modified: " + modified + "\r\nDate: Mon, 05 Oct 2026 10:01:00 GMT\r\n",
       modified},
      {"a date 59 s before the answer", "Last-Modified: " + modified + "\r\nDate: Mon, 05 Oct 2026 10:00:59 GMT\r\n",
       std::nullopt},
      {"a date without the answer's", "Last-Modified: " + modified + "\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_unversioned_blob(blob, r);
      reply.head += c.fields;
      return reply;
    });
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/x.bin"), dir / "dl");
    options.connections = 4;
    options.force_parallel = true;
    EXPECT_EQ(vorn::test::read_file(download_with_cache(options).path), blob);
    const auto gets = server.gets();
    if (!c.if_range) {
      EXPECT_EQ(gets.size(), 1u);
      EXPECT_EQ(gets.front().range, std::nullopt);
      EXPECT_EQ(gets.front().headers.count("if-range"), 0u);
      continue;
    }
    EXPECT_EQ(gets.size(), 4u);
    for (const auto& get : gets) {
      EXPECT_TRUE(get.range.has_value());
      EXPECT_EQ(get.headers.count("if-range") ? std::optional(get.headers.at("if-range")) : std::nullopt, c.if_range);
    }
  }
}

// A body is never allowed to fill the disk: an announced length the file
// system has no room for is refused before anything is written, and a body
// is stopped where it passes its announced length.
TEST(SingleConnectionDownload, TheBodyStaysWithinTheAnnouncedLengthAndTheFreeSpace) {
  const std::string data = vorn::test::random_bytes(5000, 15);
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    std::string error;  // "{free}" stands for the free space, which others' files change
  };
  const Case cases[] = {
      {"a petabyte announced", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n", data,
       "Not enough free space for tool.bin: the server announces 931322.57 GiB and {dir} has {free} free"},
      {"more than announced",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1000\r\n",
       "1388\r\n" + data + "\r\n0\r\n\r\n",
       "Download of tool.bin stopped: the server sent more than the 1000 bytes it announced"},
      // Not "no length", which would let the body run until the disk is full.
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n", "short",
       "Malformed answer from the server: Content-Length 18446744073709551616 does not fit in 64 bits"},
      {"a long length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(60, '9') + "\r\n", "short",
       "Malformed answer from the server: Content-Length " + std::string(32, '9') +
           "... does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest&) {
      auto reply = vorn::test::reply_with(c.head, c.body);
      reply.endless = c.body == data;
      return reply;
    });
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/files/tool.bin"), dir / "dl");
    const std::string text = message_of([&] { download_with_cache(options); });
    EXPECT_TRUE(vorn::test::matches_with_free_space(text, c.error, dir / "dl")) << c.what << ": " << text;
    EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{}) << c.what;
  }
}

// The body's length is one decimal number. Read as anything else, the
// transport takes "0x3e8" for 0 and the last of two lengths for the one, and
// a file cut short would be saved as the download; on one connection or
// four (whose probe reads the length too), nothing is saved.
TEST(DownloadTransport, ALengthThatIsNotOneDecimalNumberIsAMalformedAnswer) {
  const std::string body(2000, 'b');
  const std::string malformed = "Malformed answer from the server: ";
  struct Case {
    const char* what;
    std::string lengths;
    std::vector<std::string> chain;  // the first for one connection; none when saved
  };
  const Case cases[] = {
      {"hex", "Content-Length: 0x7d0\r\n", {malformed + "Content-Length \"0x7d0\" is not a decimal length"}},
      {"signed", "Content-Length: +2000\r\n", {malformed + "Content-Length \"+2000\" is not a decimal length"}},
      {"a space within", "Content-Length: 20 00\r\n",
       {malformed + "Content-Length \"20 00\" is not a decimal length"}},
      {"escapes after the digits", "Content-Length: 2000\x1b[2J\r\n",
       {malformed + "Content-Length \"2000\\u{1b}[2J\" is not a decimal length"}},
      {"empty", "Content-Length: \r\n", {"Failed to start download", "Invalid Content-Length: value"}},
      {"two lengths", "Content-Length: 2000\r\nContent-Length: 1000\r\n",
       {malformed + "two different Content-Length values, 2000 and 1000"}},
      {"a list of two", "Content-Length: 2000, 1000\r\n",
       {malformed + "two different Content-Length values, 2000 and 1000"}},
      // Read whole, a folded length is no number; the transport reads its first line.
      {"folded", "Content-Length: 200\r\n 0\r\n", {malformed + "Content-Length \"200 0\" is not a decimal length"}},
      {"folded with a tab", "Content-Length: 2\r\n\t000\r\n",
       {malformed + "Content-Length \"2 000\" is not a decimal length"}},
      {"the same length twice", "Content-Length: 2000\r\nContent-Length: 2000\r\n", {}},
      {"a list of the same", "Content-Length: 2000 , 2000\r\n", {}},
  };
  for (std::uint8_t connections : {1, 4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(connections) + " connections");
      FaultServer server([&](const FaultRequest& r) {
        if (r.range) return vorn::test::serve_blob(body, r);
        return vorn::test::reply_with(
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: " + vorn::test::blob_etag(body) + "\r\n" + c.lengths,
            r.method == "HEAD" ? "" : body);
      });
      TempDir dir;
      auto options = vorn::test::download_options(server.url("/files/tool.bin"), dir / "dl");
      options.connections = connections;
      options.force_parallel = true;
      auto chain = c.chain;
      if (connections > 1 && !chain.empty() && chain.front() == "Failed to start download") {
        chain.front() = "Failed to send HEAD request";
      }
      std::optional<DownloadResult> result;
      EXPECT_EQ(causes_of([&] { result = download_with_cache(options); }), chain);
      if (chain.empty()) {
        ASSERT_TRUE(result);
        EXPECT_EQ(vorn::test::read_file(result->path), body);
        continue;
      }
      EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{});
    }
  }
}

// A connection that keeps the transfer alive with a byte now and then ends
// as a silent one does.
TEST(SingleConnectionDownload, ATrickleEndsTheTransfer) {
  const std::string data(60, 't');
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(data, r);
    reply.pace_bytes = 1;
    reply.pace_pause = 100ms;
    return reply;
  });
  TempDir dir;
  auto options = vorn::test::download_options(server.url("/files/tool.bin"), dir / "dl");
  options.timings.low_speed_window = 1s;
  options.timings.read_timeout = 2s;
  EXPECT_EQ(causes_of([&] { download_with_cache(options); }),
            (std::vector<std::string>{"Error reading download stream",
                                      "Operation too slow. Less than 1024 bytes/sec transferred the "
                                      "last 1 seconds"}));
  EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{});
}

// Each run writes a working file of its own, with vorn's mark, and holds it;
// the start of another run, on one connection or several, removes only those
// whose run is gone. The folder is any the user names: a file of theirs that
// only looks like one (another form of the name, no mark) stays, and so does
// a segments folder of earlier versions that holds one of their files.
TEST(DownloadLeftovers, OnlyThoseOfRunsThatAreGoneAreDiscarded) {
  const std::string data = vorn::test::random_bytes(3000, 16);
  for (std::uint8_t connections : {1, 3}) {
    SCOPED_TRACE(connections);
    FaultServer server([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
    TempDir dir;
    const auto dl = dir / "dl";
    struct Leftover {
      std::string name;
      bool marked;  // with vorn's mark
      bool held;    // by a run that is still going
      bool removed;
    };
    const Leftover leftovers[] = {
        {".x.bin.downloading.0badc0de", true, false, true},
        {".x.bin.downloading.1234abcd", true, true, false},
        // Another name's, left by a run ended outright.
        {".y.bin.downloading.0badc0de", true, false, true},
        {".y.bin.downloading.5eedf00d", true, true, false},
        // Not a working file's exact name, whatever its mode.
        {".x.bin.downloading", true, false, false},
        {".x.bin.downloading.ABC", true, false, false},
        {".x.bin.downloading.1", true, false, false},
        {".x.bin.downloading.0123456789abcdef", true, false, false},
        {".x.bin.downloading.DEADBEEF", true, false, false},
        {".x.bin.downloading.notahex", true, false, false},
        // The exact name without the mark: the user's.
        {".notes.txt.downloading.deadbeef", false, false, false},
        {".x.bin.downloading.feedf00d", false, false, false},
    };
    std::vector<vorn::platform::FileHandle> holds;
    for (const auto& l : leftovers) {
      vorn::test::write_file(dl / l.name, "partial", l.marked ? 01644 : 0644);
      if (!l.held) continue;
      holds.emplace_back(::open((dl / l.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holds.back().get(), LOCK_EX), 0);
    }
    vorn::test::write_file(dl / ".x.bin.segments" / "mine.txt", "the user's");
    auto options = vorn::test::download_options(server.url("/x.bin"), dl);
    options.connections = connections;
    options.force_parallel = true;
    const auto result = download_with_cache(options);
    EXPECT_EQ(vorn::test::read_file(result.path), data);
    // The mark is gone once the file has its name.
    EXPECT_EQ(vorn::test::file_mode(result.path) & S_ISVTX, 0u);
    std::vector<std::string> expected = {".x.bin.segments", "x.bin"};
    for (const auto& l : leftovers) {
      if (!l.removed) expected.push_back(l.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(vorn::test::entries(dl), expected);
    EXPECT_EQ(vorn::test::read_file(dl / ".x.bin.segments" / "mine.txt"), "the user's");
  }
}

// Earlier versions' segments folder goes only when it holds nothing but
// their segment files; anything else in it keeps it, and all it holds.
TEST(DownloadLeftovers, AnOldSegmentsFolderGoesOnlyWhenItHoldsOnlySegments) {
  const std::string data = vorn::test::random_bytes(3000, 17);
  FaultServer server([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in the folder
    std::vector<std::string> folders;
    bool removed;
  };
  const Case cases[] = {
      {"segments", {".segment_0", ".segment_1", ".segment_12"}, {}, true},
      {"nothing", {}, {}, true},
      {"a file of the user's among segments", {".segment_0", "mine.txt"}, {}, false},
      {"a segment's name without its number", {".segment_"}, {}, false},
      {"a folder at a segment's name", {".segment_0"}, {".segment_1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto dl = dir / "dl";
    const auto segments = dl / ".x.bin.segments";
    std::filesystem::create_directories(segments);
    for (const auto& f : c.files) vorn::test::write_file(segments / f, "partial");
    for (const auto& f : c.folders) std::filesystem::create_directory(segments / f);
    const auto before = vorn::test::entries(segments);
    EXPECT_EQ(vorn::test::read_file(download_with_cache(vorn::test::download_options(server.url("/x.bin"), dl)).path),
              data);
    EXPECT_EQ(std::filesystem::exists(segments), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(vorn::test::entries(segments), before);
    }
  }
}

TEST(SingleConnectionDownload, NamesLeftoversAndMismatches) {
  const std::string data = vorn::test::random_bytes(3000, 5);
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(data, r);
    reply.head += "Content-Disposition: attachment; filename=\"given.bin\"\r\n";
    return reply;
  });
  TempDir dir;
  const auto dl = dir / "dl";
  vorn::test::write_file(dl / ".given.bin.downloading.0badc0de", std::string(1572864, 'x'), 01644);
  vorn::test::write_file(dl / "given.bin", "earlier");
  auto options = vorn::test::download_options(server.url("/get?id=7"), dl);
  options.checksum = std::string(32, 'A');
  EXPECT_EQ(message_of([&] { download_with_cache(options); }),
            "Checksum verification failed!\nExpected: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nGot:      " +
                vorn::test::md5_hex(data) + "\nThe download may be corrupted. Please try again.");
  // The leftover and the failed temporary file are gone; the earlier file stays.
  EXPECT_EQ(vorn::test::entries(dl), std::vector<std::string>{"given.bin"});
  EXPECT_EQ(vorn::test::read_file(dl / "given.bin"), "earlier");

  options.checksum.reset();
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  options.on_progress = [&](std::uint64_t d, std::optional<std::uint64_t> t) { seen.emplace_back(d, t); };
  auto result = download_with_cache(options);
  EXPECT_EQ(result.path, dl / "given.bin");
  EXPECT_EQ(vorn::test::read_file(result.path), data);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{3000, 3000}));
}

TEST(SingleConnectionDownload, CredentialsGoOnlyWhereTheyMay) {
  const std::string data = "abc";
  FaultServer server([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
  TempDir dir;
  auto options = vorn::test::download_options(server.url("/a.txt"), dir / "dl");
  options.authorization = "Bearer secret";
  download_with_cache(options);
  ASSERT_EQ(server.gets().size(), 1u);
  EXPECT_EQ(server.gets()[0].headers.at("authorization"), "Bearer secret");
  EXPECT_EQ(server.gets()[0].headers.at("user-agent"), "vorn/1.0 (Vexa Vyrel Developer Tool)");

  for (const char* url : {"https://h.invalid/x", "http://127.0.0.1/x", "http://127.1.2.3:8/x",
                          "http://localhost/x", "http://[::1]/x"}) {
    EXPECT_TRUE(vorn::api::may_send_credentials(url)) << url;
  }
  for (const char* url : {"http://h.invalid/x", "http://127.0.0.1.nip.io/x", "ftp://127.0.0.1/x",
                          "http://10.0.0.1/x", "not a url"}) {
    EXPECT_FALSE(vorn::api::may_send_credentials(url)) << url;
  }
}

TEST(SingleConnectionDownload, ARedirectToAnotherHostLeavesTheCredentialBehind) {
  const std::string data = "payload";
  FaultServer target([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
  // "localhost" and 127.0.0.1 are different hosts to the client.
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/p.bin";
  FaultServer origin([&](const FaultRequest&) {
    return vorn::test::reply_with(
        "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n", "");
  });
  TempDir dir;
  auto options = vorn::test::download_options(origin.url("/start.bin"), dir / "dl");
  options.authorization = "Bearer secret";
  auto result = download_with_cache(options);
  EXPECT_EQ(vorn::test::read_file(result.path), data);
  EXPECT_EQ(origin.gets().at(0).headers.count("authorization"), 1u);
  ASSERT_EQ(target.gets().size(), 1u);
  EXPECT_EQ(target.gets()[0].headers.count("authorization"), 0u);
}

TEST(DownloadTransport, RedirectsAreFollowedWithinLimits) {
  const std::string data = vorn::test::random_bytes(700, 6);
  struct Case {
    const char* what;
    int hops;                  // redirects before the file
    std::string location_end;  // where the last redirect points, after the origin
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"same origin, one hop", 1, "/p.bin", {}},
      {"ten hops", 10, "/p.bin", {}},
      {"eleven hops", 11, "/p.bin", {"Failed to start download", "Maximum (10) redirects followed"}},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest& r) {
      if (r.path == "/p.bin") return vorn::test::serve_blob(data, r);
      const int n = std::stoi(r.path.substr(2));  // "/r<n>"
      const std::string next = n + 1 < c.hops ? "/r" + std::to_string(n + 1) : c.location_end;
      return vorn::test::reply_with(
          "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 5\r\n", "moved");
    });
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/r0"), dir / "dl");
    options.file_name = "p.bin";
    options.authorization = "Bearer secret";
    EXPECT_EQ(causes_of([&] { download_with_cache(options); }), c.chain) << c.what;
    if (!c.chain.empty()) continue;
    EXPECT_EQ(vorn::test::read_file(dir / "dl" / "p.bin"), data) << c.what;
    auto gets = server.gets();
    ASSERT_EQ(gets.size(), static_cast<std::size_t>(c.hops) + 1) << c.what;
    // Within one origin the credential goes along.
    EXPECT_EQ(gets.back().headers.at("authorization"), "Bearer secret") << c.what;
  }

  // The address is shown as the server sent it, less what it would do to a
  // terminal.
  const std::pair<std::string, std::string> unsupported[] = {
      {"ftp://127.0.0.1/x.bin", "ftp://127.0.0.1/x.bin"},
      {"ftp://127.0.0.1/\x1b]0;X\x07\x1b[2J.bin", "ftp://127.0.0.1/\\u{1b}]0;X\\u{7}\\u{1b}[2J.bin"},
  };
  for (const auto& [location, shown] : unsupported) {
    FaultServer elsewhere([&](const FaultRequest&) {
      return vorn::test::reply_with("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                                        "\r\nContent-Length: 0\r\n",
                                    "");
    });
    TempDir dir;
    auto options = vorn::test::download_options(elsewhere.url("/x.bin"), dir / "dl");
    EXPECT_EQ(causes_of([&] { download_with_cache(options); }),
              (std::vector<std::string>{"Failed to start download", "Redirect from " + elsewhere.url("/x.bin") +
                                                                        " to an unsupported address " + shown}));
    EXPECT_FALSE(std::filesystem::exists(dir / "dl"));
  }
}

TEST(DownloadTransport, RetryAfterIsReadAsAPause) {
  // Tue, 06 Oct 2026 10:00:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1791280800);
  const std::pair<std::string, std::optional<std::chrono::seconds>> cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"5 ", 5s},
      {"Tue, 06 Oct 2026 10:00:30 GMT", 30s},
      {"Tue, 06 Oct 2026 09:00:00 GMT", 0s},  // already past
      {"Tuesday, 06-Oct-26 10:01:00 GMT", 60s},
      // A wait without end is as long as the caller's ceiling allows.
      {"99999999999999999999999", std::chrono::seconds(std::int64_t{1} << 40)},
      // Beyond what the clock holds in nanoseconds, so still a long wait.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799s - 1791280800s},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, pause] : cases) {
    EXPECT_EQ(http::retry_after(http::Headers{{{"retry-after", value}}}, now), pause) << value;
  }
  EXPECT_EQ(http::retry_after(http::Headers{}, now), std::nullopt);
}

TEST(DownloadTransport, OtherHostsGoThroughTheEnvironmentsProxy) {
  const std::string data = vorn::test::random_bytes(4000, 8);
  FaultServer proxy([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
  vorn::test::ScopedEnv env{{"HTTP_PROXY", proxy.url("")}, {"http_proxy", std::nullopt},
                            {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
  TempDir dir;
  auto options = vorn::test::download_options("http://files.invalid/tool.bin", dir / "dl");
  options.connections = 2;
  options.force_parallel = true;
  auto result = download_with_cache(options);
  EXPECT_EQ(vorn::test::read_file(result.path), data);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);  // the HEAD probe and two ranges
  for (const auto& r : requests) EXPECT_EQ(r.path, "http://files.invalid/tool.bin");

  // A loopback address never goes through a proxy.
  FaultServer direct([&](const FaultRequest& r) { return vorn::test::serve_blob(data, r); });
  auto local = vorn::test::download_options(direct.url("/local.bin"), dir / "dl");
  EXPECT_EQ(vorn::test::read_file(download_with_cache(local).path), data);
  EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST(DownloadTransport, AnUntrustedCertificateIsRefused) {
  NginxServer nginx(vorn::test::NginxOptions{"", true, true});
  vorn::test::write_file(nginx.root() / "t.bin", vorn::test::random_bytes(5000, 9));
  struct Case {
    std::uint8_t connections;
    std::string first;
  };
  for (const Case& c : {Case{1, "Failed to start download"}, Case{4, "Failed to send HEAD request"}}) {
    TempDir dir;
    auto options = vorn::test::download_options(nginx.url("/t.bin"), dir / "dl");
    options.connections = c.connections;
    options.force_parallel = true;
    // The refusal ends the handshake, which the limits on a connection and on
    // a request's silence both cover: on a busy machine the handshake alone
    // can take seconds.
    options.timings.connect_timeout = 30s;
    options.timings.read_timeout = 30s;
    options.timings.stall_timeout = 30s;
    EXPECT_EQ(causes_of([&] { download_with_cache(options); }),
              (std::vector<std::string>{c.first, "SSL certificate problem: self-signed certificate"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "dl"));
  }
  EXPECT_EQ(nginx.access_log(), "");
}

}  // namespace
