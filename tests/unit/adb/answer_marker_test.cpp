// The answer marker of a device command: the line that asks the shell to
// print it, and the reader that takes an answer as whole only when that
// marker, with its own token and a status, came.
#include "adb/answer_marker.hpp"

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vorn::adb {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The line is run by real shells, of the device's kind (the POSIX sh of
// Debian, the mksh of Android, and bash): over the forms a command text may
// take, the answer of the marked line is what the shell gives for the text
// alone (`sh -c TEXT`), its output, its status and the files it made, and
// the marker follows it. A text the shell refuses runs not a word of it: its
// status is the shell's, its words on standard error.
TEST(AnswerMarker, EveryCommandTextRunsAsTheShellRunsItAlone) {
  const std::string commands[] = {
      "echo hi",
      "echo hi;",
      "true &",
      "echo a\n",
      "echo a\n\n\n",
      "echo hi # a comment",
      "# only a comment",
      "",
      "printf 'no line end'",
      "false",
      "exit 3",
      "echo out; exit 7",
      "exec echo replaced",
      "exec sh -c 'exit 4'",
      "cat <<EOF\nhere text\nEOF",
      "cat <<'EOF'\n$HOME ) ;\nEOF\n",
      "trap 'echo bye' EXIT; echo hi",
      "echo 'it'\\''s'",
      "echo one; echo two >&2",
      "echo a \\",
      // Texts the shell refuses as a whole.
      "echo 'open",
      "echo )",
      "a; )",
      "touch f )",
      "echo first; echo ) ; echo second",
  };
  struct Ran {
    vorn::platform::ProcessResult run;
    std::vector<std::string> made;
  };
  // Each run in a folder of its own, and what it left there.
  auto run_in_folder = [](std::vector<std::string> argv) {
    const vorn::test::TempDir folder;
    vorn::platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.cwd = folder.path().string();
    Ran ran{vorn::platform::run_process(options), {}};
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      ran.made.push_back(entry.path().filename().string());
    }
    return ran;
  };
  const AnswerMarker marker(kToken);
  bool any = false;
  for (const char* shell : {"dash", "mksh", "bash"}) {
    if (!vorn::platform::find_in_path(shell)) continue;
    any = true;
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(shell) + ": " + command);
      const Ran alone = run_in_folder({shell, "-c", command});
      const Ran wrapped = run_in_folder({shell, "-c", marker.around(command)});
      const auto answer = marker.read(wrapped.run.out);
      if (!answer) {
        ADD_FAILURE() << "no marker: " << wrapped.run.out << wrapped.run.err;
        continue;
      }
      EXPECT_EQ(answer->output(), alone.run.out);
      EXPECT_EQ(answer->status, alone.run.exit_code);
      EXPECT_EQ(wrapped.run.exit_code, alone.run.exit_code);
      EXPECT_EQ(wrapped.run.err.empty(), alone.run.err.empty()) << wrapped.run.err;
      EXPECT_EQ(wrapped.made, alone.made);
    }
  }
  EXPECT_TRUE(any) << "no POSIX shell to run the lines in";
}

