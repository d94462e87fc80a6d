// Download tasks: the whole module in one include.
//
// A download task is one row of `download_tasks` (plus one `download_chunks`
// row per chunk written and one `download_secrets` row holding the unwrapped
// file key). The operations on tasks are the DownloadStore's
// (core/download/download_store.hpp), each heavy one in steps around work
// done without the lock:
//
//   commit_download_from_manifest  → "waiting_password"
//   the password's submission      → "paused" (key stored, final name chosen)
//   the chunk writes × n           → "downloading" … "verifying" → "completed"
//   the verification               → checks the final file against the manifest
//
// The pieces, one concern each:
//   download_records.hpp   DownloadState and the records the runtime returns
//   download_json.hpp      their JSON writers and readers
//   download_manifest.hpp  the checks on a peer's manifest, chunk lengths
//   disk_space.hpp         free space (check_download_disk_space), format_bytes
//   file_names.hpp         safe names for downloaded files and their numbering
//   chunk_write.hpp        the write ticket and the lock-free chunk write
//   password_submission.hpp, download_move.hpp, download_verify.hpp
//                          the heavy operations' tickets and lock-free steps
//   base/file_move.hpp     moves that never replace a file, across file systems
#pragma once

#include "base/file_move.hpp"
#include "core/download/chunk_write.hpp"
#include "core/download/disk_space.hpp"
#include "core/download/download_json.hpp"
#include "core/download/download_manifest.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_records.hpp"
#include "core/download/download_verify.hpp"
#include "core/download/file_names.hpp"
#include "core/download/password_submission.hpp"
