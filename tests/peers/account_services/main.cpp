// A loopback fake of the maker's account and platform services, one origin
// for all of them (the tests point every VORN_ENDPOINT_* here):
//
//   POST /graphql                    account Graph API, "Bearer <token>":
//        form doc+variables          the profile-token mutation; by account
//                                    token: NOPROFILE an empty list, GQLERR
//                                    errors next to data, DATANULL data null,
//                                    EXPIRED 401 "token expired", CTLPROFILE
//                                    a token holding a title sequence; any
//                                    other token gets PROF-<token>
//        form client_doc_id          VornViewerProfile: PROF-* and ACC*
//                                    tokens are Ada's account, NOUSER has no
//                                    viewer, FORBIDDEN 403, anything else 401
//        form doc, the headset       session for the headset app: by account
//        session mutation            token: SESSION500 a 500 with a body,
//                                    SESSIONEMPTY an empty access token,
//                                    SESSIONMISSING none, SESSIONERRORS two
//                                    errors next to a token; any other token
//                                    gets HS-<token>
//        form q                      the device secret, "Bearer PROF-*": 32
//                                    bytes of 0x5A in hex (the simulated
//                                    headset's), PROF-NOSECRET null, else 401
//        any form, "Bearer PAGE502"  a 502 with a proxy's page of 40 lines
//                                    "<p>line N</p>"
//   POST /vexa_plim_v2_search_sync   platform API, "OAuth <token>": the
//                                    default client token's shape or PROF-*,
//                                    else 401 with an error body; by query:
//                                    "empty" no models, "status:<n>" that
//                                    status, "subcode:<n>" an unsuccessful
//                                    reply, anything else two models
//   POST /webview_tokens_query       sign-in page tokens for the port
//                                    (--together N: each answer waits until
//                                    N of these requests came, at most 10 s)
//   GET  /                           the sign-in page: redirects to the
//                                    redirect_uri with hashed_token and
//                                    encrypted_blob (--deny: error=access_denied)
//   POST /webview_blobs_decrypt      the account token (--account-token, ACC1)
//   POST /accounts_logout            "OAuth ACC*": 200, else 401
//
// Started with "--log FILE"; binds 127.0.0.1 on a free port, prints
// "PORT <n>" and serves until standard input closes. Every request is
// appended to the log as one JSON line {"method","path","query","headers",
// "body"} (header names lower case).
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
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
std::string account_token = "ACC1";
bool deny = false;

// Sign-ins whose page tokens are answered together: each waits for the others.
int together = 0;
int tokens_asked = 0;
std::mutex tokens_mutex;
std::condition_variable tokens_changed;

void wait_for_the_others() {
  if (together <= 0) return;
  std::unique_lock lock(tokens_mutex);
  ++tokens_asked;
  tokens_changed.notify_all();
  tokens_changed.wait_for(lock, std::chrono::seconds(10), [] { return tokens_asked >= together; });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void record(const httplib::Request& req) {
  if (log_path.empty()) return;
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    auto n = lower(name);
    if (n.rfind("remote_", 0) == 0 || n.rfind("local_", 0) == 0) continue;
    headers[n] = value;
  }
  json query = json::object();
  for (const auto& [name, value] : req.params) query[name] = value;
  std::lock_guard lock(log_mutex);
  std::ofstream out(log_path, std::ios::app);
  out << json{{"method", req.method}, {"path", req.path}, {"query", query},
              {"headers", headers},   {"body", req.body}}
             .dump()
      << "\n";
}

// The credential after the scheme word, or "" when the header is missing or
// uses another scheme.
std::string credential(const httplib::Request& req, const std::string& scheme) {
  auto value = req.get_header_value("Authorization");
  if (value.rfind(scheme + " ", 0) != 0) return "";
  return value.substr(scheme.size() + 1);
}

httplib::Params form(const httplib::Request& req) {
  httplib::Params params;
  httplib::detail::parse_query_text(req.body, params);
  return params;
}