TEST(AnswerMarker, EachMarkerHasAFreshToken) {
  const AnswerMarker first, second;
  EXPECT_NE(first.token(), second.token());
  for (const auto& token : {first.token(), second.token()}) {
    EXPECT_EQ(token.size(), 32u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

TEST(AnswerMarker, ReadsAnAnswerWhereverItsOwnMarkerComes) {
  const std::string marker = "\n" + kToken;
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string huge(4 << 20, 'x');
  // What the answer holds before and after its marker, and its status.
  struct Read {
    std::string before, after;
    std::uint8_t status;
  };
  struct Case {
    std::string out;
    std::optional<Read> answer;
  };
  const Case cases[] = {
      {"level: 87\n" + marker + ":0\n", Read{"level: 87\n", "", 0}},
      // Output without a last line end: the marker still starts a line.
      {"level: 87" + marker + ":0\n", Read{"level: 87", "", 0}},
      {marker + ":0\n", Read{"", "", 0}},
      {"out\n" + marker + ":1\n", Read{"out\n", "", 1}},
      {"out\n" + marker + ":255\n", Read{"out\n", "", 255}},
      // A terminal's line ends.
      {"a\r\n\r\n" + kToken + ":0\r\n", Read{"a\r\n", "", 0}},
      {"a\r\n\r\n" + kToken + ":0\r\nlate\r\n", Read{"a\r\n", "late\r\n", 0}},
      {huge + marker + ":0\n", Read{huge, "", 0}},
      // Output after the marker: a job the command left running wrote it.
      {"now\n" + marker + ":0\nlate\n", Read{"now\n", "late\n", 0}},
      {"x\n" + marker + ":3\nmore", Read{"x\n", "more", 3}},
      {marker + ":0\n" + marker + ":1\n", Read{"", marker + ":1\n", 0}},
      // A marker of another token before it is output.
      {"a\n\n" + other + ":0\nb" + marker + ":2\n", Read{"a\n\n" + other + ":0\nb", "", 2}},
      // An answer cut short, with or without text that reads like a marker.
      {"", std::nullopt},
      {"level: 87\n", std::nullopt},
      {"partial", std::nullopt},
      {"log line\nvorn-answer-end\n", std::nullopt},
      {huge, std::nullopt},
      {huge + "\n", std::nullopt},
      // The marker of another exchange, or one a peer made up.
      {"x\n\n" + other + ":0\n", std::nullopt},
      {"x\n\n" + kToken.substr(1) + ":0\n", std::nullopt},
      {"x\n\n" + kToken + "0:0\n", std::nullopt},
      // The token in the middle of a line, or a marker without its own line end.
      {"x" + kToken + ":0\n", std::nullopt},
      {kToken + ":0\n", std::nullopt},
      {"x\n" + marker + ":0 \n", std::nullopt},
      {"x\n" + marker + ":0", std::nullopt},
      // Without a status, or with one no shell gives.
      {"x\n" + marker + "\n", std::nullopt},
      {"x\n" + marker + ":\n", std::nullopt},
      {"x\n" + marker + ":-1\n", std::nullopt},
      {"x\n" + marker + ":+1\n", std::nullopt},
      {"x\n" + marker + ":256\n", std::nullopt},
      {"x\n" + marker + ":0001\n", std::nullopt},
      {"x\n" + marker + ":99999999999999999999\n", std::nullopt},
      {"x\n" + marker + ":ok\n", std::nullopt},
      {"x\n" + marker + ":0x1\n", std::nullopt},
      // Line ends of two forms: the device wrote both.
      {"x\n" + marker + ":0\r\n", std::nullopt},
  };
  const AnswerMarker reader(kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.size() > 200 ? c.out.substr(c.out.size() - 100) : c.out);
    const auto answer = reader.read(c.out);
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->before, c.answer->before);
    EXPECT_EQ(answer->after, c.answer->after);
    EXPECT_EQ(answer->status, c.answer->status);
  }
}

// The one judgement of an exchange, whoever ran it: only an answer that
// came with its marker and a status the caller takes is whole, and a failure
// always says why.
TEST(AnswerMarker, TheJudgementOfAnExchange) {
  struct Case {
    std::optional<std::uint8_t> marker_status;
    std::optional<int> exit_status;
    std::string out, err;
    OtherStatus other;
    bool whole;
    std::optional<std::uint8_t> status;
    std::string failure;
  };
  const std::string cut(kAnswerCutText);
  const auto fails = OtherStatus::Fails;
  std::string many_lines, first_lines;
  for (int i = 1; i <= 30; ++i) {
    many_lines += "dump line " + std::to_string(i) + "\n";
    if (i <= 20) first_lines += "dump line " + std::to_string(i) + "\n";
  }
  const Case cases[] = {
      {0, 0, "a\n", "", fails, true, 0, ""},
      {0, std::nullopt, "a\n", "", fails, true, 0, ""},
      // Failed, with empty output and with words on either output.
      {1, 1, "", "", fails, false, 1, "command exited with status 1"},
      {1, std::nullopt, "", "", fails, false, 1, "command exited with status 1"},
      {2, 2, "out\n", "why\r\n", fails, false, 2, "why (exit status 2)"},
      {2, 2, "out\n", " \n", fails, false, 2, "out (exit status 2)"},
      // Words are quoted in a few lines; what is no text is only named.
      {1, 1, many_lines, "", fails, false, 1,
       // (the last line end is no part of the words)
       first_lines + "[" + std::to_string(many_lines.size() - 1 - first_lines.size()) +
           " more bytes not shown] (exit status 1)"},
      {1, 1, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "", fails, false, 1,
       "16 bytes of binary data (exit status 1)"},
      // The caller's named exception: the status is part of the answer.
      {1, 1, "", "", OtherStatus::Answers, true, 1, ""},
      // Cut: no marker, and nothing said that the command failed.
      {std::nullopt, 0, "half a li", "", fails, false, std::nullopt, cut},
      {std::nullopt, std::nullopt, "", "", fails, false, std::nullopt, cut},
      {std::nullopt, 0, "", "", OtherStatus::Answers, false, std::nullopt, cut},
      // A line the shell refused, or a shell that was killed: the status is
      // the line's, which a caller that takes every status gets as adb gives it.
      {std::nullopt, 2, "", "sh: syntax error\n", fails, false, 2,
       "sh: syntax error (exit status 2)"},
      {std::nullopt, 137, "", "", fails, false, 137, "command exited with status 137"},
      {std::nullopt, 137, "a\n", "", OtherStatus::Answers, true, 137, ""},
      {std::nullopt, 143, "", "", OtherStatus::Answers, true, 143, ""},
      // A marker of 0 from a transport that failed.
      {0, 1, "", "", fails, false, 1, "command exited with status 1"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = judge(c.marker_status, c.exit_status, c.out, c.err, c.other);
    SCOPED_TRACE(c.out + "|" + c.err);
    EXPECT_EQ(outcome.whole, c.whole);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.failure, c.failure);
  }
  EXPECT_EQ(judge(std::nullopt, 0, "", "").error().debug_text(),
            "CommandFailed(\"" + cut + "\")");
  const AdbError failed = judge(3, 3, "", "").error();
  EXPECT_EQ(failed.debug_text(), R"(CommandFailed("command exited with status 3"))");
  EXPECT_TRUE(failed.is_device_answer());
  EXPECT_EQ(failed.exit_status(), 3);
  // A refusal with status 0 (the package manager's) has no status to name.
  EXPECT_EQ(failure_words("Failure [X]\n", "", 0), "Failure [X]");
}

// A streamed answer goes on as it comes, however the pieces fall; only a
// line end at its back, with the first bytes of the token after it, is kept
// back. The marker never goes on, wherever it comes, and what follows it
// does; a cut answer passes on all it had but vorn's own token.
TEST(AnswerMarker, AStreamedAnswerKeepsBackOnlyWhatMayBeItsMarker) {
  const std::string marker_line = "\n" + kToken + ":0\n";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string long_line(WholeLines::kMaxPiece * 2 + 5, 'x');
  struct Case {
    std::string stream;
    std::string passed_on;
    std::optional<std::uint8_t> status;
  };
  const Case cases[] = {
      {"a\nb\n" + marker_line, "a\nb\n", 0},
      {"a\nb" + marker_line, "a\nb", 0},
      {marker_line, "", 0},
      {"a\n\n" + marker_line, "a\n\n", 0},
      {long_line + marker_line, long_line, 0},
      {long_line + "\n" + marker_line, long_line + "\n", 0},
      // The marker in the middle: what follows it goes on.
      {"now\n" + marker_line + "late\n", "now\nlate\n", 0},
      {"a" + marker_line + "more", "amore", 0},
      {"a\n" + marker_line + marker_line, "a\n" + marker_line, 0},
      // A terminal's line ends, and line ends of two forms, which are output.
      {"a\r\n\r\n" + kToken + ":2\r\n", "a\r\n", 2},
      {"a\r\n\r\n" + kToken + ":2\r\nlate\r\n", "a\r\nlate\r\n", 2},
      {"a\n\n" + kToken + ":0\r\n", "a\n\n" + kToken + ":0\r\n", std::nullopt},
      {"a\r\n\r\n" + kToken + ":0\r\r\n", "a\r\n\r\n" + kToken + ":0\r\r\n", std::nullopt},
      // Lookalikes of the marker: another token's, a part of this one, a status
      // no shell gives.
      {"a\n\n" + other + ":0\n", "a\n\n" + other + ":0\n", std::nullopt},
      {"a\n\n" + other + ":0\n" + marker_line, "a\n\n" + other + ":0\n", 0},
      {"a\n" + kToken.substr(0, 5) + "zz\n" + marker_line, "a\n" + kToken.substr(0, 5) + "zz\n", 0},
      {"a\n\n" + kToken + ":256\n" + marker_line, "a\n\n" + kToken + ":256\n", 0},
      // Cut: all the command printed goes on, half a line and a line end that
      // may begin the marker too, but nothing of the marker's token.
      {"a\nhalf a li", "a\nhalf a li", std::nullopt},
      {"a\nb\n", "a\nb\n", std::nullopt},
      {"a\r\n", "a\r\n", std::nullopt},
      {"half", "half", std::nullopt},
      {"", "", std::nullopt},
      {"a\n\n" + kToken.substr(0, 1), "a\n", std::nullopt},
      {"a\n\n" + kToken.substr(0, 9), "a\n", std::nullopt},
      {"a\r\n\r\n" + kToken.substr(0, 9), "a\r\n", std::nullopt},
      {"a\n\n" + kToken + ":0", "a\n", std::nullopt},
  };
  const AnswerMarker marker(kToken);
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.stream.substr(0, 40) + " in pieces of " + std::to_string(piece));
      std::string passed_on;
      const std::function<void(std::string_view)> sink = [&](std::string_view t) {
        passed_on += t;
      };
      MarkerScanner stream(marker, sink, Decoding::Bytes);
      std::size_t most_pending = 0;
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        stream.add(std::string_view(c.stream).substr(at, piece));
        const std::size_t fed = std::min(at + piece, c.stream.size());
        most_pending = std::max(most_pending, fed - std::min(fed, passed_on.size()));
      }
      EXPECT_EQ(stream.finish(), c.status);
      EXPECT_EQ(passed_on, c.passed_on);
      // Memory stays bounded, whatever the device sends: at most a marker.
      EXPECT_LE(most_pending, marker.span());
    }
  }
}

