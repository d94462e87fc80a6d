#include "apps/daemon/node/loop/swarm_node.hpp"

namespace velquin::daemon {

std::optional<VelquinSwarmEvent> NetworkSwarmNode::poll_event() {
  if (held_) return std::exchange(held_, std::nullopt);
  if (ended_) return std::nullopt;
  return node_.swarm().poll_event();
}

// The event is kept in `held_`, not handed back, so that a wait cancelled
// just after the swarm gave it up (an awaitable operator's losing branch)
// loses nothing.
boost::asio::awaitable<void> NetworkSwarmNode::wait_event() {
  if (held_ || ended_) co_return;
  auto e = co_await node_.swarm().next_event();
  if (e) held_ = std::move(e);
  else ended_ = true;
}

}  // namespace velquin::daemon
