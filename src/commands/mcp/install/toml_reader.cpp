#include "commands/mcp/install/toml_reader.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/executable.hpp"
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

// The child's answers, one per text, each complete before it is written:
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Standard input holds the texts, each as its length in decimal, a line
// feed, then its bytes; each answer goes out as soon as it is known.
int serve() {
  std::string input;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || end == 0 || end > 19) return 2;
    std::size_t length = 0;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return 2;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    rest.remove_prefix(end + 1);
    if (length > rest.size()) return 2;
    if (!write_all(STDOUT_FILENO, answer(rest.substr(0, length)))) return 1;
    rest.remove_prefix(length);
  }
  return 0;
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

// The texts read by as many children as it takes: a child that ends or
// answers what is no answer is blamed on the text it was reading, and the
// next child goes on after that text. A child out of time ends the reading.
std::vector<std::shared_ptr<const Read>> read_in_children(
    const std::vector<std::string_view>& texts) {
  std::filesystem::path program;
  try {
    program = platform::current_executable_path();
  } catch (const std::exception&) {
    std::throw_with_nested(ReaderError("Could not start the TOML reader"));
  }
  std::vector<std::shared_ptr<const Read>> out;
  while (out.size() < texts.size()) {
    platform::ProcessOptions options;
    options.stdin_mode = platform::StdinMode::Data;
    for (std::size_t i = out.size(); i < texts.size(); ++i) {
      options.stdin_data += fmt::format("{}\n", texts[i].size());
      options.stdin_data.append(texts[i]);
    }
    const auto limit = time_limit(options.stdin_data.size());
    options.argv = {program.string(), kReaderFlag, std::to_string(::getpid()),
                    std::to_string(limit.count())};
    options.stderr_mode = platform::OutputMode::Null;
    options.timeout = limit;
    // An answer is a few times as long as its text at the most.
    options.capture_limit = (1u << 20) + 16 * options.stdin_data.size();
    platform::ProcessResult result;
    try {
      result = platform::run_process(options);
    } catch (const std::exception&) {
      std::throw_with_nested(ReaderError("Could not run the TOML reader"));
    }
    Answers answers(result.out);
    try {
      while (out.size() < texts.size() && !answers.empty()) out.push_back(answers.next());
    } catch (const Malformed&) {
    }
    if (result.timed_out) {
      auto late = failed(
          fmt::format("the TOML reader did not finish within {} s", limit.count()));
      out.resize(texts.size(), late);
    } else if (out.size() < texts.size()) {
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

std::shared_ptr<const Read> read(std::string_view text) {
  return read(std::vector<std::string_view>{text}).front();
}

void run_reader_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kReaderFlag) return;
  // The reader dies with the program that started it, and by itself after
  // the time limit that program gives it, should that program be gone. A
  // reader that stops leaves no core file behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 3 || std::to_string(::getppid()) != argv[2]) std::_Exit(1);
  ::prctl(PR_SET_DUMPABLE, 0);
  ::alarm(argc >= 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) + 2 : 7);
  std::_Exit(serve());
}

}  // namespace vorn::commands::mcp_install::toml_reader
