#include "commands/mcp_install/toml_reader.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

// A failed check of the TOML library: the reading of that one text ends
// instead of the process.
struct TomlLibraryStopped {};
[[noreturn]] inline void toml_library_stopped() { throw TomlLibraryStopped{}; }

}  // namespace

// The library's checks stay in, even in a build without assertions, where it
// would take each checked condition for granted and go on with what is left.
// This file is the only one of the program that includes the library.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : toml_library_stopped())
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace vorn::commands::mcp_install::toml_reader {

namespace {

// Long enough for any configuration file on a slow machine, counted from
// the text's size; a reader that takes longer is stuck.
std::chrono::seconds time_limit(std::size_t input_bytes) {
  return std::chrono::seconds(5 + 2 * (input_bytes >> 20));
}
// Deeper documents are refused, so that no recursion over one can exhaust a
// stack, here or in the child.
constexpr std::size_t kMaxDepth = 256;
// The answers kept for later reads, counted in bytes of text.
constexpr std::size_t kCachedTextBytes = 4u << 20;

const char* const kStopped = "the TOML reader stopped on this text";

// The child's answers, one per text, each written whole as its length in
// decimal, a line feed, then:
//   answer  = "d" node | "p" number(line) number(column) text(description)
//   node    = "t" number(line) ("0" | "1": inline) number(count) { text(key) node }
//           | "a" number(count) { node } | "s" text(value) | "v" text(TOML form)
//   number  = decimal digits ":"        text = number(length) bytes

void put_number(std::string& out, std::size_t n) {
  out += std::to_string(n);
  out += ':';
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// ---- the child ----

struct TooDeep {};

void encode(std::string& out, const toml::node& node, std::size_t depth) {
  if (depth > kMaxDepth) throw TooDeep{};
  if (const auto* table = node.as_table()) {
    out += 't';
    put_number(out, table->source().begin.line);
    out += table->is_inline() ? '1' : '0';
    put_number(out, table->size());
    for (const auto& [key, value] : *table) {
      put_text(out, key.str());
      encode(out, value, depth + 1);
    }
  } else if (const auto* array = node.as_array()) {
    out += 'a';
    put_number(out, array->size());
    for (const auto& element : *array) encode(out, element, depth + 1);
  } else if (const auto* string = node.as_string()) {
    out += 's';
    put_text(out, string->get());
  } else {
    std::ostringstream text;
    node.visit([&](const auto& value) {
      if constexpr (toml::is_value<std::remove_cv_t<std::remove_reference_t<decltype(value)>>>) {
        text << value;
      }
    });
    out += 'v';
    put_text(out, text.str());
  }
}

std::string problem(std::string_view description, std::size_t line = 0, std::size_t column = 0) {
  std::string out = "p";
  put_number(out, line);
  put_number(out, column);
  put_text(out, description);
  return out;
}

std::string answer(std::string_view text) {
  try {
    toml::table document = toml::parse(text);
    std::string out = "d";
    encode(out, document, 0);
    return out;
  } catch (const toml::parse_error& e) {
    return problem(e.description(), e.source().begin.line, e.source().begin.column);
  } catch (const TooDeep&) {
    return problem(fmt::format("the document nests deeper than {} levels", kMaxDepth));
  } catch (...) {
    return problem(kStopped);
  }
}

// Standard input brings the texts as they come, each as its length in
// decimal, a line feed, then its bytes; each answer goes out framed the same
// way as soon as it is known. The reader ends at the end of its input.
int serve() {
  std::string input;
  std::size_t at = 0;  // where the next text's length begins
  char chunk[65536];
  auto more = [&] {
    input.erase(0, at);
    at = 0;
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      input.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  while (true) {
    std::size_t end;
    while ((end = input.find('\n', at)) == std::string::npos) {
      if (input.size() - at > 19) return 2;
      if (!more()) return input.size() == at ? 0 : 2;
    }
    if (end == at) return 2;
    std::size_t length = 0;
    for (char c : std::string_view(input).substr(at, end - at)) {
      if (c < '0' || c > '9') return 2;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    at = end + 1;
    while (input.size() - at < length) {
      if (!more()) return 2;
    }
    // However the library loops on a text, the reader ends soon after the
    // program that waits for it has given up.
    ::alarm(static_cast<unsigned>(time_limit(length).count()) + 2);
    std::string reply = answer(std::string_view(input).substr(at, length));
    ::alarm(0);
    at += length;
    try {
      platform::write_all(STDOUT_FILENO, std::to_string(reply.size()) + "\n" + reply,
                          "standard output");
    } catch (const platform::FsError&) {
      return 1;
    }
  }
}

// ---- vorn's side ----

// The child's output read answer by answer; anything that is no answer ends
// the reading where it stands.
struct Malformed {};

class Answers {
 public:
  explicit Answers(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  std::shared_ptr<const Read> next() {
    auto read = std::make_shared<Read>();
    const char kind = take();
    if (kind == 'd') {
      read->document = node(0);
      if (read->document->kind != Node::Kind::Table) throw Malformed{};
    } else if (kind == 'p') {
      read->problem.line = number();
      read->problem.column = number();
      read->problem.description = std::string(text());
    } else {
      throw Malformed{};
    }
    return read;
  }

 private:
  char take() {
    if (rest_.empty()) throw Malformed{};
    const char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }

  std::size_t number() {
    std::size_t n = 0;
    for (int digits = 0;; ++digits) {
      const char c = take();
      if (c == ':' && digits > 0) return n;
      if (c < '0' || c > '9' || digits == 18) throw Malformed{};
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
  }

  std::string_view text() {
    const std::size_t length = number();
    if (length > rest_.size()) throw Malformed{};
    std::string_view out = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return out;
  }

  Node node(std::size_t depth) {
    if (depth > kMaxDepth) throw Malformed{};
    Node out;
    switch (take()) {
      case 't': {
        out.kind = Node::Kind::Table;
        out.line = number();
        const char inline_mark = take();
        if (inline_mark != '0' && inline_mark != '1') throw Malformed{};
        out.inline_table = inline_mark == '1';
        // Each member takes some bytes: a count beyond them is no answer.
        for (std::size_t count = number(); count > 0; --count) {
          std::string key(text());
          out.children.push_back(node(depth + 1));
          out.children.back().key = std::move(key);
        }
        break;
      }
      case 'a':
        out.kind = Node::Kind::Array;
        for (std::size_t count = number(); count > 0; --count) {
          out.children.push_back(node(depth + 1));
        }
        break;
      case 's':
        out.kind = Node::Kind::String;
        out.text = std::string(text());
        break;
      case 'v':
        out.kind = Node::Kind::Other;
        out.text = std::string(text());
        break;
      default:
        throw Malformed{};
    }
    return out;
  }

  std::string_view rest_;
};

std::shared_ptr<const Read> failed(std::string description) {
  auto read = std::make_shared<Read>();
  read->problem.description = std::move(description);
  return read;
}

enum class ExchangeOutcome { Answered, Stopped, OutOfTime };

// Sends `request` and takes answers until `wanted` have come, the reader
// ended or answered what is no answer, or the deadline passed. Reading and
// writing go on together, so that neither side waits for the other with a
// full pipe.
ExchangeOutcome exchange(platform::PipedChild& reader, std::string_view request, std::size_t wanted,
                         std::size_t answer_limit, std::chrono::steady_clock::time_point deadline,
                         std::vector<std::shared_ptr<const Read>>& out) {
  using Clock = std::chrono::steady_clock;
  std::string received;
  std::size_t at = 0;  // where the next answer's length begins
  char chunk[65536];
  for (std::size_t got = 0; got < wanted;) {
    // The answers complete so far.
    while (got < wanted) {
      const std::size_t end = received.find('\n', at);
      if (end == std::string::npos) {
        if (received.size() - at > 19) return ExchangeOutcome::Stopped;
        break;
      }
      if (end == at) return ExchangeOutcome::Stopped;
      std::size_t length = 0;
      for (char c : std::string_view(received).substr(at, end - at)) {
        if (c < '0' || c > '9') return ExchangeOutcome::Stopped;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      if (length > answer_limit) return ExchangeOutcome::Stopped;
      if (received.size() - end - 1 < length) break;
      std::shared_ptr<const Read> read;
      try {
        Answers answer(std::string_view(received).substr(end + 1, length));
        read = answer.next();
        if (!answer.empty()) return ExchangeOutcome::Stopped;
      } catch (const Malformed&) {
        return ExchangeOutcome::Stopped;
      }
      out.push_back(std::move(read));
      at = end + 1 + length;
      ++got;
    }
    if (got == wanted) break;
    received.erase(0, at);
    at = 0;
    const auto now = Clock::now();
    if (now >= deadline) return ExchangeOutcome::OutOfTime;
    std::vector<pollfd> fds{{reader.out.get(), POLLIN, 0}};
    if (!request.empty()) fds.push_back({reader.in.get(), POLLOUT, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 &&
        errno != EINTR) {
      return ExchangeOutcome::Stopped;
    }
    if (fds.size() > 1 && fds[1].revents) {
      const ssize_t n = platform::write_without_sigpipe(reader.in.get(), request);
      if (n > 0) {
        request.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The reader is gone; its output tells what it managed.
        request = {};
      }
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(reader.out.get(), chunk, sizeof chunk);
      if (n == 0) return ExchangeOutcome::Stopped;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return ExchangeOutcome::Stopped;
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return ExchangeOutcome::Answered;
}

// The reader child of this process: started by the first read and kept for
// the next ones, replaced after one that stopped, ended with the process.
struct ReaderSlot {
  std::mutex mutex;
  std::optional<platform::PipedChild> reader;
};

ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

platform::PipedChild start_reader() {
  try {
    platform::ProcessOptions options;
    options.argv = {platform::current_executable_path().string(), kReaderFlag,
                    std::to_string(::getpid())};
    options.stderr_mode = platform::OutputMode::Null;
    return platform::spawn_piped(options);
  } catch (const std::exception&) {
    std::throw_with_nested(ReaderError("Could not start the TOML reader"));
  }
}

// The texts read by the reader child: a reader that ends or answers what is
// no answer is blamed on the text it was reading, and a new one goes on
// after that text. One out of time ends the reading.
std::vector<std::shared_ptr<const Read>> read_in_children(
    const std::vector<std::string_view>& texts) {
  ReaderSlot& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  std::vector<std::shared_ptr<const Read>> out;
  while (out.size() < texts.size()) {
    // A reader that ended between two reads is started again.
    if (slot.reader && !slot.reader->child.running()) slot.reader.reset();
    if (!slot.reader) slot.reader = start_reader();
    std::string request;
    for (std::size_t i = out.size(); i < texts.size(); ++i) {
      request += fmt::format("{}\n", texts[i].size());
      request.append(texts[i]);
    }
    const auto limit = time_limit(request.size());
    // An answer is a few times as long as its text at the most.
    const std::size_t answer_limit = (1u << 20) + 16 * request.size();
    const ExchangeOutcome outcome =
        exchange(*slot.reader, request, texts.size() - out.size(), answer_limit,
                 std::chrono::steady_clock::now() + limit, out);
    if (outcome == ExchangeOutcome::Answered) break;
    slot.reader.reset();  // killed and reaped
    if (outcome == ExchangeOutcome::OutOfTime) {
      out.resize(texts.size(),
                 failed(fmt::format("the TOML reader did not finish within {} s", limit.count())));
    } else {
      out.push_back(failed(kStopped));
    }
  }
  return out;
}

struct Kept {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Read>, std::less<>> by_text;
  std::size_t bytes = 0;

  std::shared_ptr<const Read> find(std::string_view text) {
    auto it = by_text.find(text);
    return it == by_text.end() ? nullptr : it->second;
  }

  void keep(std::string_view text, std::shared_ptr<const Read> read) {
    if (bytes + text.size() > kCachedTextBytes) {
      by_text.clear();
      bytes = 0;
    }
    if (text.size() > kCachedTextBytes) return;
    by_text.emplace(std::string(text), std::move(read));
    bytes += text.size();
  }
};

Kept& kept_answers() {
  static Kept instance;
  return instance;
}

}  // namespace

const Node* Node::find(std::string_view name) const {
  if (kind != Kind::Table) return nullptr;
  for (const auto& child : children) {
    if (child.key == name) return &child;
  }
  return nullptr;
}

bool Node::operator==(const Node& other) const {
  return kind == other.kind && key == other.key && text == other.text &&
         children == other.children;
}

std::string Problem::text() const {
  if (line == 0) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::vector<std::shared_ptr<const Read>> read(const std::vector<std::string_view>& texts) {
  std::vector<std::shared_ptr<const Read>> out(texts.size());
  std::vector<std::string_view> missing;
  std::unordered_map<std::string_view, std::size_t> missing_at;
  Kept& kept = kept_answers();
  {
    std::lock_guard lock(kept.mutex);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].empty()) {
        // Nothing to read, and the commonest text: no file yet.
        static const auto empty = std::make_shared<const Read>(Read{Node{}, {}});
        out[i] = empty;
      } else if (auto known = kept.find(texts[i])) {
        out[i] = std::move(known);
      } else if (missing_at.emplace(texts[i], missing.size()).second) {
        missing.push_back(texts[i]);
      }
    }
  }
  if (missing.empty()) return out;
  std::vector<std::shared_ptr<const Read>> fresh = read_in_children(missing);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!out[i]) out[i] = fresh[missing_at.at(texts[i])];
  }
  std::lock_guard lock(kept.mutex);
  for (std::size_t i = 0; i < missing.size(); ++i) kept.keep(missing[i], fresh[i]);
  return out;
}

void end_reader() {
  ReaderSlot& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  slot.reader.reset();  // killed and reaped
}

std::shared_ptr<const Read> read(std::string_view text) {
  return read(std::vector<std::string_view>{text}).front();
}

void run_reader_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kReaderFlag) return;
  // The reader serves only the program that started it and dies with it (at
  // the end of its input, or at once should that program be killed). A
  // reader that stops leaves no core file behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 3 || std::to_string(::getppid()) != argv[2]) std::_Exit(1);
  ::prctl(PR_SET_DUMPABLE, 0);
  std::_Exit(serve());
}

}  // namespace vorn::commands::mcp_install::toml_reader
