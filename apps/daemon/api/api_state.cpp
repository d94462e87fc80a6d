/*
 * Moves every handle and string from the parts into a new ApiState, adding the shutdown slot and
 * download-list cache that no caller supplies.
 */
#include "apps/daemon/api/api_state.hpp"

namespace velquin::daemon {

ApiState make_api_state(ApiStateParts parts) {
  ApiState s;
  s.runtime = std::move(parts.runtime);
  s.swarm = std::move(parts.swarm);
  s.role = std::move(parts.role);
  s.listen_addr = std::move(parts.listen_addr);
  s.api_addr = std::move(parts.api_addr);
  s.downloads = std::move(parts.downloads);
  s.shares = std::move(parts.shares);
  // Fresh per call: copies of one state share these, while separately built states never do.
  s.shutdown = std::make_shared<ShutdownSlot>();
  s.download_list = std::make_shared<DownloadListReply>();
  s.api_token = std::move(parts.api_token);
  s.stop = std::move(parts.stop);
  return s;
}

}  // namespace velquin::daemon
