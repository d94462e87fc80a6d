/*
 * Maps download states to their stored text and back, and computes progress. The name table is
 * indexed by the enum's value, so its order must match the enum's.
 */
#include "core/download/download_records.hpp"

#include <array>

namespace velquin {

namespace {

constexpr std::array<std::string_view, 7> kStateNames = {
    "waiting_manifest", "waiting_password", "downloading", "paused", "verifying", "completed", "failed"};

}  // namespace

// Direct index with no range check; callers pass enum values.
std::string_view to_string(DownloadState state) { return kStateNames[static_cast<std::size_t>(state)]; }

Result<DownloadState> parse_download_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<DownloadState>(i);
  }
  return fail("unknown download state " + std::string(text));
}

// Example: 1 of 3 chunks gives 33.333336f. With zero chunks the result is 100.
float download_progress_percent(std::uint64_t completed_chunks, std::uint64_t chunk_count) {
  if (chunk_count == 0) return 100.0f;
  return static_cast<float>(completed_chunks) / static_cast<float>(chunk_count) * 100.0f;
}

}  // namespace velquin
