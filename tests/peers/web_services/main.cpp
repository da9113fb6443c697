// A loopback stand-in for the web: generic behaviours the HTTP client's tests
// need (echo, statuses, redirects, slow and large replies, byte ranges), and
// a fake of the maker's documentation service and site.
//
// The documentation service answers only an app token of the program's shape
// ("Bearer XXX|<16 digits>|<32 hex>") or "Bearer good-token"; anything else is
// 401. Behaviour by query word:
//   /doc-search/     user_query "status:<n>" answers <n>; "badjson" a body
//                    that is no JSON; "none" {}; anything else two hits
//                    whose URLs lie on the origin given by --site (else
//                    the peer's own); "loud" one whose texts hold control
//                    sequences, "quote" two whose URLs hold shell syntax
//   /api-doc-search  query "none" gives no results; "status:<n>" as above
//   /api-doc-detail  name "XQRInput" gives an entry with two children;
//                    anything else 404
//   /pelinor/llmstxt/<path>  a Markdown page; "missing.md" is 404;
//                    "moved.md" redirects to "target.md" on this origin,
//                    "elsewhere.md" to the same page under "localhost";
//                    "loud.md" holds control sequences
//
// Started with an optional "--log FILE"; binds 127.0.0.1 on a free port,
// prints "PORT <n>" on standard output and serves until standard input
// closes. Every request is appended to the log as one JSON line
// {"method","path","query","headers","body","target"} (header names lower
// case).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::mutex log_mutex;
std::string log_path;
std::string site_origin;  // the peer's own origin unless --site names one
int own_port = 0;

json describe(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
        lower == "local_port") {
      continue;
    }
    headers[lower] = value;
  }
  json query = json::object();
  for (const auto& [name, value] : req.params) query[name] = value;
  return json{{"method", req.method},
              {"path", req.path},
              {"query", query},
              {"headers", headers},
              {"body", req.body}};
}

void record(const httplib::Request& req) {
  if (log_path.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream out(log_path, std::ios::app);
  json entry = describe(req);
  entry["target"] = req.target;  // the request line's target, query as sent
  out << entry.dump() << "\n";
}

// Every handler records its request before it answers, so a test that has
// its answer finds the request in the log.
template <typename H>
httplib::Server::Handler logged(H handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    record(req);
    handler(req, res);
  };
}

std::size_t param_size(const httplib::Request& req, const char* name, std::size_t fallback) {
  return req.has_param(name) ? std::stoull(req.get_param_value(name)) : fallback;
}

void add_routes(httplib::Server& server) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(describe(req).dump(), "application/json");
  };
  server.Get("/echo", logged(echo));
  server.Post("/echo", logged(echo));
  server.Put("/echo", logged(echo));

  server.Get(R"(/status/(\d+))", logged([](const httplib::Request& req, httplib::Response& res) {
               res.status = std::stoi(req.matches[1]);
               res.set_content("status " + std::string(req.matches[1]), "text/plain");
             }));

  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = static_cast<int>(param_size(req, "status", 302));
    res.set_header("Location", req.get_param_value("to"));
    res.set_content("moved", "text/plain");
  };
  server.Get("/redirect", logged(redirect));
  server.Post("/redirect", logged(redirect));

  server.Get(R"(/chain/(\d+))", logged([](const httplib::Request& req, httplib::Response& res) {
               int n = std::stoi(req.matches[1]);
               if (n == 0) {
                 res.set_content("end", "text/plain");
                 return;
               }
               res.status = 302;
               res.set_header("Location", "/chain/" + std::to_string(n - 1));
             }));

  server.Get("/slow", logged([](const httplib::Request& req, httplib::Response& res) {
               std::this_thread::sleep_for(std::chrono::milliseconds(param_size(req, "ms", 1000)));
               res.set_content("slow", "text/plain");
             }));

  server.Get("/bytes", logged([](const httplib::Request& req, httplib::Response& res) {
               std::size_t n = param_size(req, "n", 1024);
               std::string body(n, 'a');
               for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
               res.set_header("Accept-Ranges", "bytes");
               res.set_content(body, "application/octet-stream");
             }));
}

bool authorised(const httplib::Request& req, httplib::Response& res) {
  static const std::regex app_token("Bearer [A-Z]{3}\\|[0-9]{16}\\|[0-9a-f]{32}");
  std::string auth = req.get_header_value("Authorization");
  if (std::regex_match(auth, app_token) || auth == "Bearer good-token") return true;
  res.status = 401;
  res.set_content(R"({"error":"unauthorized"})", "application/json");
  return false;
}

// "status:<n>" answers <n> and ends the request.
bool status_word(const std::string& word, httplib::Response& res) {
  if (word.rfind("status:", 0) != 0) return false;
  res.status = std::stoi(word.substr(7));
  res.set_content("failed", "text/plain");
  return true;
}

