// Device file operations: listing lines, the command lines sent to adb, sizes
// and the files command's printed forms.
#include "device/files.hpp"

#include <gtest/gtest.h>

#include "commands/files.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/fake_adb.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::OutputFormat;
using vorn::device::FileEntry;
using vorn::device::FilesClient;
using vorn::device::FilesError;
using vorn::test::FakeAdb;
using vorn::test::TempDir;
using vorn::test::whole_answer_line;
using vorn::test::with_marker_token_hidden;
using Args = std::vector<std::string>;

TEST(ParseLsLine, Table) {
  struct Case {
    const char* line;
    // The path is this folder and the name joined by exactly one slash, however many the folder
    // ends with: "/sdcard/" and "/sdcard" give the same, "/s//" gives "/s/x", and an empty folder
    // gives "/sdcard".
    const char* dir;
    // No entry at all means the line was not a listed file: too few fields, an empty line, or the
    // folder's own "." and "..". An entry whose size is missing is another matter: its name could
    // be read and only the number could not.
    std::optional<FileEntry> entry;
  };
  // A directory's size is dropped although ls prints one. "-5" and 18446744073709551616, one more
  // than 64 unsigned bits hold, give an entry without a size, while "+7" reads as 7. Device nodes
  // show two numbers, "1, 3", in place of a size, so their name starts one field later. The arrow
  // is cut off only when the mode starts with "l". In the row with \400 the value would be 256,
  // too large for a byte, and in \08 the 8 is no octal digit, so just the backslashes go.
  const Case cases[] = {
      {"drwxrwx--x 4 root sdcard_rw 3452 2024-01-01 12:00 Android", "/sdcard/",
       FileEntry{"Android", "/sdcard/Android", true, std::nullopt, "drwxrwx--x"}},
      {"-rw-rw---- 1 u0_a123 media_rw 1536 2024-01-01 12:00 notes.txt", "/sdcard",
       FileEntry{"notes.txt", "/sdcard/notes.txt", false, 1536, "-rw-rw----"}},
      // The name is all that follows the time: its blanks are its own.
      {"-rw-rw---- 1 u0_a123 media_rw 1536 2024-01-01 12:00 my file.txt", "/sdcard",
       FileEntry{"my file.txt", "/sdcard/my file.txt", false, 1536, "-rw-rw----"}},
      {"drwxrwx--x 2 root sdcard_rw 3452 2024-01-01 12:00  two  blanks ", "/sdcard",
       FileEntry{" two  blanks ", "/sdcard/ two  blanks ", true, std::nullopt, "drwxrwx--x"}},
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 12:00 x", "/s",
       FileEntry{"12:00 x", "/s/12:00 x", false, 7, "-rw-rw----"}},
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 09:41:07.123456789 a b", "/s",
       FileEntry{"a b", "/s/a b", false, 7, "-rw-rw----"}},
      // A link is listed by its own name, its target after the arrow.
      {"lrwxrwxrwx 1 root root 21 2024-01-01 12:00 sdcard -> /storage/self/primary", "",
       FileEntry{"sdcard", "/sdcard", false, 21, "lrwxrwxrwx"}},
      {"lrwxrwxrwx 1 root root 9 2024-01-01 12:00 my link -> a -> b", "/s",
       FileEntry{"my link", "/s/my link", false, 9, "lrwxrwxrwx"}},
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 not -> a link", "/s",
       FileEntry{"not -> a link", "/s/not -> a link", false, 7, "-rw-rw----"}},
      // ls -b writes a name's blanks, line ends and other controls as escapes,
      // so a name that holds a whole listing line is still one entry.
      {"-rw-rw---- 1 u0_a1 media_rw 0 2024-01-01 12:00 x\\n-rw-r--r--\\ 1\\ root\\ root\\ "
       "999999\\ 2024-01-01\\ 00:00\\ FORGED.apk",
       "/s",
       FileEntry{"x\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk",
                 "/s/x\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk", false, 0,
                 "-rw-rw----"}},
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 \\ a\\\\b\\e]0;T\\a\\303\\251\\177\\t\\r",
       "/s", FileEntry{" a\\b\x1b]0;T\a\xc3\xa9\x7f\t\r", "/s/ a\\b\x1b]0;T\a\xc3\xa9\x7f\t\r",
                       false, 7, "-rw-rw----"}},
      // What is no escape of ls is the character after the backslash; one at
      // the end stays.
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 \\400\\08\\x\\", "/s",
       FileEntry{"40008x\\", "/s/40008x\\", false, 7, "-rw-rw----"}},
      // An escaped arrow is the name's; the first one written as itself
      // starts the target.
      {"lrwxrwxrwx 1 root root 3 2024-01-01 12:00 a\\ ->\\ b -> c\\ ->\\ d", "/s",
       FileEntry{"a -> b", "/s/a -> b", false, 3, "lrwxrwxrwx"}},
      {"crw-rw-rw- 1 root root 1, 3 2024-01-01 12:00 null", "/dev",
       FileEntry{"null", "/dev/null", false, std::nullopt, "crw-rw-rw-"}},
      {"crw-rw-rw- 1 root root 1, 3 2024-01-01 12:00 a node", "/dev",
       FileEntry{"a node", "/dev/a node", false, std::nullopt, "crw-rw-rw-"}},
      {"-rw-rw---- 1 u0_a1 media_rw -5 2024-01-01 12:00 x", "/s",
       FileEntry{"x", "/s/x", false, std::nullopt, "-rw-rw----"}},
      {"-rw-rw---- 1 u0_a1 media_rw +7 2024-01-01 12:00 x", "/s//",
       FileEntry{"x", "/s/x", false, 7, "-rw-rw----"}},
      {"-rw-rw---- 1 u0_a1 media_rw 18446744073709551616 2024-01-01 12:00 x", "/s",
       FileEntry{"x", "/s/x", false, std::nullopt, "-rw-rw----"}},
      {"-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 x", "/s", std::nullopt},
      {"drwxrwx--x 4 root sdcard_rw 3452 2024-01-01 12:00 .", "/s", std::nullopt},
      {"drwxrwx--x 4 root sdcard_rw 3452 2024-01-01 12:00 ..", "/s", std::nullopt},
      {"", "/s", std::nullopt},
  };
  for (const auto& c : cases) {
    // Besides the name, the comparison covers the path, the directory flag, the size and the
    // permissions.
    EXPECT_EQ(vorn::device::parse_ls_line(c.line, c.dir), c.entry) << c.line;
  }
}

