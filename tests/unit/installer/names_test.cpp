#include <gtest/gtest.h>

#include "installer/download.hpp"

namespace {

using namespace vorn::installer;

http::Headers disposition(std::string value) {
  return http::Headers{{{"content-disposition", std::move(value)}}};
}

TEST(DownloadNames, FromAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://h.invalid/files/tool-1.2.zip?sig=x", "tool-1.2.zip"},
      {"https://h.invalid/get?id=7", std::nullopt},
      {"https://h.invalid/files/", std::nullopt},
      // The query is not cut off first: a "/" inside it counts.
      {"https://h.invalid/a.zip?next=/b/c.tar", "c.tar"},
      {"tool.zip", "tool.zip"},
      // The fragment never reaches the server, and is no part of the name.
      {"https://h.invalid/files/tool-1.2.zip#sha256=ab", "tool-1.2.zip"},
      {"https://h.invalid/files/tool-1.2.zip?sig=x#frag", "tool-1.2.zip"},
      {"https://h.invalid/a.zip#/b/c.tar", "a.zip"},
      {"https://h.invalid/get#x.zip", std::nullopt},
      // Escapes are decoded; a "%" without two hex digits stays.
      {"https://h.invalid/dl/My%20Tool%201.2.zip", "My Tool 1.2.zip"},
      {"https://h.invalid/dl/tool%2ezip", "tool.zip"},
      {"https://h.invalid/dl/100%25.zip", "100%.zip"},
      {"https://h.invalid/dl/a%zz%4.zip%", "a%zz%4.zip%"},
      {"https://h.invalid/dl/%2E%2E", ".."},
      {"https://h.invalid/dl/..%2F..%2Fevil.sh", "../../evil.sh"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(filename_from_url(url), name) << url;
}

TEST(DownloadNames, FromContentDisposition) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"attachment; filename=\"tool.zip\"", "tool.zip"},
      {"attachment; filename='tool.zip'; size=3", "tool.zip"},
      {"attachment; filename=\"\"", ""},
      {"attachment; filename*=UTF-8''tool.zip", std::nullopt},
      {"attachment; filename=\"t\xC3\xA9.zip\"", std::nullopt},
      {"inline", std::nullopt},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(filename_from_content_disposition(disposition(value)), name) << value;
  }
  EXPECT_EQ(filename_from_content_disposition(http::Headers{}), std::nullopt);
}