void add_docs_routes(httplib::Server& server) {
  server.Get(
      "/doc-search/", logged([](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string q = req.get_param_value("user_query");
        if (status_word(q, res)) return;
        if (q == "badjson") return res.set_content("<html>", "text/html");
        if (q == "none") return res.set_content("{}", "application/json");
        json hits = json::array();
        if (q == "loud") {
          // Texts that would drive a terminal if printed as they are.
          hits.push_back({{"id", "doc-\x1b[2J"},
                          {"title", "Anchors\x1b]0;PWN\x07"},
                          {"snippet", "Keep\x1b[2J it.\nSecond line."},
                          {"url", site_origin + "/pelinor/documentation/a\x1b[2Jb"},
                          {"document_category", "UNITY\x07"}});
          return res.set_content(json{{"results", hits}, {"count", 1}}.dump(), "application/json");
        }
        if (q == "quote") {
          // Addresses that a shell would read as more than a word.
          hits.push_back({{"id", "doc-q"},
                          {"title", "Quoted"},
                          {"url", site_origin + "/pelinor/documentation/a\"$(touch x)`id`'b c"}});
          hits.push_back({{"id", "doc-o"},
                          {"title", "Elsewhere"},
                          {"url", "https://elsewhere.invalid/x;y\\z"}});
          return res.set_content(json{{"results", hits}, {"count", 2}}.dump(), "application/json");
        }
        hits.push_back({{"id", "doc-1"},
                        {"title", "Spatial anchors"},
                        {"snippet", "Anchors keep virtual content in place."},
                        {"url", site_origin + "/pelinor/documentation/unity/spatial-anchors"},
                        {"tags", {"anchors", "unity"}},
                        {"content_type", "guide"},
                        {"document_category", "UNITY"}});
        hits.push_back({{"id", "doc-2"},
                        {"title", ""},
                        {"snippet", ""},
                        {"url", site_origin + "/pelinor/llmstxt/documentation/native/anchors.md"},
                        {"tags", {"chunk:7", "Native anchors"}}});
        res.set_content(json{{"results", hits}, {"count", 57}}.dump(), "application/json");
      }));
  server.Get(
      "/api-doc-search", logged([](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string q = req.get_param_value("query");
        if (status_word(q, res)) return;
        json results = json::array();
        if (q == "loud") {
          results.push_back({{"name", "Grab\x1b]0;PWN\x07"},
                             {"doc_type", "Class"},
                             {"snippet", "Makes\x1b[2J it.\nMore text."},
                             {"score", 1}});
        } else if (q != "none") {
          results.push_back({{"name", "HandGrabInteractable"},
                             {"doc_type", "Class"},
                             {"snippet", "Makes an object grabbable.\nMore text."},
                             {"score", 12.5}});
          results.push_back({{"name", "HandGrabInteractable.OnSelect"}, {"doc_type", "method"}});
        }
        res.set_content(json{{"results", results}}.dump(), "application/json");
      }));
  server.Get("/api-doc-detail", logged([](const httplib::Request& req, httplib::Response& res) {
               if (!authorised(req, res)) return;
               if (req.get_param_value("name") != "XQRInput") {
                 res.status = 404;
                 return res.set_content(R"({"detail":"not found"})", "application/json");
               }
               json children =
                   json::array({json{{"name", "XQRInput.GetDown"}, {"doc_type", "method"}},
                                json{{"name", "XQRInput.Button"}, {"doc_type", "member"}}});
               res.set_content(json{{"name", "XQRInput"},
                                    {"doc_type", "class"},
                                    {"content", "Reads controller input."},
                                    {"children", children}}
                                   .dump(),
                               "application/json");
             }));
  server.Get(R"(/pelinor/llmstxt/(.*))",
             logged([](const httplib::Request& req, httplib::Response& res) {
               std::string path = req.matches[1];
               if (path == "missing.md") {
                 res.status = 404;
                 return res.set_content("no such page", "text/plain");
               }
               if (path == "moved.md") return res.set_redirect("/pelinor/llmstxt/target.md");
               if (path == "loud.md") {
                 // A page that would drive a terminal if printed as it is.
                 return res.set_content(
                     "# Loud\x1b]0;PWN\x07\r\n\n\tIndented\x1b]52;c;cHdu\x07 text.\rOver\n"
                     "\xc2\x9b"
                     "2J end\n",
                     "text/markdown");
               }
               if (path == "elsewhere.md") {
                 return res.set_redirect("http://localhost:" + std::to_string(own_port) +
                                         "/pelinor/llmstxt/target.md");
               }
               res.set_content("# " + path + "\n\nPage text.", "text/markdown");
             }));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--log") log_path = argv[i + 1];
    if (std::string(argv[i]) == "--site") site_origin = argv[i + 1];
  }
  httplib::Server server;
  add_routes(server);
  add_docs_routes(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot bind\n";
    return 1;
  }
  own_port = port;
  if (site_origin.empty()) site_origin = "http://127.0.0.1:" + std::to_string(port);
  std::cout << "PORT " << port << std::endl;
  std::thread watcher([&] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    server.stop();
  });
  server.listen_after_bind();
  watcher.join();
  return 0;
}