TEST(FormatFileSize, Table) {
  // The unit changes exactly at each power of 1024 and is chosen before rounding: 1048575 bytes
  // are 1023.999 KB, which prints as "1024.0 KB" and not as "1.0 MB". Bytes are printed without a
  // decimal.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {5368709120, "5.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(vorn::device::format_file_size(bytes), text);
}

TEST(FilesClient, ListingSendsOneShellWordAndSkipsWhatIsNoEntry) {
  FakeAdb adb;
  // Of these six lines one is an entry. The total, the two dot entries, the empty line and the
  // line with too few fields are passed over without an error, and the carriage return after
  // "a.txt" does not become part of the name.
  adb.answer(
      "total 24\\r\\n"
      "drwxrwx--x 4 root sdcard_rw 3452 2024-01-01 12:00 .\\n"
      "drwxrwx--x 4 root sdcard_rw 3452 2024-01-01 12:00 ..\\n"
      "\\n"
      "-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 a.txt\\r\\n"
      "seven fields only here ok 2024-01-01 x\\n",
      "", 0);
  // Without this the listing would count as cut short and list_files would throw.
  adb.mark_answers(0);
  FilesClient client(adb.path(), "SER");
  // The slashes at the end are removed before the command is built, and the paths of the entries
  // start from the shortened folder.
  auto entries = client.list_files("/sdcard/it's; here//", true);
  EXPECT_EQ(
      entries,
      (std::vector<FileEntry>{{"a.txt", "/sdcard/it's; here/a.txt", false, 7, "-rw-rw----"}}));
  // The root consists of nothing but a slash, so it has to survive that trimming; its entries get
  // one slash, not two.
  EXPECT_EQ(client.list_files("/", false),
            (std::vector<FileEntry>{{"a.txt", "/a.txt", false, 7, "-rw-rw----"}}));
  auto runs = adb.take_runs();
  for (auto& run : runs) run.back() = with_marker_token_hidden(run.back());
  // The whole command travels as a single argument after "shell". The quote in the path is written
  // as '\'' so the headset's shell sees one word, and the semicolon stays part of the name. Asking
  // for hidden files adds the "a" to the options.
  EXPECT_EQ(runs, (std::vector<Args>{
                      {"-s", "SER", "shell", whole_answer_line("ls -lab -- '/sdcard/it'\\''s; here'")},
                      {"-s", "SER", "shell", whole_answer_line("ls -lb -- /")}}));
}