// What cannot begin the marker goes on as soon as it has come: a prompt, a
// progress line, a line's text before its line end. Only a line end at the
// back, and the token's first bytes after it, are kept back.
TEST(AnswerMarker, WhatCannotBeginTheMarkerGoesOnAtOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"Password: ", "Password: "},
      {"....", "...."},
      {"\r 10%", "\r 10%"},
      {"\r 10%\r", "\r 10%"},
      {"line\n", "line"},
      {"line\r\n", "line"},
      {"x\n\n", "x\n"},
      {"line\n" + kToken.substr(0, 4), "line"},
      {"line\r\n" + kToken.substr(0, 4), "line"},
      {"line\nzz", "line\nzz"},
      {"line\n\rzz", "line\n\rzz"},
      {"line\nfedcba98", "line\nfedcba98"},
      {"line\n" + kToken + ":1", "line"},
  };
  const AnswerMarker marker(kToken);
  for (const auto& [fed, at_once] : cases) {
    SCOPED_TRACE(fed);
    std::string shown;
    const std::function<void(std::string_view)> sink = [&](std::string_view t) { shown += t; };
    MarkerScanner stream(marker, sink, Decoding::Bytes);
    stream.add(fed);
    EXPECT_EQ(shown, at_once);
    // Only a bare line end may be passed on before more comes.
    const std::string pending = fed.substr(shown.size());
    EXPECT_EQ(stream.line_end_pending(), !pending.empty() && pending.find_first_not_of("\r\n") == std::string::npos);
  }
}

