// Test support for the road's operations: a node that records every call
// and hands out ids from its own counters, a manual clock, peers and chunk
// CIDs, and reply channels whose receivers the test holds.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/daemon/node/swarm_events.hpp"
#include "p2p/protocols/kad/test_peers.hpp"

namespace velquin::daemon::testing {

class ScriptedNode final : public SwarmEventNode {
 public:
  struct Request {
    PeerId peer;
    std::string cid;
    std::string password_hash;
  };
  std::map<p2p::BitswapQueryId, std::string> wants;  // query -> chunk CID text, every want sent
  std::vector<p2p::BitswapQueryId> cancelled;
  std::vector<std::string> lookups;                   // cid per get_providers, in order
  std::map<p2p::OutboundRequestId, Request> requests;
  std::vector<std::string> dials;                     // addresses dialed, text
  std::vector<PeerId> peer_dials;
  std::vector<PeerId> disconnected;
  std::vector<p2p::Cid> forgotten;
  std::map<p2p::InboundRequestId, ManifestResponse> responses;
  bool dial_peer_fails = false;

  p2p::BitswapQueryId last_want = 0;
  p2p::KadQueryId last_lookup = 0;
  p2p::OutboundRequestId last_request = 0;

  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) override {
    wants[++last_want] = cid.to_string();
    return last_want;
  }
  void bitswap_cancel(p2p::BitswapQueryId id) override { cancelled.push_back(id); }
  p2p::KadQueryId get_providers(const std::string& cid) override {
    lookups.push_back(cid);
    return ++last_lookup;
  }
  p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                               const std::string& password_hash) override {
    requests[++last_request] = Request{peer, cid, password_hash};
    return last_request;
  }
  void add_peer_address(const PeerId&, const p2p::Multiaddr&) override {}
  Result<void> dial(const p2p::Multiaddr& addr) override {
    dials.push_back(addr.to_string());
    return {};
  }
  Result<void> dial_peer(const PeerId& peer) override {
    peer_dials.push_back(peer);
    if (dial_peer_fails) return fail("no addresses");
    return {};
  }
  void forget_received_block(const p2p::Cid& cid) override { forgotten.push_back(cid); }
  Result<void> disconnect_peer(const PeerId& peer) override {
    disconnected.push_back(peer);
    return {};
  }
  Result<void> send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& response) override {
    responses[channel] = response;
    return {};
  }
};

// Chunk CID texts of `n` distinct blocks.
inline std::vector<std::string> chunk_cids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string block = "chunk " + std::to_string(i);
    out.push_back(p2p::Cid::raw_sha256(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()))
                      .to_string());
  }
  return out;
}

inline std::vector<std::uint64_t> indexes(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

inline p2p::GetProvidersResult found(std::initializer_list<PeerId> peers, const std::string& cid) {
  p2p::FoundProviders f;
  f.key = p2p::KadBytes(cid.begin(), cid.end());
  for (const auto& p : peers) f.providers.push_back(p2p::KadPeer{p, {}, {}});
  return p2p::GetProvidersOk(std::move(f));
}
inline p2p::GetProvidersResult finished(const std::string& cid) {
  return p2p::GetProvidersOk(p2p::FinishedWithNoAdditionalRecord{p2p::KadBytes(cid.begin(), cid.end()), {}});
}

// The road's state, its node, a manual clock (past the start-up grace) and the executor of reply channels.
struct RoadFixture : ::testing::Test {
  boost::asio::io_context io;
  ScriptedNode node;
  RoadState s;
  TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  TimePoint now = t0;

  RoadFixture() { s.startup_grace_until = t0; }

  template <class T>
  std::pair<OneshotSender<T>, OneshotReceiver<T>> reply() {
    return make_oneshot<T>(io.get_executor());
  }
  // What the receiver got; nullopt when nothing was sent (or the sender was
  // dropped unanswered). Consumes the receiver.
  template <class T>
  std::optional<T> take(OneshotReceiver<T> rx) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [](OneshotReceiver<T> r, std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
          *o = co_await r.receive();
        }(std::move(rx), out),
        boost::asio::detached);
    io.poll();
    io.restart();
    return std::move(*out);
  }
  void connect(const PeerId& p) { on_connection_established(node, s, p, now); }
};

}  // namespace velquin::daemon::testing
