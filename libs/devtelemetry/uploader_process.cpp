#include "devtelemetry/uploader_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "devtelemetry/uploader.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
  std::fputs(("devtelemetry-uploader: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void maybe_run_uploader(int argc, char** argv) {
  if (argc >= 2 && argv[1] && std::string_view(argv[1]) == kUploaderFlag) {
    fs::path db_path;
    if (argc >= 3 && argv[2]) {
      db_path = argv[2];
    } else if (auto dir = default_store_dir()) {
      db_path = *dir / "events.db";
    } else {
      std::fputs("devtelemetry: could not determine telemetry directory\n", stderr);
      std::exit(1);
    }
    run_uploader(db_path);
    std::exit(0);
  }
  if (std::getenv("DEVTELEMETRY_SPAWN_DETECT")) {
    log::warn("devtelemetry",
              "devtelemetry: detached uploader spawn re-entered without --devtelemetry-upload "
              "flag; a wrapper between the parent and this process likely dropped argv. Events "
              "are stranded in SQLite. Consider UploaderStrategy::External. exe={}",
              platform::current_executable().value_or("<unknown>").string());
  }
}

void run_uploader(const fs::path& db_path) {
  const bool verbose = platform::env_text("DEVTELEMETRY_VERBOSE").has_value();
  // The path comes from the command line: only a store file is opened, never
  // some other database a caller points at.
  if (db_path.filename() != "events.db") {
    say(fmt::format("refusing {}: not an events.db store", db_path.string()));
    return;
  }
  auto lock = acquire_upload_lock(db_path);
  if (!lock) {
    if (verbose) say("another uploader is running, exiting");
    return;
  }
  std::optional<EventStore> store;
  try {
    store.emplace(EventStore::open(db_path, StoreWaits{kUploaderBusyWait, nullptr}));
  } catch (const std::exception& e) {
    say(fmt::format("failed to open store: {}", e.what()));
    return;
  }
  try {
    store->purge_old_events(kPurgeAgeDays);
  } catch (const std::exception& e) {
    if (verbose) say(fmt::format("purge_old_events error: {}", e.what()));
  }
  upload_pending_events(*store, verbose, *lock);
  store.reset();
  lock->release();
}

void upload_pending_events(EventStore& store, bool verbose, const UploadLock& lock) {
  for (;;) {
    std::vector<StoredEvent> batch;
    try {
      batch = store.claim_batch(kClaimBatchSize);
    } catch (const std::exception& e) {
      if (verbose) say(fmt::format("claim_batch error: {}", e.what()));
      return;
    }
    if (batch.empty()) {
      if (verbose) say("no more events to upload");
      return;
    }
    std::vector<std::int64_t> ids;
    for (const auto& row : batch) ids.push_back(row.id);
    if (verbose) say(fmt::format("uploading batch of {} events", batch.size()));

    std::string machine = "unknown";
    std::string device = "unknown";
    try {
      if (auto info = store.session_info(batch.front().session_id)) {
        machine = info->machine_id;
        device = info->device_id;
      }
    } catch (const std::exception&) {
      // Uploaded as "unknown" below.
    }
    try {
      upload_batch(batch, machine, device);
    } catch (const std::exception& e) {
      if (verbose) say(fmt::format("upload failed: {}", e.what()));
      try {
        store.release_events(ids);
      } catch (const std::exception& e2) {
        if (verbose) say(fmt::format("release_events error: {}", e2.what()));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return;
    }
    if (verbose) say(fmt::format("upload succeeded, deleting {} events", batch.size()));
    try {
      store.delete_events(ids);
    } catch (const std::exception& e) {
      if (verbose) say(fmt::format("delete_events error: {}", e.what()));
    }
    lock.refresh();
  }
}

}  // namespace vorn::devtelemetry