// A pending bare line end goes on when the caller passes it on (its wait is
// up, or standard error goes on before it); the token's first bytes after a
// line end never do, however long the rest of the marker takes: only later
// bytes, or the end of the stream, decide. A marker whose line end went on
// that way is still taken as the marker.
TEST(AnswerMarker, APendingLineEndGoesOnWhenPassed) {
  const AnswerMarker marker(kToken);
  std::string shown;
  const std::function<void(std::string_view)> sink = [&](std::string_view t) { shown += t; };
  {
    MarkerScanner stream(marker, sink);
    stream.add("first\n");
    EXPECT_EQ(shown, "first");
    EXPECT_TRUE(stream.line_end_pending());
    stream.pass_line_end();
    EXPECT_EQ(shown, "first\n");
    EXPECT_FALSE(stream.line_end_pending());
    stream.add("Password: ");
    EXPECT_EQ(shown, "first\nPassword: ");
    // The marker's line end went on; the marker is known all the same.
    stream.add("\n");
    stream.pass_line_end();
    stream.add(kToken + ":4\n");
    EXPECT_TRUE(stream.marker_seen());
    EXPECT_FALSE(stream.line_end_pending());
    stream.add("late\n");
    EXPECT_EQ(stream.finish(), 4);
    EXPECT_EQ(shown, "first\nPassword: \nlate\n");
  }
  for (std::size_t begun : {std::size_t{1}, std::size_t{6}, kToken.size()}) {
    SCOPED_TRACE(begun);
    shown.clear();
    MarkerScanner stream(marker, sink);
    stream.add("out\n\n" + kToken.substr(0, begun));
    EXPECT_FALSE(stream.line_end_pending());
    stream.pass_line_end();
    EXPECT_EQ(shown, "out\n");
    stream.add(kToken.substr(begun) + ":0\n");
    EXPECT_EQ(stream.finish(), 0);
    EXPECT_EQ(shown, "out\n");
  }
  // Bytes after the token's beginning that are no marker go on with it.
  shown.clear();
  {
    MarkerScanner stream(marker, sink);
    stream.add("x\n" + kToken.substr(0, 3));
    stream.pass_line_end();
    EXPECT_EQ(shown, "x");
    stream.add("zz\n");
    EXPECT_EQ(stream.finish(), std::nullopt);
    EXPECT_EQ(shown, "x\n" + kToken.substr(0, 3) + "zz\n");
  }
}

