// A real telemetry run of the program's front for one test: a private data
// folder, uploads left to the test (no detached uploader, no flush thread),
// services on loopback; and the events it recorded, read back from the store
// once the run has handed them over.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtelemetry/handover.hpp"
#include "devtelemetry/store.hpp"
#include "machine_id/machine_id.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"
#include "unit/telemetry/telemetry_support.hpp"

namespace vorn::test {

struct StoredRow {
  std::string name;        // the store's event_name column
  nlohmann::json extras;   // the properties
  bool claimed = false;
};

// A command-line run hands its events over at its end in a file beside the
// store: these are taken into the store as the uploader takes them.
inline void take_waiting_runs(const std::filesystem::path& db) {
  const auto folder = db.parent_path();
  if (!std::filesystem::exists(folder / devtelemetry::kRunsFolder)) return;
  const std::optional<std::filesystem::path> base = folder.parent_path();
  const std::string device = machine_id::get_or_create_device_id(base);
  auto store = devtelemetry::EventStore::open(db);
  devtelemetry::take_runs(devtelemetry::store_folder(db), store, device, device);
}

// The store's events, the runs' waiting beside it taken in first.
inline std::vector<StoredRow> stored_rows(const std::filesystem::path& db) {
  take_waiting_runs(db);
  std::vector<StoredRow> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "SELECT event_name, extra_json, claimed_at IS NOT NULL FROM events ORDER BY id",
                     -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    StoredRow r;
    r.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    r.extras = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    r.claimed = sqlite3_column_int(s, 2) != 0;
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

class FrontSession {
 public:
  // `upload_url`: the logging endpoint (one that refuses by default); no
  // uploader is started.
  explicit FrontSession(const std::string& upload_url = refused_url("/logging_client_events"))
      : env_{{"DEVTELEMETRY_DATA_DIR", base_.path().string()},
             {"DEVTELEMETRY_NO_UPLOAD", "1"},
             {"VORN_CONSENT_URL", refused_url("")},
             {"VORN_TELEMETRY_URL", upload_url}} {
    telemetry::init(telemetry::Run::CommandLine);
  }
  FrontSession(const FrontSession&) = delete;
  FrontSession& operator=(const FrontSession&) = delete;
  ~FrontSession() { telemetry::close(); }

  const std::filesystem::path& base() const { return base_.path(); }
  std::filesystem::path db() const { return base_.path() / "telemetry" / "events.db"; }
  // Ends the run (which hands its events over), reads what the runs so far
  // recorded, and starts another run.
  std::vector<StoredRow> rows() const {
    telemetry::close();
    auto rows = stored_rows(db());
    telemetry::init(telemetry::Run::CommandLine);
    return rows;
  }
  // What is stored, the run going on.
  std::vector<StoredRow> stored() const { return stored_rows(db()); }

 private:
  TempDir base_;
  ScopedEnv env_;
};

}  // namespace vorn::test
