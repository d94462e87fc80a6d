// Moving a finished download's temporary file to its final name, in three
// steps so that a copy across file systems (the whole file, flushed to disk)
// runs without the runtime lock:
//
//   auto move = rt.begin_download_move(id);          // lock held: "verifying"
//   auto staged = stage_download_move(*move);         // no lock: the copy, if any
//   auto done = rt.finish_download_move(*move, std::move(*staged));  // lock held: named, "completed"
//
// On one file system nothing is staged and the last step renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "base/file_move.hpp"

namespace velquin {

struct DownloadMoveTicket {
  std::int64_t task_id = 0;
  std::string cid;
  std::filesystem::path temp_file_path;
  std::filesystem::path final_file_path;  // as stored; the move may number it
  bool needs_copy = false;                // the final directory is on another file system
};

// The copy of the temporary file into the final directory when the ticket
// needs one, else nothing. Errors: "failed to move completed file from {} to
// {}" over the system error (ECANCELED once a stop is requested through `stop`).
// Thread: any; needs no runtime lock. Heavy when a copy is needed.
[[nodiscard]] Result<std::optional<StagedCopy>> stage_download_move(const DownloadMoveTicket& ticket,
                                                                    std::stop_token stop = {});

}  // namespace velquin
