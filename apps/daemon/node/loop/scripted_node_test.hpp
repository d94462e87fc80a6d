// Test support for the swarm loop: a scripted node that records what the
// loop asks of it and hands out queued events, and a manual clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/daemon/node/loop/loop_state.hpp"

namespace velquin::daemon::testing {

// ManualClock is a clock that moves only when a test calls advance or advance_secs. ScriptedNode
// is a node the test fills with events through push; poll_event hands them out in the order they
// were pushed, and wait_event parks the loop on a timer until push or end_events cancels it. Every
// call the loop makes is appended to a public vector, and the tests choose which calls fail
// through the refuse_ and connected sets. Query and listener ids come from plain counters, so a
// test can predict them.
class ManualClock final : public LoopClock {
 public:
  TimePoint now() const override { return now_; }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  void advance_secs(std::int64_t s) { now_ += std::chrono::seconds(s); }

 private:
  // Starts at a fixed instant 1000 hours after the clock's zero, not at the zero itself; only the
  // advance calls move it.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
};

class ScriptedNode final : public SwarmNode {
 public:
  explicit ScriptedNode(boost::asio::any_io_executor ex)
      : local_(p2p::Ed25519Keypair::generate().peer_id()), wake_(std::move(ex), TimePoint::max()) {}

  // ---- script
  void push(VelquinSwarmEvent e) {
    events.push_back(std::move(e));
    // Cancelling the timer wakes a loop parked in wait_event, which then sees the new event.
    wake_.cancel();
  }
  void end_events() {
    ended = true;
    wake_.cancel();
  }

  std::deque<VelquinSwarmEvent> events;
  bool ended = false;
  std::set<PeerId> connected;                                        // disconnect_peer succeeds for these
  std::set<std::string> refuse_providing;                            // start_providing fails for these cids
  std::set<std::string> refuse_listen;                               // listen_on fails for these address texts
  std::map<p2p::ListenerId, std::vector<Multiaddr>> listener_addrs;  // what listen_addrs(id) answers
  // What the loop asked for, in order.
  std::vector<std::string> dials;
  std::vector<PeerId> disconnects;
  std::vector<std::string> listens;
  std::vector<p2p::ListenerId> removed_listeners;
  std::vector<std::string> provided;    // start_providing calls
  std::vector<TimePoint> kad_instants;  // the `now` given to every Kademlia call, in order
  std::vector<std::string> registered, unregistered;
  std::vector<std::string> external;
  p2p::KadQueryId next_query = 100;
  p2p::ListenerId next_listener = 1;

  // ---- SwarmNode
  const PeerId& local_peer_id() const override { return local_; }
  std::optional<VelquinSwarmEvent> poll_event() override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  bool events_ended() const override { return ended && events.empty(); }
  boost::asio::awaitable<void> wait_event() override {
    // The timer is re-armed to the far future and awaited until push or end_events cancels it;
    // as_tuple turns the cancellation into a value instead of an exception, and the while
    // re-checks the queue.
    while (events.empty() && !ended) {
      wake_.expires_at(TimePoint::max());
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  // bitswap_get, get_providers, start_providing and send_manifest_request share next_query;
  // because it is pre-incremented, the first id handed out is 101.
  p2p::BitswapQueryId bitswap_get(const p2p::Cid&) override { return ++next_query; }
  void bitswap_cancel(p2p::BitswapQueryId) override {}
  p2p::KadQueryId get_providers(const std::string&, TimePoint now) override {
    kad_instants.push_back(now);
    return ++next_query;
  }
  Result<p2p::KadQueryId> start_providing(const std::string& cid, TimePoint now) override {
    kad_instants.push_back(now);
    provided.push_back(cid);
    // The call and its `now` are recorded even when the cid is refused.
    if (refuse_providing.contains(cid)) return fail("the store cannot contain any more provider records");
    return ++next_query;
  }
  Result<void> disconnect_peer(const PeerId& peer) override {
    disconnects.push_back(peer);
    // Succeeds once for each peer in `connected`: the erase makes a second disconnect of the same
    // peer fail, though both calls are recorded.
    if (!connected.erase(peer)) return fail("failed to disconnect peer " + peer.to_base58());
    return {};
  }
  void add_peer_address(const PeerId&, const Multiaddr&, TimePoint now) override { kad_instants.push_back(now); }
  void add_external_address(const Multiaddr& addr) override { external.push_back(addr.to_string()); }
  p2p::OutboundRequestId send_manifest_request(const PeerId&, const std::string&, const std::string&) override {
    return ++next_query;
  }
  Result<void> send_manifest_response(p2p::InboundRequestId, const ManifestResponse&) override { return {}; }
  Result<void> register_share_bitswap(const std::string& cid, const std::vector<std::string>&,
                                      const std::filesystem::path&) override {
    registered.push_back(cid);
    return {};
  }
  Result<void> unregister_share_bitswap(const std::string& cid) override {
    unregistered.push_back(cid);
    return {};
  }
  Result<void> dial(const Multiaddr& addr) override {
    dials.push_back(addr.to_string());
    // Every dial is recorded and then fails, so the loop always takes its dropped-outcome path;
    // the addresses it tried stay visible in `dials`.
    return fail("no transport for " + addr.to_string());
  }
  // Succeeds without recording anything.
  Result<void> dial_peer(const PeerId&) override { return {}; }
  Result<p2p::ListenerId> listen_on(const Multiaddr& addr) override {
    listens.push_back(addr.to_string());
    if (refuse_listen.contains(addr.to_string())) return fail("no transport can listen on " + addr.to_string());
    // Ids start at 1 and increase; a refused listen is recorded but uses up no id.
    return next_listener++;
  }
  bool remove_listener(p2p::ListenerId id) override {
    removed_listeners.push_back(id);
    // Always reports the listener as removed, and records its id.
    return true;
  }
  std::vector<Multiaddr> listen_addrs(p2p::ListenerId id) const override {
    auto it = listener_addrs.find(id);
    // An unknown listener has no addresses, so a relayed listen address on it finds no public
    // sibling and its listener is removed.
    return it == listener_addrs.end() ? std::vector<Multiaddr>{} : it->second;
  }

 private:
  PeerId local_;
  boost::asio::steady_timer wake_;
};

}  // namespace velquin::daemon::testing
