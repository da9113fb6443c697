// The head of an answer, read one way by every client: only one that ended
// with its empty line is an answer, a folded field is read whole, and no
// transport handle carries a second transfer (libcurl 7.88 joined a folded
// first line onto the freed last header of the transfer before). These run
// in the sanitized build too (scripts/test-sanitized).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/http.hpp"
#include "installer/download.hpp"
#include "installer/parallel.hpp"
#include "support/error_chain.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/download_support.hpp"

namespace {

using namespace vorn::installer;
using vorn::test::FaultReply;
using vorn::test::FaultRequest;
using vorn::test::FaultServer;
using vorn::test::TempDir;

// The messages of an error and its causes, outermost first; none when the
// call returns.
std::vector<std::string> chain_of(const std::function<void()>& call) {
  auto chain = vorn::test::error_chain_of(call);
  return chain == std::vector<std::string>{"(no error)"} ? std::vector<std::string>{} : chain;
}

// Eight connections, split however small the file.
DownloadOptions segmented(const std::string& url, const std::filesystem::path& dir) {
  auto options = vorn::test::download_options(url, dir);
  options.connections = 8;
  options.force_parallel = true;
  return options;
}

// An answer is a head that ended with its empty line. One cut off before
// it, also after an interim answer, is no answer; a folded first line (even
// where the transport's handle has carried a redirect's answer just before)
// is refused. Nothing is saved from any of them.
TEST(AnswerHead, OnOneConnectionAnAnswerIsAHeadThatEnded) {
  const std::string cut = "the server closed the connection before the end of its headers";
  const std::string folded = "the server's first header line begins with a space or tab";
  struct Case {
    const char* what;
    bool redirect_first;  // "/start" answers 302 to the file first
    std::string head;     // sent as it is, then the connection closes
    std::string chain_end;
  };
  const Case cases[] = {
      {"cut inside the head", false, "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 3000", cut},
      {"cut after its last field", true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", cut},
      {"cut after an interim answer", false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
       cut},
      {"a folded first line after a redirect", true,
       "HTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: 5\r\n\r\nhello", folded},
      {"a folded first line after an interim answer", false,
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: "
       "5\r\n\r\nhello",
       folded},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest& r) {
      if (r.path == "/start") {
        return vorn::test::reply_with(
            "HTTP/1.1 302 Found\r\nLocation: /files/tool.bin\r\nX-Last: " + std::string(64, 'x') +
                "\r\nContent-Length: 0\r\n",
            "");
      }
      FaultReply reply;
      reply.head = c.head;
      reply.raw_head = true;
      return reply;
    });
    TempDir dir;
    auto options = vorn::test::download_options(server.url(c.redirect_first ? "/start" : "/files/tool.bin"), dir / "dl");
    EXPECT_EQ(chain_of([&] { download_with_cache(options); }),
              (std::vector<std::string>{"Failed to start download", c.chain_end}))
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "dl")) << c.what;
  }
}

// A field continued on a folded line is read with it, joined by a space:
// the name and the redirect are those the whole field gives, or none when
// the whole is no address.
TEST(AnswerHead, AFoldedFieldIsReadWhole) {
  const std::string data = vorn::test::random_bytes(900, 17);
  struct Case {
    const char* what;
    std::string fields;  // of the answer to "/start"; "/files/tool.bin" serves the file
    std::vector<std::string> chain;
    std::string saved_as;
  };
  const Case cases[] = {
      {"a name on the next line", "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;\r\n filename=\"given.bin\"\r\n",
       {}, "given.bin"},
      {"a redirect's address on the next line", "HTTP/1.1 302 Found\r\nLocation:\r\n\t/files/tool.bin\r\n", {},
       "download"},
      {"a redirect's address split", "HTTP/1.1 302 Found\r\nLocation: {origin}/files/\r\n tool.bin\r\n",
       {"Failed to start download", "Redirect from {origin}/start to an unsupported address {origin}/files/ tool.bin"},
       ""},
  };
  for (const auto& c : cases) {
    std::string origin;
    auto with_origin = [&](std::string text) {
      for (auto at = text.find("{origin}"); at != std::string::npos; at = text.find("{origin}")) {
        text.replace(at, 8, origin);
      }
      return text;
    };
    FaultServer server([&](const FaultRequest& r) {
      if (r.path == "/files/tool.bin") return vorn::test::serve_blob(data, r);
      auto reply = vorn::test::reply_with(with_origin(c.fields), c.fields.find(" 200 ") != std::string::npos ? data : "");
      reply.head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      return reply;
    });
    origin = server.url("");
    TempDir dir;
    auto options = vorn::test::download_options(server.url("/start"), dir / "dl");
    auto chain = c.chain;
    for (auto& text : chain) text = with_origin(text);
    EXPECT_EQ(chain_of([&] { download_with_cache(options); }), chain) << c.what;
    if (c.saved_as.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "dl")) << c.what;
    } else {
      EXPECT_EQ(vorn::test::entries(dir / "dl"), std::vector<std::string>{c.saved_as}) << c.what;
      EXPECT_EQ(vorn::test::md5_hex(vorn::test::read_file(dir / "dl" / c.saved_as)), vorn::test::md5_hex(data))
          << c.what;
    }
  }
}