// Text is decoded with invalid bytes replaced and a character split between
// two pieces kept whole, and is not kept back for a line end; bytes go on as the
// headset wrote them.
TEST(AnswerMarker, AStreamIsTextOrBytes) {
  const AnswerMarker marker(kToken);
  const std::string pieces[] = {"caf\xC3", "\xA9 \xFF\n", "\x89PNG\r\n", "\n" + kToken + ":0\n"};
  for (const Decoding decoding : {Decoding::Text, Decoding::Bytes}) {
    std::string shown;
    const std::function<void(std::string_view)> sink = [&](std::string_view t) { shown += t; };
    MarkerScanner stream(marker, sink, decoding);
    stream.add(pieces[0]);
    EXPECT_EQ(shown, decoding == Decoding::Text ? "caf" : "caf\xC3");
    for (const auto& piece : std::span(pieces).subspan(1)) stream.add(piece);
    EXPECT_EQ(stream.finish(), 0);
    EXPECT_EQ(shown, decoding == Decoding::Text ? "caf\xC3\xA9 \xEF\xBF\xBD\n\xEF\xBF\xBDPNG\r\n"
                                                : "caf\xC3\xA9 \xFF\n\x89PNG\r\n");
  }
}

// The runner passes both outputs on live and in their order: a line end that
// may begin the marker waits a moment for its token, and goes on at once when
// error output follows it.
TEST(AnswerMarker, AStreamedAnswerIsLiveAndInOrder) {
  std::string shown;
  std::mutex shown_mutex;
  auto sink = [&](std::string_view t) {
    std::lock_guard lock(shown_mutex);
    shown += t;
  };
  auto seen = [&] {
    std::lock_guard lock(shown_mutex);
    return shown;
  };
  std::string at_pause;
  const LineRunner run = [&](const std::string& line, const Input&, const OutputSinks& raw) {
    const std::string token = line.substr(line.find("printf '\\n") + 10, 32);
    raw.out("l1\n");
    raw.err("e1\n");
    raw.out("l2\n");
    // Nothing more comes for a while: the line is not kept back for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    at_pause = seen();
    raw.err("e2\n");
    raw.out("l3\n\n" + token + ":0\n");
    return std::optional<int>(0);
  };
  EXPECT_EQ(ask_streamed_through(run, {"the command"}, {sink, sink}), 0);
  EXPECT_EQ(at_pause, "l1\ne1\nl2\n");
  EXPECT_EQ(seen(), "l1\ne1\nl2\ne2\nl3\n");
}