std::string field(const httplib::Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool app_token_shape(const std::string& t) {
  return std::regex_match(t, std::regex(R"([A-Z]{3}\|\d{16}\|[0-9a-f]{32})"));
}

void headset_session(const std::string& token, httplib::Response& res) {
  auto payload = [](json value) {
    return json{{"data", {{"qmv_accounts_get_session_for_app", std::move(value)}}}};
  };
  if (token == "SESSION500") {
    res.status = 500;
    res.set_content("session service down", "text/plain");
  } else if (token == "SESSIONEMPTY") {
    send_json(res, payload({{"access_token", ""}}));
  } else if (token == "SESSIONMISSING") {
    send_json(res, payload(json::object()));
  } else if (token == "SESSIONERRORS") {
    json reply = payload({{"access_token", "HS-unused"}});
    reply["errors"] = {{{"message", "a"}}, {{"message", "b"}}};
    send_json(res, reply);
  } else {
    send_json(res, payload({{"access_token", "HS-" + token}}));
  }
}

void device_secret(const std::string& token, httplib::Response& res) {
  if (token.rfind("PROF-", 0) != 0) {
    res.status = 401;
    res.set_content("unknown token", "text/plain");
  } else if (token == "PROF-NOSECRET") {
    send_json(res, {{"data", {{"viewer", {{"user", {{"device_secret", nullptr}}}}}}}});
  } else {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "5a";
    send_json(res, {{"data", {{"viewer", {{"user", {{"device_secret", hex}}}}}}}});
  }
}

void graphql(const httplib::Request& req, httplib::Response& res) {
  auto token = credential(req, "Bearer");
  auto params = form(req);
  if (token == "PAGE502") {
    std::string page;
    for (int i = 1; i <= 40; ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
    res.status = 502;
    res.set_content(page, "text/html");
    return;
  }
  if (params.count("q")) {
    device_secret(token, res);
    return;
  }
  if (field(params, "doc").find("qmv_accounts_get_session_for_app") != std::string::npos) {
    headset_session(token, res);
    return;
  }
  if (params.count("doc")) {
    if (token == "EXPIRED") {
      res.status = 401;
      res.set_content("token expired", "text/plain");
    } else if (token == "NOPROFILE") {
      send_json(res, {{"data", {{"qmv_create_profile_token", {{"profile_tokens", json::array()}}}}}});
    } else if (token == "GQLERR") {
      send_json(res, {{"errors", {{{"message", "profile service down"}}, {{"message", "second"}}}},
                      {"data",
                       {{"qmv_create_profile_token",
                         {{"profile_tokens",
                           {{{"profile_id", "9"}, {"access_token", "PROF-unused"}}}}}}}}});
    } else if (token == "DATANULL") {
      send_json(res, {{"data", nullptr}, {"errors", json::array()}});
    } else if (token == "CTLPROFILE") {
      send_json(res, {{"data",
                       {{"qmv_create_profile_token",
                         {{"profile_tokens",
                           {{{"profile_id", "9"}, {"access_token", "PROF-\x1b]0;PWN\x07"}}}}}}}}});
    } else {
      send_json(res, {{"data",
                       {{"qmv_create_profile_token",
                         {{"profile_tokens", {{{"profile_id", "P-" + token},
                                               {"access_token", "PROF-" + token}},
                                              {{"profile_id", "P2"}, {"access_token", "second"}}}}}}}}});
    }
    return;
  }
  if (params.count("client_doc_id")) {
    if (token == "NOUSER") {
      send_json(res, {{"data", {{"viewer", nullptr}}}});
    } else if (token == "FORBIDDEN") {
      res.status = 403;
      res.set_content("token not allowed", "text/plain");
    } else if (token == "ACCLOUD") {
      send_json(res, {{"data",
                       {{"viewer",
                         {{"user",
                           {{"account",
                             {{"id", "10\x1b[2J01"},
                              {"full_name", "Ada\x1b]0;PWN\x07"},
                              {"account_email", {{"email_address", "ada\xC2\x9B@example.invalid"}}}}}}}}}}}});
    } else if (token.rfind("PROF-", 0) == 0 || token.rfind("ACC", 0) == 0) {
      send_json(res, {{"data",
                       {{"viewer",
                         {{"user",
                           {{"account",
                             {{"id", "1001"},
                              {"full_name", "Ada Lovelace"},
                              {"account_email", {{"email_address", "ada@example.invalid"}}}}}}}}}}}});
    } else {
      res.status = 401;
      res.set_content("unknown token", "text/plain");
    }
    return;
  }
  res.status = 400;
}

json model(const std::string& id, const std::string& name, bool fbx) {
  json mesh = {{"glb", "https://assets.invalid/" + id + ".glb"}};
  if (fbx) mesh["fbx"] = "https://assets.invalid/" + id + ".fbx";
  return {{"asset",
           {{"asset_id", id},
            {"asset_short_name", name},
            {"preview_urls", {{"image", "https://assets.invalid/" + id + ".png"}}},
            {"asset_parts", {{{"mesh_urls", mesh}}}}}}};
}

void search(const httplib::Request& req, httplib::Response& res) {
  auto token = credential(req, "OAuth");
  bool default_token = std::regex_match(token, std::regex(R"([A-Z]{2}\|\d{15}\|)"));
  if (!default_token && token.rfind("PROF-", 0) != 0) {
    send_json(res, {{"error", {{"message", "Invalid OAuth access token."}, {"code", 190}}}}, 401);
    return;
  }
  json body = json::parse(req.body, nullptr, false);
  std::string text = body.is_object() ? body.value("search_text", "") : "";
  if (text == "empty") {
    send_json(res, {{"success", true}, {"assets", json::array()}});
  } else if (text == "loud") {
    // Texts that would drive a terminal if printed as they are.
    send_json(res, {{"success", true},
                    {"assets", {model("m\x1b[2J", "Car\x1b]0;PWN\x07", true)}}});
  } else if (text.rfind("status:", 0) == 0) {
    res.status = std::stoi(text.substr(7));
    res.set_content("<html>busy</html>", "text/html");
  } else if (text.rfind("subcode:", 0) == 0) {
    send_json(res, {{"success", false},
                    {"error", {{"message", "refused"}, {"error_subcode", std::stoul(text.substr(8))}}}});
  } else {
    send_json(res, {{"success", true},
                    {"assets", {model("m-1", text + " one", true), model("m-2", text + " two", false)}}});
  }
}

// Logged before the reply goes out, so that a test that has its answer
// finds the request in the log.
httplib::Server::Handler logged(httplib::Server::Handler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    record(req);
    handler(req, res);
  };
}

void add_routes(httplib::Server& server) {
  server.Post("/graphql", logged(graphql));
  server.Post("/vexa_plim_v2_search_sync", logged(search));
  server.Post("/webview_tokens_query", logged([](const httplib::Request& req, httplib::Response& res) {
    auto p = form(req);
    if (!app_token_shape(field(p, "access_token")) || field(p, "port").empty()) {
      send_json(res, {{"error", "bad request"}}, 400);
      return;
    }
    wait_for_the_others();
    send_json(res, {{"native_sso_etoken", "ET+" + field(p, "port") + "/x"},
                    {"native_sso_token", "NT-" + field(p, "port")}});
  }));
  server.Get("/", logged([](const httplib::Request& req, httplib::Response& res) {
    auto redirect = req.get_param_value("redirect_uri");
    if (redirect.empty() || req.get_param_value("native_sso_etoken").empty()) {
      res.status = 400;
      return;
    }
    std::string query = deny ? "error=access_denied&error_description=User%20declined"
                             : "hashed_token=h%2Bash&encrypted_blob=" +
                                   httplib::detail::encode_query_param(
                                       "BLOB:" + req.get_param_value("native_sso_etoken"));
    res.set_redirect(redirect + "?" + query);
  }));
  server.Post("/webview_blobs_decrypt", logged([](const httplib::Request& req, httplib::Response& res) {
    auto p = form(req);
    if (!app_token_shape(field(p, "access_token")) || field(p, "blob").rfind("BLOB:", 0) != 0 ||
        field(p, "request_token").rfind("NT-", 0) != 0) {
      send_json(res, {{"error", "bad blob"}}, 400);
      return;
    }
    send_json(res, {{"access_token", account_token}, {"qdx_account_id", 1001}});
  }));
  server.Post("/accounts_logout", logged([](const httplib::Request& req, httplib::Response& res) {
    if (credential(req, "OAuth").rfind("ACC", 0) == 0) {
      send_json(res, {{"success", true}});
    } else {
      res.status = 401;
      res.set_content("session unknown", "text/plain");
    }
  }));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--account-token" && i + 1 < argc) {
      account_token = argv[++i];
    } else if (a == "--deny") {
      deny = true;
    } else if (a == "--together" && i + 1 < argc) {
      together = std::stoi(argv[++i]);
    }
  }
  httplib::Server server;
  add_routes(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::cout << "PORT " << port << std::endl;
  std::thread serve([&] { server.listen_after_bind(); });
  // Ends when the test closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  serve.join();
  return 0;
}
