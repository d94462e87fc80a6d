// Tests' view of a Downloads' insides: the cid map (to hold its lock or see
// it empty), the pauses held in memory, and the start's identifier rules.
// Test code only.
#pragma once

#include <string>
#include <string_view>

#include "apps/daemon/node/owners/downloads.hpp"

namespace velquin::daemon {

struct DownloadsTestPeer {
  static DownloadCids& cids(Downloads& d) { return *d.shared_.cids; }
  static UnrecordedPauses& unrecorded(Downloads& d) { return *d.shared_.unrecorded; }
  static std::string start_cid(std::string_view text) { return Downloads::start_cid(text); }
};

}  // namespace velquin::daemon