// What follows the marker (the output of a job the command left running)
// goes on until the stream closes, or until kAfterMarkerSilence passes without
// a byte of either output: then the line runner is asked to end it, and the
// status is the marker's. A job that writes for longer than that, a line
// at a time, is never cut while it writes. Read whole, the answer holds it
// too. Streamed, a job's output that the silence cut is told on standard
// error, in one line after it; a job that kept the stream open and said
// nothing is not.
TEST(AnswerMarker, WhatFollowsTheMarkerGoesOnUntilItFallsSilent) {
  using Clock = std::chrono::steady_clock;
  const std::string note =
      "vorn: a job the command left running sent nothing for 2 s, so what it writes later is not "
      "shown (to keep a job's output: nohup COMMAND > FILE &)\n";
  for (const bool whole : {false, true}) {
    for (const int pieces : {0, 5}) {
      SCOPED_TRACE(std::string(whole ? "read whole, " : "streamed, ") + std::to_string(pieces));
      std::string shown, said;
      const std::function<void(std::string_view)> out = [&](std::string_view t) { shown += t; };
      const std::function<void(std::string_view)> err = [&](std::string_view t) { said += t; };
      bool asked = false;
      Clock::duration silent{};
      const LineRunner run = [&](const std::string& line, const Input&, const OutputSinks& raw) {
        const std::string token = line.substr(line.find("printf '\\n") + 10, 32);
        raw.out("now\n\n" + token + ":3\n");
        // In all longer than the silence after the marker, a piece at a time.
        for (int i = 0; i < pieces; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
          (i % 2 ? raw.err : raw.out)("late " + std::to_string(i) + "\n");
        }
        // Then a job that keeps the stream open, as long as it is let.
        const auto last = Clock::now();
        while (!raw.done.stop_requested() && Clock::now() - last < std::chrono::seconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        silent = Clock::now() - last;
        asked = raw.done.stop_requested();
        return std::optional<int>();
      };
      std::string late_out, late_err;
      for (int i = 0; i < pieces; ++i)
        (i % 2 ? late_err : late_out) += "late " + std::to_string(i) + "\n";
      const Request request{"(for i in 0 1 2 3 4; do sleep 0.6; echo late $i; done) &",
                            OtherStatus::Answers};
      if (whole) {
        EXPECT_EQ(ask_through(run, request), (ShellAnswer{"now\n" + late_out, late_err, 3}));
      } else {
        EXPECT_EQ(ask_streamed_through(run, request, {out, err}), 3);
        EXPECT_EQ(shown, "now\n" + late_out);
        EXPECT_EQ(said, late_err + (pieces > 0 ? note : ""));
      }
      EXPECT_TRUE(asked);
      EXPECT_GE(silent, kAfterMarkerSilence - std::chrono::milliseconds(100));
      EXPECT_LT(silent, kAfterMarkerSilence + std::chrono::seconds(2));
    }
  }
}

// The error output loses the "eval: " that dash writes after its place in
// each error of a text run through the marked line's eval, so the user
// reads what the shell says of the line alone; everything else passes as it
// came, however the pieces fall, and a pending line start that may be such
// an error goes on when passed on (a prompt on standard error).
TEST(AnswerMarker, TheErrorOutputLosesTheEvalsOwnWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"/bin/dash: 1: eval: Syntax error: \")\" unexpected\n",
       "/bin/dash: 1: Syntax error: \")\" unexpected\n"},
      {"sh: 12: eval: nosuch: not found\nsh: 13: eval: x: not found\n",
       "sh: 12: nosuch: not found\nsh: 13: x: not found\n"},
      // Not the shell's place: as it came.
      {"/system/bin/sh: nosuch: inaccessible or not found\n",
       "/system/bin/sh: nosuch: inaccessible or not found\n"},
      {"grep: eval: No such file\n", "grep: eval: No such file\n"},
      {"a b: 1: eval: x\n", "a b: 1: eval: x\n"},
      {"sh: x: eval: y\n", "sh: x: eval: y\n"},
      {"mid line sh: 1: eval: x\n", "mid line sh: 1: eval: x\n"},
      {"sh: 1: evaluated\n", "sh: 1: evaluated\n"},
      {"Password: ", "Password: "},
      {"sh: 1: eva", "sh: 1: eva"},
      {"", ""},
  };
  for (const auto& [err, said] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(EvalWords::without(err), said);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4}}) {
      std::string out;
      const EvalWords::Sink sink = [&out](std::string_view t) { out += t; };
      EvalWords words;
      for (std::size_t at = 0; at < err.size(); at += piece) {
        words.add(std::string_view(err).substr(at, piece), sink);
      }
      words.finish(sink);
      EXPECT_EQ(out, said);
    }
  }
  // A pending line start goes on as it came when passed on, and the
  // line goes on from there.
  std::string out;
  const EvalWords::Sink sink = [&out](std::string_view t) { out += t; };
  EvalWords words;
  words.add("Name: ", sink);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(words.line_start_pending());
  words.pass_line_start(sink);
  EXPECT_EQ(out, "Name: ");
  words.add("1: eval: x\nsh: 2: eval: y\n", sink);
  EXPECT_EQ(out, "Name: 1: eval: x\nsh: 2: y\n");
}

// The package manager's word of success is a line of its own.
TEST(PackageManagerAnswer, SuccessIsALineThatIsTheWordAlone) {
  const std::pair<std::string, bool> cases[] = {
      {"Success\n", true},
      {"Success", true},
      {"Success\r\n", true},
      {"\tpkg: /data/local/tmp/app.apk\nSuccess\n", true},
      {"Failure [INSTALL_FAILED_INTERNAL_ERROR: Success flag missing]\n", false},
      {"Successful\n", false},
      {" Success\n", false},
      {"", false},
  };
  for (const auto& [output, success] : cases) EXPECT_EQ(says_success(output), success) << output;
}

}  // namespace
}  // namespace vorn::adb
