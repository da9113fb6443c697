// The program's executable doubles as the detached uploader: started with
// "--devtelemetry-upload <store>", it uploads the store's backlog and exits.
#pragma once

#include <filesystem>

#include "devtelemetry/background.hpp"
#include "devtelemetry/store.hpp"

namespace vorn::devtelemetry {

inline constexpr const char* kUploaderFlag = "--devtelemetry-upload";

// Returns when this process is not an uploader; otherwise uploads and ends
// the process (exit code 0; 1 when no store path was given and the default
// folder is unknown).
void maybe_run_uploader(int argc, char** argv);

// The uploader's body: lock, open, purge, upload everything, unlock.
void run_uploader(const std::filesystem::path& db_path);

// Uploads batches of 128 until the store is empty or an upload fails.
void upload_pending_events(EventStore& store, bool verbose, const UploadLock& lock);

}  // namespace vorn::devtelemetry
