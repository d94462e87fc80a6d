// Test support for the transfers' operations: a node that records every call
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

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"
#include "apps/daemon/node/loop/transfer/transfer_events.hpp"
#include "p2p/protocols/kad/test_peers.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon::testing {

class TransferScriptedNode final : public SwarmNode {
 public:
  // What the transfers do not use: no events, nothing provided or listened on.
  const PeerId& local_peer_id() const override { return local_; }
  std::optional<VelquinSwarmEvent> poll_event() override { return std::nullopt; }
  bool events_ended() const override { return false; }
  boost::asio::awaitable<void> wait_event() override { co_return; }
  Result<p2p::KadQueryId> start_providing(const std::string&, TimePoint) override { return ++last_lookup; }
  void add_external_address(const p2p::Multiaddr&) override {}
  Result<void> register_share_bitswap(const std::string&, const std::vector<std::string>&,
                                      const std::filesystem::path&) override {
    return {};
  }
  Result<void> unregister_share_bitswap(const std::string&) override { return {}; }
  Result<p2p::ListenerId> listen_on(const p2p::Multiaddr&) override { return 1; }
  bool remove_listener(p2p::ListenerId) override { return false; }

  struct Request {
    PeerId peer;
    std::string cid;
    std::string password_hash;
  };
  std::map<p2p::BitswapQueryId, std::string> wants;  // query -> chunk CID text, every want sent
  std::vector<p2p::BitswapQueryId> cancelled;
  std::vector<std::string> lookups;  // cid per get_providers, in order
  std::map<p2p::OutboundRequestId, Request> requests;
  std::vector<std::string> dials;  // addresses dialed, text
  std::vector<PeerId> peer_dials;
  std::vector<PeerId> disconnected;
  std::vector<p2p::Cid> forgotten;
  std::map<p2p::InboundRequestId, ManifestResponse> responses;
  bool dial_peer_fails = false;
  bool dial_fails = false;  // dial(address) refuses, as a transport without a route would

  p2p::BitswapQueryId last_want = 0;
  p2p::KadQueryId last_lookup = 0;
  p2p::OutboundRequestId last_request = 0;

  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) override {
    wants[++last_want] = cid.to_string();
    return last_want;
  }
  // The peer each want went to alone (absent: to every connected peer).
  std::map<p2p::BitswapQueryId, PeerId> want_peers;
  p2p::BitswapQueryId bitswap_get_from(const p2p::Cid& cid, const PeerId& peer) override {
    const auto q = bitswap_get(cid);
    want_peers.insert_or_assign(q, peer);
    return q;
  }
  void bitswap_cancel(p2p::BitswapQueryId id) override { cancelled.push_back(id); }
  // Bytes Bitswap has read from each peer, as the test sets them.
  std::map<PeerId, std::uint64_t> received;
  std::uint64_t bitswap_bytes_received_from(const PeerId& peer) const override {
    auto it = received.find(peer);
    return it == received.end() ? 0 : it->second;
  }
  p2p::KadQueryId get_providers(const std::string& cid, TimePoint) override {
    lookups.push_back(cid);
    return ++last_lookup;
  }
  p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                               const std::string& password_hash) override {
    requests[++last_request] = Request{peer, cid, password_hash};
    return last_request;
  }
  void add_peer_address(const PeerId&, const p2p::Multiaddr&, TimePoint) override {}
  Result<void> dial(const p2p::Multiaddr& addr) override {
    dials.push_back(addr.to_string());
    if (dial_fails) return fail("no transport for " + addr.to_string());
    return {};
  }
  Result<void> dial_peer(const PeerId& peer) override {
    peer_dials.push_back(peer);
    if (dial_peer_fails) return fail("no addresses");
    return {};
  }
  // One entry per dial of a peer at given addresses: them in order, space-separated.
  std::vector<std::string> dials_at;
  Result<void> dial_peer_at(const PeerId&, std::vector<p2p::Multiaddr> addrs) override {
    std::string line;
    for (const auto& a : addrs) line += (line.empty() ? "" : " ") + a.to_string();
    dials_at.push_back(line);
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

 private:
  PeerId local_ = p2p::test::random_peer();
};

// Chunk CID texts of `n` distinct blocks.
inline std::vector<std::string> chunk_cids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string block = "chunk " + std::to_string(i);
    out.push_back(
        p2p::Cid::raw_sha256(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size())).to_string());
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

// The transfers' state, its node, a manual clock (past the start-up grace) and the executor of reply channels.
struct TransferFixture : ::testing::Test {
  boost::asio::io_context io;
  TransferScriptedNode node;
  LoopState s;
  TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  TimePoint now = t0;

  TransferFixture() { s.startup_grace_until = t0; }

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
  // Runs the loop's event handling on `e` to its end.
  void event(VelquinSwarmEvent e) {
    if (!home) {
      home = std::make_unique<velquin::testing::TempHome>();
      runtime = std::make_unique<SharedRuntime>(std::move(*home->app), io.get_executor(), io.get_executor());
    }
    bool done = false;
    boost::asio::co_spawn(
        io,
        [](SwarmNode& n, SharedRuntime& r, LoopState& st, VelquinSwarmEvent ev, TimePoint t,
           bool& d) -> boost::asio::awaitable<void> {
          co_await handle_swarm_event(n, r, st, std::move(ev), t);
          d = true;
        }(node, *runtime, s, std::move(e), now, done),
        boost::asio::detached);
    io.poll();
    io.restart();
    ASSERT_TRUE(done) << "the event handling finished";
  }
  void connect(const PeerId& p, std::size_t established = 1) {
    event(p2p::SwarmConnectionEstablished{p, ++last_connection, {}, established});
  }
  void disconnect(const PeerId& p, std::size_t remaining = 0) {
    event(p2p::SwarmConnectionClosed{p, ++last_connection, {}, remaining, {}});
  }
  void identify(const PeerId& p, std::string version, std::vector<std::string> protocols) {
    p2p::IdentifyInfo info;
    info.protocol_version = std::move(version);
    info.protocols = std::move(protocols);
    event(NodeBehaviourEvent{VelquinBehaviourEvent(std::in_place_type<p2p::IdentifyEvent>,
                                                   p2p::IdentifyReceived{++last_connection, p, std::move(info)})});
  }
  void identify_as_node(const PeerId& p) { identify(p, "/velquin/1", {std::string(kManifestProtocol)}); }

  std::unique_ptr<velquin::testing::TempHome> home;
  std::unique_ptr<SharedRuntime> runtime;
  p2p::ConnectionId last_connection = 0;
};

}  // namespace velquin::daemon::testing