TEST(FilesClient, DeviceCommandLinesQuoteThePath) {
  FakeAdb adb;
  adb.mark_answers(0);
  FilesClient client(adb.path(), std::nullopt);
  // A recursive delete becomes three commands. If "ls -d" finds the path, "rm -rf" follows. If
  // not, the plain rm runs, and its failure becomes the answer; "rm -rf" by itself would report
  // success for a path that does not exist.
  EXPECT_EQ(client.delete_file("/sdcard/it's here", true), "Deleted: /sdcard/it's here");
  EXPECT_EQ(client.delete_file("/sdcard/x", false), "Deleted: /sdcard/x");
  // The flag adds "-p", so missing parent folders are made too; without it the command is a plain
  // mkdir.
  EXPECT_EQ(client.create_directory("/sdcard/a b", true), "Created directory: /sdcard/a b");
  EXPECT_EQ(client.create_directory("/sdcard/c", false), "Created directory: /sdcard/c");
  // A name that starts with "-" is a name: the options end before it.
  EXPECT_EQ(client.delete_file("-a", false), "Deleted: -a");
  // Without the "--" in front of it, mkdir would print its help and succeed without making the
  // folder.
  EXPECT_EQ(client.create_directory("--help", true), "Created directory: --help");
  auto runs = adb.take_runs();
  for (auto& run : runs) run.back() = with_marker_token_hidden(run.back());
  // One run per call, in the order of the calls. No "-s" is sent because the client was made
  // without a serial.
  EXPECT_EQ(runs, (std::vector<Args>{{"shell", whole_answer_line(
                                                 "ls -d -- '/sdcard/it'\\''s here' >/dev/null 2>&1 || "
                                                 "rm -- '/sdcard/it'\\''s here' && rm -rf -- "
                                                 "'/sdcard/it'\\''s here'")},
                                     {"shell", whole_answer_line("rm -- '/sdcard/x'")},
                                     {"shell", whole_answer_line("mkdir -p -- '/sdcard/a b'")},
                                     {"shell", whole_answer_line("mkdir -- '/sdcard/c'")},
                                     {"shell", whole_answer_line("rm -- '-a'")},
                                     {"shell", whole_answer_line("mkdir -p -- '--help'")}}));
}

