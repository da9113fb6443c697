// The program's executable doubles as the detached uploader: started with
// "--devtelemetry-upload <store>", it uploads the store's backlog and exits.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>

#include "devtelemetry/background.hpp"
#include "devtelemetry/store.hpp"

namespace vorn::devtelemetry {

inline constexpr const char* kUploaderFlag = "--devtelemetry-upload";

// Returns when this process is not an uploader; otherwise uploads and ends
// the process (exit code 0; 1 when no store path was given and the default
// folder is unknown).
void maybe_run_uploader(int argc, char** argv);

// How long an uploader that emptied the store waits for the runs that come
// after it (DEVTELEMETRY_LINGER_MS sets another time): a person's next
// command most often comes within it, and finds the uploader at work rather
// than starting one. It sleeps meanwhile, woken by a run's write into the
// runs' folder, and takes what came kLingerPoll later; where the folder
// cannot be watched it looks every kLingerPoll.
inline constexpr std::chrono::milliseconds kLingerTime{20000};
inline constexpr std::chrono::milliseconds kLingerPoll{50};

// The uploader's body: lock, refresh the remote consent, open, purge; then
// take the runs' files into the store and upload everything, again for the
// runs that come while it lingers; note the outcome for the back-off,
// unlock; and once more when events wait that a run handed over while the
// lock was held.
void run_uploader(const std::filesystem::path& db_path);

// Called, when set, by the uploader just before it lets go of the lock:
// tests hand a run over there, which the uploader's look after the release
// is to find.
inline std::atomic<void (*)()> uploader_release_hook{nullptr};

// How a pass of upload_pending_events ended.
enum class UploadPass { Emptied, UploadFailed, ClaimFailed };

// Uploads batches of 128 until the store is empty or an upload fails;
// `sent`, when given, counts the events it sent.
UploadPass upload_pending_events(EventStore& store, bool verbose, std::size_t* sent = nullptr);

}  // namespace vorn::devtelemetry
