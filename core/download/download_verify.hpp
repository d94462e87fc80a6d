// Verification of a finished download in three steps, so that reading and
// hashing the whole file runs without the runtime lock:
//
//   auto check = rt.begin_verify_download(id);             // lock held
//   // check->move_due: run the move first (download_move.hpp), then begin again
//   auto facts = examine_download_file(*check);             // no lock
//   auto result = rt.finish_verify_download(*check, *facts); // lock held
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "core/download/download_records.hpp"

namespace velquin {

// The task as the first step read it and what its manifest expects.
struct VerifyTicket {
  std::int64_t task_id = 0;
  std::string cid;
  DownloadState status = DownloadState::WaitingPassword;
  std::uint64_t completed_chunks = 0;
  std::uint64_t chunk_count = 0;
  std::filesystem::path temp_file_path;
  std::filesystem::path final_file_path;
  std::uint64_t file_size = 0;  // the manifest's
  std::string file_hash;        // the manifest's; empty: not checked
  // Every chunk is in but the file has not been moved into place: the move
  // comes before the check, so that the only complete copy is never taken
  // for missing.
  bool move_due = false;
};

// What the final file is.
struct DownloadFileFacts {
  bool exists = false;
  std::uint64_t size = 0;
  std::optional<bool> hash_matches;  // nullopt when the manifest has no hash
};

// Reads the final file: presence, size, and its BLAKE3 digest against the
// ticket's file_hash. Errors: "failed to read downloaded file {}",
// "verification cancelled" (a stop requested through `stop`).
// Thread: any; needs no runtime lock. Heavy: reads the whole file.
[[nodiscard]] Result<DownloadFileFacts> examine_download_file(const VerifyTicket& ticket, std::stop_token stop = {});

}  // namespace velquin