TEST(DownloadNames, OnlyOnePlainComponentBecomesAFile) {
  for (const char* bad :
       {"", ".", "..", "../x.zip", "a/b.zip", "a\\b.zip", "/etc/passwd",
        // Characters that show nothing: each would show as "tool.zip".
        "to\xE2\x80\x8Bol.zip", "\xEF\xBB\xBFtool.zip", "tool\xE2\x80\xA8.zip",
        "tool.zip\xE2\x80\xA9", "to\xE2\x81\xA0ol.zip", "to\xC2\xADol.zip",
        // A tag character, a variation selector, a Hangul filler, a Mongolian
        // free variation selector, the grapheme joiner, a Khmer inherent vowel,
        // a musical beam, a joiner that joins nothing.
        "tool.zip\xF3\xA0\x81\xA8", "to\xEF\xB8\x8Fol.zip", "\xE3\x85\xA4tool.zip",
        "to\xE1\xA0\x8Bol.zip", "to\xCD\x8Fol.zip", "to\xE1\x9E\xB4ol.zip",
        "to\xF0\x9D\x85\xB3ol.zip", "to\xE2\x80\x8Dol.zip"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b.zip", 7)));
  // Spelt with the joiners: a Persian word, emoji sequences (one with
  // variation selectors).
  for (const char* good :
       {"tool.zip", ".hidden", "..x", "a b.zip", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE.zip",
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png",
        "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88 \xE2\x9D\xA4\xEF\xB8\x8F.png"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
  // A refused name gives way to the next rule.
  const std::string url = "https://h.invalid/dl/tool-2.zip";
  EXPECT_EQ(choose_target_name("../evil", nullptr, url), "tool-2.zip");
  auto header = disposition("attachment; filename=\"../../x.sh\"");
  EXPECT_EQ(choose_target_name(std::nullopt, &header, url), "tool-2.zip");
  auto empty = disposition("attachment; filename=\"\"");
  EXPECT_EQ(choose_target_name(std::nullopt, &empty, "https://h.invalid/get?x=1"), "download");
  auto good = disposition("attachment; filename=\"given.bin\"");
  EXPECT_EQ(choose_target_name("named.bin", &good, url), "named.bin");
  EXPECT_EQ(choose_target_name(std::nullopt, &good, url), "given.bin");
  // A decoded name passes the same checks.
  for (const char* bad : {"https://h.invalid/dl/..%2F..%2Fevil.sh", "https://h.invalid/dl/%2E%2E",
                          "https://h.invalid/dl/a%5Cb.zip", "https://h.invalid/dl/a%00.zip"}) {
    EXPECT_EQ(choose_target_name(std::nullopt, nullptr, bad), "download") << bad;
  }
  EXPECT_EQ(choose_target_name(std::nullopt, nullptr, "https://h.invalid/dl/My%20Tool.zip#v2"), "My Tool.zip");
}

// Every working file of a download begins with a dot: a name from outside
// that did could be taken for one, and removed by the next download into the
// folder. A name longer than a file name may be would fail only at the end,
// after the whole transfer. Either gives way to the next rule.
TEST(DownloadNames, NamesThatCouldNotBeTheFilesGiveWayToTheNext) {
  const std::string url = "https://h.invalid/dl/tool-2.zip";
  const std::string longest = std::string(251, 'n') + ".zip";
  const std::pair<std::string, std::string> sent[] = {
      {".known.bin.downloading.00000000", "tool-2.zip"},
      {".known.bin.downloading", "tool-2.zip"},
      {".known.bin.segments", "tool-2.zip"},
      {".bashrc", "tool-2.zip"},
      {longest, longest},
      {"n" + longest, "tool-2.zip"},
  };
  for (const auto& [name, chosen] : sent) {
    auto header = disposition("attachment; filename=\"" + name + "\"");
    EXPECT_EQ(choose_target_name(std::nullopt, &header, url), chosen) << name;
    EXPECT_EQ(choose_target_name(name, nullptr, url), chosen) << name;
  }
  for (const char* address : {"https://h.invalid/dl/.x.zip", "https://h.invalid/dl/%2Ex.zip"}) {
    EXPECT_EQ(choose_target_name(std::nullopt, nullptr, address), "download") << address;
  }
  // Bytes are counted, not characters: 126 letters of two bytes and ".zip"
  // are 256.
  std::string escaped;
  for (int i = 0; i < 126; ++i) escaped += "%C3%A9";
  EXPECT_EQ(choose_target_name(std::nullopt, nullptr, "https://h.invalid/dl/" + escaped + ".zip"), "download");
  std::string letters;
  for (int i = 0; i < 125; ++i) letters += "\xC3\xA9";
  EXPECT_EQ(choose_target_name(std::nullopt, nullptr, "https://h.invalid/dl/" + escaped.substr(6) + ".zip"),
            letters + ".zip");
}

// A name is shown wherever the download is reported: decoded from the
// address or sent in a header, it may not drive the terminal, break a line
// or show itself as another name.
TEST(DownloadNames, NamesThatWouldShowOtherwiseAreRefused) {
  const std::string url = "https://h.invalid/dl/";
  const std::pair<std::string, std::string> addresses[] = {
      {"%1B]0;X%07.zip", "download"},             // retitles the terminal
      {"x%E2%80%AEnib.exe", "download"},          // shows as "xexe.bin"
      {"a%E2%81%A6b.zip", "download"},            // an isolate
      {"line%0Abreak.zip", "download"},           // a second line
      {"tab%09.zip", "download"},
      {"del%7F.zip", "download"},
      {"c1%C2%9B31m.zip", "download"},            // the C1 CSI
      {"to%E2%80%8Bol.zip", "download"},          // shows as "tool.zip"
      {"%EF%BB%BFtool.zip", "download"},
      {"bad%FF%FE.zip", "download"},              // not UTF-8
      {"over%C0%AF.zip", "download"},             // an overlong "/"
      {"t%C3%A9l%C3%A9.zip", "t\xC3\xA9l\xC3\xA9.zip"},  // letters beyond ASCII stay
  };
  for (const auto& [name, chosen] : addresses) {
    EXPECT_EQ(choose_target_name(std::nullopt, nullptr, url + name), chosen) << name;
  }
  // The same check for a name the caller asks for and one a server sends.
  const std::string asked = "x\xE2\x80\xAEnib.exe";
  EXPECT_EQ(choose_target_name(asked, nullptr, url + "tool.zip"), "tool.zip");
  auto header = disposition("attachment; filename=\"a\tb.zip\"");
  EXPECT_EQ(choose_target_name(std::nullopt, &header, url + "tool.zip"), "tool.zip");
}

}  // namespace