// Each piece is a transfer of its own. The ninth piece of eight connections
// (the first a connection takes after its own) answered with a folded first
// line or with a head the connection cut off is asked for again like any
// request that failed, and the file is whole; a HEAD answer cut off is no
// answer.
TEST(AnswerHead, AMalformedHeadOfAPieceIsAskedForAgain) {
  const std::string blob = vorn::test::random_bytes(16000, 31);
  const std::string cut = "the server closed the connection before the end of its headers";
  const std::pair<std::string, std::string> heads[] = {
      {"HTTP/1.1 206 Partial Content\r\n X-Folded: yes\r\nContent-Range: bytes 8000-8999/16000\r\nContent-Length: "
       "1000\r\n\r\n" + blob.substr(8000, 1000),
       "the server's first header line begins with a space or tab"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 8000-8999/16000\r\n", cut},
  };
  for (const auto& [head, reason] : heads) {
    std::atomic<int> ninth{0};
    // The binding named again: clang 14 captures no structured binding.
    FaultServer server([&, &head = head](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(blob, r);
      if (r.range && r.range->first == 8000 && ninth++ == 0) {
        reply.head = head;
        reply.body.clear();
        reply.raw_head = true;
      }
      return reply;
    });
    vorn::test::WarningLog log;
    TempDir dir;
    auto options = segmented(server.url("/x.bin"), dir / "dl");
    options.piece_size = 1000;  // sixteen pieces, two to a connection's region
    auto result = download_parallel(options);
    ASSERT_TRUE(result) << reason;
    EXPECT_EQ(vorn::test::read_file(result->path), blob) << reason;
    EXPECT_EQ(ninth.load(), 2) << reason;
    if (log.available()) {
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"Segment 8 request failed on attempt 1/4: " + reason + "; retrying"});
    }
  }

  FaultServer cut_head([](const FaultRequest&) {
    FaultReply reply;
    reply.head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\nContent-Length: 16000";
    reply.raw_head = true;
    return reply;
  });
  TempDir dir;
  auto options = segmented(cut_head.url("/x.bin"), dir / "dl");
  EXPECT_EQ(chain_of([&] { download_parallel(options); }), (std::vector<std::string>{"Failed to send HEAD request", cut}));
  EXPECT_FALSE(std::filesystem::exists(options.dest_dir));
}

// `body` in chunks of at most 1000 bytes, the last chunk followed by the
// trailer line `trailer`.
std::string chunked(std::string_view body, const std::string& trailer) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const auto piece = body.substr(at, 1000);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n" + trailer + "\r\n\r\n";
}

// The lines after an answer's head are trailers, whatever they begin with:
// a whole chunked answer whose trailer looks like a status line is the whole
// file on one connection and in ranges, and the reply of the HTTP client.
TEST(AnswerHead, ATrailerIsNoHead) {
  const std::string blob = vorn::test::random_bytes(16000, 32);
  for (const std::string trailer : {"HTTP/1.1 200 OK: x", "HTTP/2-Digest: md5=x"}) {
    SCOPED_TRACE(trailer);
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(blob, r);
      if (r.method == "HEAD") return reply;
      reply.head = reply.head.substr(0, reply.head.find("Content-Length:")) + "Transfer-Encoding: chunked\r\nETag: " +
                   vorn::test::blob_etag(blob) + "\r\n";
      reply.body = chunked(reply.body, trailer);
      return reply;
    });
    TempDir dir;
    auto single = vorn::test::download_options(server.url("/x.bin"), dir / "one");
    EXPECT_EQ(chain_of([&] { EXPECT_EQ(vorn::test::read_file(download_with_cache(single).path), blob); }),
              std::vector<std::string>{});
    auto ranges = segmented(server.url("/x.bin"), dir / "ranges");
    ranges.piece_size = 1000;
    EXPECT_EQ(chain_of([&] { EXPECT_EQ(vorn::test::read_file(download_with_cache(ranges).path), blob); }),
              std::vector<std::string>{});
    EXPECT_EQ(server.gets().back().range.has_value(), true);
    EXPECT_EQ(chain_of([&] { EXPECT_EQ(vorn::api::default_http_client().get(server.url("/x.bin")).body, blob); }),
              std::vector<std::string>{});
  }
}

// An answer is a head that ended with its empty line, each field read with
// the lines folded onto it. A head cut off by a close (also after an
// interim answer), a folded first line (on the heels of a redirect's answer)
// and a length that is no number once read whole are errors, never a reply;
// a redirect's address on a folded line is followed.
TEST(AnswerHead, TheHttpClientReadsItWholeOrRefusesIt) {
  const std::string cut = "the server closed the connection before the end of its headers";
  struct Case {
    const char* what;
    std::string head;   // of the answer to "/x", which "/start" redirects to
    std::string error;  // after "request to <address of /x> failed: "; empty for the reply "done"
  };
  const Case cases[] = {
      {"cut inside the head", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 4", cut},
      {"cut after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", cut},
      {"a folded first line", "HTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: 4\r\n\r\ndone",
       "the server's first header line begins with a space or tab"},
      {"a folded length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n 0\r\n\r\ndone",
       "Malformed answer from the server: Content-Length \"4 0\" is not a decimal length"},
      {"a folded address", "HTTP/1.1 307 Temporary Redirect\r\nLocation:\r\n /done\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest& r) {
      if (r.path == "/start") {
        return vorn::test::reply_with("HTTP/1.1 302 Found\r\nLocation: /x\r\nX-Last: " + std::string(64, 'x') +
                                    "\r\nContent-Length: 0\r\n",
                                "");
      }
      if (r.path == "/done") return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", "done");
      FaultReply reply;
      reply.head = c.head;
      reply.raw_head = true;
      return reply;
    });
    std::string outcome;
    try {
      outcome = vorn::api::default_http_client().get(server.url("/start")).body;
    } catch (const vorn::api::HttpError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.error.empty() ? "done" : "request to " + server.url("/x") + " failed: " + c.error)
        << c.what;
  }
}

}  // namespace
