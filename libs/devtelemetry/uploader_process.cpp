#include "devtelemetry/uploader_process.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "devtelemetry/handover.hpp"
#include "devtelemetry/uploader.hpp"
#include "machine_consent/consent.hpp"
#include "machine_id/machine_id.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/folder_watch.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
  std::fputs(("devtelemetry-uploader: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::chrono::milliseconds linger_time() {
  return platform::env_milliseconds("DEVTELEMETRY_LINGER_MS", kLingerTime);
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

namespace {

// The runs' events this uploader takes into the store, under the ids of the
// machine it runs on, as the runs would have recorded them.
struct Ids {
  std::string machine;
  std::string device;
};

std::optional<Ids> machine_ids(const std::optional<fs::path>& base, bool verbose) {
  try {
    Ids ids;
    ids.device = machine_id::get_or_create_device_id(base);
    ids.machine = machine_id::get().value_or(ids.device);
    return ids;
  } catch (const std::exception& e) {
    if (verbose) say(fmt::format("device id error: {}", e.what()));
    return std::nullopt;
  }
}

std::size_t take_waiting_runs(const platform::Folder& folder, EventStore& store,
                              const std::optional<Ids>& ids, bool verbose) {
  if (!ids) return 0;
  try {
    const std::size_t taken = take_runs(folder, store, ids->machine, ids->device);
    if (verbose && taken > 0) say(fmt::format("took {} events of the runs", taken));
    return taken;
  } catch (const std::exception& e) {
    if (verbose) say(fmt::format("take_runs error: {}", e.what()));
    return 0;
  }
}

// Events to send: pending ones, or runs' files to take in (with the ids
// to take them under).
bool work_waiting(const platform::Folder& folder, EventStore& store,
                  const std::optional<Ids>& ids) {
  try {
    return (ids && runs_waiting(folder)) || store.pending_count() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void run_uploader(const fs::path& db_path) {
  const bool verbose = platform::env_text("DEVTELEMETRY_VERBOSE").has_value();
  // The path comes from the command line: only a store file is opened, never
  // some other database a caller points at.
  if (db_path.filename() != "events.db") {
    say(fmt::format("refusing {}: not an events.db store", db_path.string()));
    return;
  }
  std::optional<fs::path> base;
  if (const char* dir = std::getenv("DEVTELEMETRY_DATA_DIR")) base = dir;
  std::optional<EventStore> store;
  std::optional<Ids> ids;
  platform::Folder folder;
  // Watched from the start, so that a run that writes while this uploader
  // sends wakes it as one that writes while it waits.
  std::optional<platform::FolderWatch> watch;
  const auto linger = linger_time();
  for (bool first = true;; first = false) {
    auto lock = acquire_upload_lock(db_path);
    if (!lock) {
      if (verbose && first) say("another uploader is running, exiting");
      return;
    }
    if (first) {
      // The account's consent is asked here rather than by the runs, which
      // wait on no network for their telemetry.
      machine_consent::refresh_remote_consent(base);
      try {
        folder = store_folder(db_path);
        store.emplace(EventStore::open(db_path, StoreWaits{kUploaderBusyWait, nullptr}));
      } catch (const std::exception& e) {
        say(fmt::format("failed to open store: {}", e.what()));
        // Counted as a failed upload: runs then start no uploader that would
        // fail the same way at once, and the spool keeps to its room.
        if (folder.is_open()) note_failed_upload(folder, db_path);
        return;
      }
      try {
        store->purge_old_events(kPurgeAgeDays);
      } catch (const std::exception& e) {
        if (verbose) say(fmt::format("purge_old_events error: {}", e.what()));
      }
      ids = machine_ids(base, verbose);
      try {
        if (auto runs = private_runs_folder(folder, true)) watch.emplace(std::move(*runs));
      } catch (const platform::FsError& e) {
        if (verbose) say(fmt::format("cannot watch the runs' folder: {}", e.what()));
      }
    }
    UploadPass pass;
    bool moved = false;  // this round took in or sent anything
    for (bool woken = false;; woken = true) {
      const std::size_t taken = take_waiting_runs(folder, *store, ids, verbose);
      std::size_t sent = 0;
      pass = upload_pending_events(*store, verbose, &sent);
      moved = moved || taken > 0 || sent > 0;
      if (pass != UploadPass::Emptied) break;
      // What woke it but could be neither taken in nor sent (a run's file
      // being written, events another process holds) waits for the next
      // uploader.
      if (woken && taken == 0 && sent == 0) break;
      // Runs that come meanwhile find the lock taken and start no uploader
      // of their own: a burst of commands costs one uploader.
      bool more = false;
      for (auto until = std::chrono::steady_clock::now() + linger;
           !more && std::chrono::steady_clock::now() < until;) {
        if (watch && watch->watching()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          // A burst of commands is taken in one round, once its runs have
          // written and ended.
          if (watch->wait(left)) std::this_thread::sleep_for(kLingerPoll);
        } else {
          std::this_thread::sleep_for(kLingerPoll);
        }
        more = work_waiting(folder, *store, ids);
      }
      if (!more) break;
    }
    store->checkpoint();
    if (pass == UploadPass::Emptied) clear_failed_uploads(folder, db_path);
    if (pass == UploadPass::UploadFailed) note_failed_upload(folder, db_path);
    if (const auto hook = uploader_release_hook.load()) hook();
    lock->release();
    if (pass != UploadPass::Emptied || !moved) return;
    // A run that handed its events over after the last look, while the lock
    // was held, started no uploader: they are this one's to send, unless
    // another took the lock.
    if (!work_waiting(folder, *store, ids)) return;
  }
}

UploadPass upload_pending_events(EventStore& store, bool verbose, std::size_t* sent) {
  for (;;) {
    std::vector<StoredEvent> batch;
    try {
      batch = store.claim_batch(kClaimBatchSize);
    } catch (const std::exception& e) {
      if (verbose) say(fmt::format("claim_batch error: {}", e.what()));
      return UploadPass::ClaimFailed;
    }
    if (batch.empty()) {
      if (verbose) say("no more events to upload");
      return UploadPass::Emptied;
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
      return UploadPass::UploadFailed;
    }
    if (verbose) say(fmt::format("upload succeeded, deleting {} events", batch.size()));
    if (sent) *sent += batch.size();
    try {
      store.delete_events(ids);
    } catch (const std::exception& e) {
      if (verbose) say(fmt::format("delete_events error: {}", e.what()));
    }
  }
}

}  // namespace vorn::devtelemetry
