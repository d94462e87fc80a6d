#include "apps/daemon/api/api_state.hpp"

namespace velquin::daemon {

ApiState make_api_state(boost::asio::any_io_executor loop, ApiStateParts parts) {
  ApiState s;
  s.runtime = std::move(parts.runtime);
  s.swarm = std::move(parts.swarm);
  s.role = std::move(parts.role);
  s.listen_addr = std::move(parts.listen_addr);
  s.api_addr = std::move(parts.api_addr);
  s.downloads = std::make_shared<Downloads>(loop, s.runtime, s.swarm);
  s.shares = std::make_shared<Shares>(loop, s.runtime, s.swarm, std::move(parts.share_pool));
  s.shutdown = std::make_shared<ShutdownSlot>();
  s.download_list = std::make_shared<DownloadListReply>();
  s.api_token = std::move(parts.api_token);
  s.stop = std::move(parts.stop);
  return s;
}

}  // namespace velquin::daemon