// rm and mkdir succeed only on an answer that ended whole with status 0:
// adb ends an exchange the headset cut short as a success, and a headset
// without the shell protocol sends no status but the marker's.
TEST(FilesClient, RemoveAndMakeFolderFailUnlessTheirAnswerEndedWhole) {
  const std::string cut = "the headset's answer was cut off before its end";
  struct Case {
    const char* out;  // as the fake's text
    // The status the fake's end marker reports; without a value no marker is written at all.
    std::optional<int> marker;
    // The text expected after the name of the operation, which is the same for deleting and for
    // making a folder.
    std::string cause;  // empty: success
  };
  // Text that merely resembles an end marker does not count, be it a fixed word or a token with
  // ":0", because it is not the token this run's command asked for. With a real marker and status
  // 1, whatever was printed before it becomes the cause, without its line feed and with the status
  // added, even if that text looks like a marker.
  const Case cases[] = {
      {"", 0, ""},
      {"", std::nullopt, cut},
      {"vorn-answer-end\\n", std::nullopt, cut},
      {"\\n0123456789abcdef0123456789abcdef:0\\n", std::nullopt, cut},
      {"rm: /sdcard/x: No such file or directory\\n", 1,
       "rm: /sdcard/x: No such file or directory (exit status 1)"},
      {"vorn-answer-end\\n", 1, "vorn-answer-end (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeAdb adb;
    // adb itself exits with 0 in every row, so the outcome depends on the marker alone.
    adb.answer(c.out, "", 0);
    if (c.marker) adb.mark_answers(*c.marker);
    FilesClient client(adb.path(), std::nullopt);
    // Both operations share the client and the fake, which gives the same answer to each of them.
    // The functions capture the client by reference and are used up within this round.
    const std::pair<std::function<std::string()>, std::string> operations[] = {
        {[&] { return client.delete_file("/sdcard/x", false); }, "Failed to delete"},
        {[&] { return client.create_directory("/sdcard/x", true); }, "Failed to create directory"},
    };
    for (const auto& [operation, failed] : operations) {
      try {
        const std::string done = operation();
        // Coming back normally is right only for a row with no cause. A row that expects one would
        // otherwise pass unseen when nothing is thrown.
        EXPECT_EQ(c.cause, "") << done;
      } catch (const FilesError& e) {
        EXPECT_EQ(std::string(e.what()), "ADB command failed: " + failed + ": " + c.cause);
      }
    }
  }
}

TEST(FilesClient, FailuresCarryTheOperationAndTheDevicesText) {
  FakeAdb adb;
  // No marker is set here, yet the cause is not a cut-off answer: when adb itself ends with an
  // error, its status and what it wrote to stderr are reported.
  adb.answer("", "ls: /nope: No such file or directory\\n", 1);
  FilesClient client(adb.path(), std::nullopt);
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // The three shell commands add the exit status to the device's text. Pulling a file does not, so
  // its message ends with the text itself.
  const Case cases[] = {
      {[&] { client.list_files("/nope", false); },
       "ADB command failed: Failed to list files: ls: /nope: No such file or directory (exit status 1)"},
      {[&] { client.delete_file("/nope", false); },
       "ADB command failed: Failed to delete: ls: /nope: No such file or directory (exit status 1)"},
      {[&] { client.create_directory("/nope", true); },
       "ADB command failed: Failed to create directory: ls: /nope: No such file or directory (exit status 1)"},
      {[&] { client.pull_file("/nope", "/tmp/does-not-matter"); },
       "ADB command failed: Failed to pull file: ls: /nope: No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const FilesError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // All four operations report the same kind, so a caller can tell them apart only by the
      // message.
      EXPECT_EQ(e.kind(), FilesError::Kind::AdbCommandFailed);
    }
  }
}

// A listing is whole only with the marker its own line asked for: a listing
// cut short is none, whatever line (an entry's name, an earlier program's
// end line) it ends with.
TEST(FilesClient, AListingIsWholeOnlyWithItsMarker) {
  // The line stops just before the name, which each row adds; one of them uses a name that looks
  // like an end line.
  const std::string entry = "-rw-rw---- 1 root sdcard_rw 5 2024-01-01 12:00 ";
  struct Case {
    std::string answer;  // as the fake's shell text
    std::optional<int> marker;
  };
  // The first two rows are whole, one of them for an empty folder and one with carriage returns.
  // The others end in a plain line, a fixed end word, an entry named like it, and a token that
  // this listing did not ask for, and each counts as cut short.
  const Case cases[] = {
      {"total 0\\n", 0},
      {"total 8\\r\\n" + entry + "a\\r\\n", 0},
      {"total 0\\n", std::nullopt},
      {"total 0\\nvorn-listing-end\\n", std::nullopt},
      {"total 8\\n" + entry + "vorn-listing-end\\n", std::nullopt},
      {"total 8\\n" + entry + "a\\n\\n0123456789abcdef0123456789abcdef:0\\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeAdb adb;
    adb.answer(c.answer, "", 0);
    if (c.marker) adb.mark_answers(*c.marker);
    FilesClient client(adb.path(), std::nullopt);
    try {
      const auto entries = client.list_files("/sdcard/d", false);
      // This asks whether the row has a marker, not what its status is: an optional that holds 0
      // is still true.
      EXPECT_TRUE(c.marker);
      // "total 0" gives no entries and the other whole listing gives one.
      EXPECT_LE(entries.size(), 1u);
    } catch (const FilesError& e) {
      EXPECT_FALSE(c.marker);
      EXPECT_STREQ(e.what(), "ADB command failed: Failed to list files: the headset's answer was "
                             "cut off before its end");
    }
  }
}

TEST(FilesClient, PushOfAMissingFileRunsNothing) {
  FakeAdb adb;
  TempDir tmp;
  FilesClient client(adb.path(), std::nullopt);
  try {
    // The local file is looked for first, so a wrong path is reported as FileNotFound with the
    // local name and not as an adb failure.
    client.push_file((tmp / "missing.bin").string(), "/sdcard/");
    ADD_FAILURE();
  } catch (const FilesError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + (tmp / "missing.bin").string());
    EXPECT_EQ(e.kind(), FilesError::Kind::FileNotFound);
  }
  // An empty record shows that adb was not started even once.
  EXPECT_TRUE(adb.take_runs().empty());
}

TEST(FileListOutput, EachFormat) {
  // One folder without a size and one file with a size cover both ways each format has to write
  // that column.
  const std::vector<FileEntry> entries{
      {"Android", "/sdcard/Android", true, std::nullopt, "drwxrwx--x"},
      {"notes.txt", "/sdcard/notes.txt", false, 1536, "-rw-rw----"}};
  // In the table a folder gets a slash after its name and a dash for its size, and 1536 bytes
  // appear as "1.5 KB". The count of items stands after a blank line.
  EXPECT_EQ(vorn::commands::format_file_list(entries, "/sdcard/", OutputFormat::Table),
            "Permissions         Size Name\n"
            "--------------------------------------------------\n"
            "drwxrwx--x            - Android/\n"
            "-rw-rw----       1.5 KB notes.txt\n"
            "\n"
            "2 items\n");
  EXPECT_EQ(vorn::commands::format_file_list(entries, "/sdcard/", OutputFormat::Plain),
            "Android/\nnotes.txt\n");
  // JSON keeps the values as they are: the size in bytes, null where there is none, and the name
  // without the added slash, since is_directory says so already.
  EXPECT_EQ(vorn::commands::format_file_list(entries, "/sdcard/", OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"name\": \"Android\",\n"
            "    \"path\": \"/sdcard/Android\",\n"
            "    \"is_directory\": true,\n"
            "    \"size\": null,\n"
            "    \"permissions\": \"drwxrwx--x\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"notes.txt\",\n"
            "    \"path\": \"/sdcard/notes.txt\",\n"
            "    \"is_directory\": false,\n"
            "    \"size\": 1536,\n"
            "    \"permissions\": \"-rw-rw----\"\n"
            "  }\n"
            "]\n");
  // The message takes the place of the whole output, so an empty table has no headings and no
  // count.
  for (auto format : {OutputFormat::Table, OutputFormat::Plain}) {
    EXPECT_EQ(vorn::commands::format_file_list({}, "/sdcard/", format),
              "No files found in /sdcard/\n");
  }
  // An empty list stays valid JSON here; the sentence the other formats print would break a
  // program that parses the output.
  EXPECT_EQ(vorn::commands::format_file_list({}, "/sdcard/", OutputFormat::Json), "[]\n");
}

// A name is bytes: ls writes one that is no UTF-8 (a Latin-1 "é") as octal
// escapes, and undone they are no text. Every form lists it, with U+FFFD in
// place of what is not, as the table shows it.
TEST(FileListOutput, ANameThatIsNoUtf8IsListedInEveryForm) {
  // Octal 351 is 3 x 64 + 5 x 8 + 1 = 233, the single byte 0xE9. In UTF-8 that byte opens a longer
  // sequence, which the "." after it does not continue.
  const auto entry = vorn::device::parse_ls_line(
      "-rw-rw---- 1 u0_a1 media_rw 7 2024-01-01 12:00 caf\\351.txt", "/s");
  // Asserted, not just expected, because the next lines read through the optional.
  ASSERT_TRUE(entry);
  // The entry itself still holds the original byte; the replacement happens only when the name is
  // printed, so the exact name is not lost.
  EXPECT_EQ(entry->name.raw(), "caf\xE9.txt");
  const std::vector<FileEntry> entries{*entry};
  EXPECT_EQ(vorn::commands::format_file_list(entries, "/s", OutputFormat::Plain),
            "caf\xEF\xBF\xBD.txt\n");
  // The path is built from the same name, so it needs the replacement as well; JSON text has to be
  // valid UTF-8.
  EXPECT_EQ(vorn::commands::format_file_list(entries, "/s", OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"name\": \"caf\xEF\xBF\xBD.txt\",\n"
            "    \"path\": \"/s/caf\xEF\xBF\xBD.txt\",\n"
            "    \"is_directory\": false,\n"
            "    \"size\": 7,\n"
            "    \"permissions\": \"-rw-rw----\"\n"
            "  }\n"
            "]\n");
}

}  // namespace
