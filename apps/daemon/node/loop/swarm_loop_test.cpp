// The swarm loop against a scripted node and a manual clock: the commands'
// replies and texts, the snapshot, the timers, fairness under a flood of
// events, connection trimming and relay reservations.
#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "apps/daemon/node/loop/swarm_loop_test_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "apps/daemon/node/loop/scripted_node_test.hpp"
#include "apps/daemon/node/owners/shares.hpp"
#include "apps/daemon/node/loop/loop_steps.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ScriptedNode;

PeerId new_peer() { return p2p::Ed25519Keypair::generate().peer_id(); }
Multiaddr ma(const std::string& text) { return *Multiaddr::parse(text); }

VelquinSwarmEvent established(const PeerId& p) { return p2p::SwarmConnectionEstablished{p, 1, {}, 1}; }
VelquinSwarmEvent closed(const PeerId& p) { return p2p::SwarmConnectionClosed{p, 1, {}, 0, {}}; }
VelquinSwarmEvent behaviour(VelquinBehaviourEvent e) { return NodeBehaviourEvent{std::move(e)}; }
VelquinSwarmEvent provided_event(p2p::KadQueryId id, p2p::StartProvidingResult r) {
  p2p::KadOutboundQueryProgressed q{id, std::move(r), {1, true}};
  return behaviour(VelquinBehaviourEvent(std::in_place_type<p2p::KademliaEvent>, std::move(q)));
}
VelquinSwarmEvent identify_event(const PeerId& p, p2p::IdentifyInfo info) {
  p2p::IdentifyReceived r{1, p, std::move(info)};
  return behaviour(VelquinBehaviourEvent(std::in_place_type<p2p::IdentifyEvent>, std::move(r)));
}

template <class T>
asio::awaitable<void> store(std::shared_ptr<std::optional<Result<T>>> out, asio::awaitable<Result<T>> op) {
  *out = co_await std::move(op);
}

// A loop over a scripted node and a manual clock, driven one step at a time.
struct LoopFixture {
  asio::io_context io;
  asio::thread_pool pool{1};
  velquin::testing::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<SwarmController> controller;
  std::optional<DaemonSwarm> swarm;
  ScriptedNode* node = nullptr;
  std::shared_ptr<SharedRuntime> shared;
  SharedRuntime& runtime() { return *shared; }

  explicit LoopFixture(SwarmLoopSettings settings = {}) {
    shared = std::make_shared<SharedRuntime>(std::move(*home.app), io.get_executor(), pool.get_executor());
    auto [tx, rx] = make_swarm_command_channel(io.get_executor());
    controller.emplace(std::move(tx));
    auto n = std::make_unique<ScriptedNode>(io.get_executor());
    node = n.get();
    swarm.emplace(std::move(n), shared, std::move(rx), std::move(settings), clock);
    DaemonSwarmTestPeer::seed_random(*swarm, 7);
    swarm->start();
  }
  LoopState& state() { return DaemonSwarmTestPeer::state(*swarm); }

  // Starts `op` (a controller call) and lets it queue its command.
  template <class T>
  std::shared_ptr<std::optional<Result<T>>> call(asio::awaitable<Result<T>> op) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    asio::co_spawn(io, store(out, std::move(op)), asio::detached);
    poll();
    return out;
  }
  void poll() {
    io.restart();
    io.poll();
  }
  std::optional<LoopSource> step() {
    std::optional<std::optional<LoopSource>> served;
    asio::co_spawn(io, swarm->step(), [&](std::exception_ptr e, std::optional<LoopSource> s) {
      if (e) std::rethrow_exception(e);
      served = s;
    });
    poll();
    EXPECT_TRUE(served.has_value()) << "a step never suspends here";
    return served.value_or(std::nullopt);
  }
  // Steps until no source is ready; returns what was served, in order.
  std::vector<LoopSource> drain() {
    std::vector<LoopSource> out;
    while (auto s = step()) out.push_back(*s);
    return out;
  }
};

TEST(SwarmLoop, SwarmInfoSnapshot) {
  LoopFixture f;
  auto empty = f.call(f.controller->get_swarm_info());
  f.drain();
  ASSERT_TRUE(empty->has_value() && **empty);
  EXPECT_EQ(
      swarm_info_json(***empty),
      R"({"connected_peers":0,"active_downloads":0,"active_manifest_fetches":0,"active_provider_cids":[],"peer_details":[]})");

  // Two peers: A connected 7 s before the snapshot with a tag, B 2 s before
  // with its only tag removed again.
  const PeerId a = new_peer(), b = new_peer();
  f.node->push(established(a));
  f.drain();
  add_peer_tag(f.state(), a, PeerTag::Lan);
  f.clock->advance_secs(5);
  f.node->push(established(b));
  f.node->push(established(a));  // a second connection keeps the first instant
  f.drain();
  add_peer_tag(f.state(), b, PeerTag::Relay);
  remove_peer_tag(f.state(), b, PeerTag::Relay);
  f.state().provided_cids.insert("cid-1");
  f.clock->advance_secs(2);
  auto info = f.call(f.controller->get_swarm_info());
  while (f.step() != LoopSource::Command) {
  }
  f.poll();
  ASSERT_TRUE(info->has_value() && **info);
  const std::string pa = R"({"peer_id":")" + a.to_base58() + R"(","connected_secs":7,"tags":["Lan"]})";
  const std::string pb = R"({"peer_id":")" + b.to_base58() + R"(","connected_secs":2,"tags":[]})";
  const std::string details = a < b ? pa + "," + pb : pb + "," + pa;
  EXPECT_EQ(swarm_info_json(***info),
            R"({"connected_peers":2,"active_downloads":0,"active_manifest_fetches":0,"active_provider_cids":["cid-1"],)"
            R"("peer_details":[)" +
                details + "]}");
}

TEST(SwarmLoop, DisconnectPeerReplies) {
  LoopFixture f;
  const PeerId connected = new_peer(), gone = new_peer(), bystander = new_peer();
  f.node->push(established(connected));
  f.node->push(established(bystander));
  f.drain();
  f.node->connected = {connected, bystander};
  add_peer_tag(f.state(), connected, PeerTag::Bootstrap);
  add_peer_tag(f.state(), gone, PeerTag::Lan);

  const struct {
    std::string text;
    std::optional<std::string> error;  // nullopt: success
    const char* why;
  } kCases[] = {
      {"0OIl", "invalid peer ID: 0OIl", "characters outside the base58 alphabet"},
      {"abc", "invalid peer ID: abc", "base58 bytes that are no peer id"},
      {"", "invalid peer ID: ", "empty text"},
      // Decoding it (base58 costs the square of the length) would hold the loop
      // for many minutes; a text longer than any peer id is not decoded.
      {std::string(1 << 20, 'z'), "invalid peer ID: " + std::string(1 << 20, 'z'),
       "a megabyte of base58, as a request body may carry"},
      {connected.to_base58(), std::nullopt, "a connected peer"},
      {gone.to_base58(), "failed to disconnect peer " + gone.to_base58(), "a peer without a connection"},
  };
  for (const auto& c : kCases) {
    const auto before = f.node->disconnects.size();
    auto r = f.call(f.controller->disconnect_peer(c.text));
    f.drain();
    ASSERT_TRUE(r->has_value()) << c.why;
    if (c.error) {
      ASSERT_FALSE(**r) << c.why;
      EXPECT_EQ((*r)->error().what(), *c.error) << c.why;
    } else {
      EXPECT_TRUE(**r) << c.why;
    }
    EXPECT_EQ(f.node->disconnects.size(), before + (c.error && c.error->starts_with("invalid") ? 0 : 1)) << c.why;
  }
  // The peers asked for lost their entries, whatever the outcome; nothing else changed.
  EXPECT_FALSE(f.state().connected_peers.contains(connected));
  EXPECT_FALSE(f.state().peer_tags.contains(connected));
  EXPECT_FALSE(f.state().peer_tags.contains(gone));
  EXPECT_TRUE(f.state().connected_peers.contains(bystander));
}

TEST(SwarmLoop, ProvidingAndBlockStoreCommands) {
  LoopFixture f;
  f.node->refuse_providing = {"full"};

  auto never = f.call(f.controller->stop_providing("never-provided"));
  auto refused = f.call(f.controller->start_providing("full"));
  auto started = f.call(f.controller->start_providing("ok"));
  auto timed_out = f.call(f.controller->start_providing("slow"));
  std::vector<std::string> chunks{"b1", "b2"};
  auto reg = f.call(f.controller->register_share_bitswap("ok", chunks, "/chunks"));
  auto unreg = f.call(f.controller->unregister_share_bitswap("old"));
  f.drain();
  ASSERT_TRUE(never->has_value() && **never) << "stopping what was never provided succeeds";
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ((*refused)->error().what(), "the store cannot contain any more provider records");
  EXPECT_TRUE(reg->has_value() && **reg);
  EXPECT_TRUE(unreg->has_value() && **unreg);
  EXPECT_EQ(f.node->registered, std::vector<std::string>{"ok"});
  EXPECT_EQ(f.node->unregistered, std::vector<std::string>{"old"});
  // Answered once the local record is stored and the announcement has
  // begun, not when the announcement's lookup ends.
  ASSERT_TRUE(started->has_value() && **started);
  ASSERT_TRUE(timed_out->has_value() && **timed_out);
  EXPECT_EQ(f.state().provided_cids, (std::set<std::string>{"full", "ok", "slow"}));
  // The local records live from the loop's instant, not the wall clock's.
  EXPECT_EQ(f.node->kad_instants, std::vector<TimePoint>(3, f.clock->now()));

  // The announcements end, one well, one with the query's error: both are dropped.
  p2p::KadQueryId ok_id = 0, slow_id = 0;
  for (const auto& [id, q] : f.state().pending_kad) {
    const auto& start = std::get<RefreshProviding>(q);
    (start.cid == "ok" ? ok_id : slow_id) = id;
  }
  f.node->push(provided_event(ok_id, p2p::AddProviderOk{{}, 3}));
  f.node->push(provided_event(slow_id, std::unexpected(p2p::KadQueryError{p2p::KadQueryError::Kind::Timeout, {}})));
  f.drain();
  EXPECT_TRUE(f.state().pending_kad.empty());

  // The refresh announces every provided cid again, the refused one included,
  // except a cid whose announcement is still running.
  f.node->provided.clear();
  auto again = f.call(f.controller->start_providing("ok"));
  f.drain();
  f.clock->advance_secs(20);
  f.drain();
  EXPECT_EQ(f.node->provided, (std::vector<std::string>{"ok", "full", "slow"}));
  f.node->provided.clear();
  f.node->kad_instants.clear();
  f.clock->advance_secs(20);
  f.drain();
  EXPECT_EQ(f.node->provided, std::vector<std::string>{"full"}) << "'ok' and 'slow' are still being announced";
  EXPECT_EQ(f.node->kad_instants, std::vector<TimePoint>{f.clock->now()}) << "the refresh tick's instant";
}

TEST(SwarmLoop, FetchAndDownloadCommandsStartOperations) {
  LoopFixture f;
  auto fetch = f.call(f.controller->fetch_remote_manifest("cid", "hash"));
  std::vector<std::uint64_t> missing{0};
  std::vector<std::string> chunks{"b"};
  auto download = f.call(f.controller->run_remote_download("cid", missing, chunks, 1));
  f.drain();
  EXPECT_FALSE(fetch->has_value()) << "waits for providers";
  EXPECT_FALSE(download->has_value()) << "waits for a provider";
  EXPECT_EQ(f.state().manifest_fetches.size(), 1u);
  EXPECT_EQ(f.state().download_ops.size(), 1u);
  EXPECT_EQ(f.state().pending_kad.size(), 2u) << "one provider lookup each";
  EXPECT_EQ(f.node->kad_instants, std::vector<TimePoint>(2, f.clock->now())) << "both look-ups from the loop's instant";
}

TEST(SwarmLoop, TimersDoNotCatchUpAndRedialAfterTheirPeriod) {
  SwarmLoopSettings settings;
  settings.bootstrap_addrs = {ma("/ip4/127.0.0.1/tcp/4311/p2p/" + new_peer().to_base58())};
  settings.fallback_addrs = {ma("/dns4/boot.example/tcp/4311")};
  settings.bootstrap_retry_secs = 120;
  LoopFixture f(settings);
  EXPECT_EQ(f.node->dials.size(), 2u) << "bootstrap then fallback, at start";
  EXPECT_TRUE(f.drain().empty()) << "no timer fires at start";

  f.clock->advance(1999ms);
  EXPECT_TRUE(f.drain().empty());
  f.clock->advance(1ms);
  EXPECT_EQ(f.drain(), std::vector<LoopSource>{LoopSource::Housekeeping});

  // The loop stalls for 25 s: each due timer fires once, not once per missed period.
  f.clock->advance_secs(25);
  auto served = f.drain();
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<LoopSource>{LoopSource::Refresh, LoopSource::Housekeeping}));
  // The next housekeeping tick is a full period after the late one.
  f.clock->advance(1999ms);
  EXPECT_TRUE(f.drain().empty());
  f.clock->advance(1ms);
  EXPECT_EQ(f.drain(), std::vector<LoopSource>{LoopSource::Housekeeping});

  // The first redial comes 120 s after start.
  f.clock->advance_secs(120 - 29);
  served = f.drain();
  EXPECT_NE(std::find(served.begin(), served.end(), LoopSource::Redial), served.end());
  EXPECT_EQ(f.node->dials.size(), 4u);
}

TEST(SwarmLoop, ZeroRedialPeriodIsRaisedToOneSecond) {
  SwarmLoopSettings settings;
  settings.bootstrap_addrs = {ma("/ip4/127.0.0.1/tcp/4311/p2p/" + new_peer().to_base58())};
  settings.bootstrap_retry_secs = 0;
  LoopFixture f(settings);
  f.clock->advance(999ms);
  f.drain();
  EXPECT_EQ(f.node->dials.size(), 1u);
  f.clock->advance(1ms);
  f.drain();
  EXPECT_EQ(f.node->dials.size(), 2u);
}

TEST(SwarmLoop, ConnectionListenAndIdentifyEvents) {
  SwarmLoopSettings settings;
  const PeerId boot = new_peer(), relay = new_peer(), candidate = new_peer(), foreign = new_peer();
  settings.bootstrap_peer_ids = {boot};
  LoopFixture f(settings);
  f.node->push(established(boot));
  f.node->push(established(relay));
  f.drain();
  EXPECT_EQ(f.state().peer_tags[boot], std::set<PeerTag>{PeerTag::Bootstrap});

  // Identify: a relay-capable peer of this system with a public address is a
  // candidate, and is asked for a reservation at once; a foreign peer is dropped.
  p2p::IdentifyInfo info;
  info.protocol_version = "/velquin/1";
  info.protocols = {"/velquin/manifest/1", "/libp2p/circuit/relay/0.2.0/hop"};
  info.listen_addrs = {ma("/ip4/10.0.0.1/tcp/4311"), ma("/ip4/5.6.7.8/tcp/4311")};
  f.node->push(identify_event(candidate, info));
  p2p::IdentifyInfo other = info;
  other.protocol_version = "ipfs/0.1.0";
  f.node->push(identify_event(foreign, other));
  f.drain();
  EXPECT_EQ(f.state().relay_candidates.at(candidate).to_string(), "/ip4/5.6.7.8/tcp/4311");
  EXPECT_EQ(f.node->listens,
            std::vector<std::string>{"/ip4/5.6.7.8/tcp/4311/p2p/" + candidate.to_base58() + "/p2p-circuit"});
  EXPECT_FALSE(f.state().relay_candidates.contains(foreign));
  EXPECT_EQ(f.node->disconnects, std::vector<PeerId>{foreign});

  // A relay's connection closes: it loses Relay and Bootstrap-like tags but
  // keeps Lan, and a replacement is looked for.
  add_peer_tag(f.state(), relay, PeerTag::Relay);
  add_peer_tag(f.state(), relay, PeerTag::Lan);
  f.state().requested_relays.insert(relay);
  f.state().relay_candidates[relay] = ma("/ip4/5.6.7.9/tcp/4311");
  f.node->push(closed(relay));
  f.node->push(closed(boot));
  f.drain();
  EXPECT_FALSE(f.state().connected_peers.contains(relay));
  EXPECT_EQ(f.state().peer_tags[relay], std::set<PeerTag>{PeerTag::Lan});
  EXPECT_FALSE(f.state().peer_tags.contains(boot));
  EXPECT_FALSE(f.state().relay_candidates.contains(relay));
  EXPECT_FALSE(f.state().requested_relays.contains(relay));

  // Listen addresses: a public one becomes external, a private one does not,
  // a relayed one through a private relay has its listener removed, unless
  // the same listener also reaches the relay at a public address (a relay
  // naming its LAN address beside its public one keeps the reservation,
  // whichever address comes first).
  const std::string via = "/p2p/" + relay.to_base58() + "/p2p-circuit";
  const Multiaddr private_relayed = ma("/ip4/10.0.0.1/tcp/1" + via), public_relayed = ma("/ip4/5.6.7.9/tcp/1" + via);
  f.node->listener_addrs[15] = {private_relayed, public_relayed};
  f.node->listener_addrs[16] = {public_relayed, private_relayed};
  f.node->listener_addrs[13] = {private_relayed};
  f.node->push(p2p::NewListenAddr{11, ma("/ip4/5.6.7.8/tcp/4311")});
  f.node->push(p2p::NewListenAddr{12, ma("/ip4/192.168.1.2/tcp/4311")});
  f.node->push(p2p::NewListenAddr{13, private_relayed});
  f.node->push(p2p::NewListenAddr{14, public_relayed});
  f.node->push(p2p::NewListenAddr{15, private_relayed});
  f.node->push(p2p::NewListenAddr{15, public_relayed});
  f.node->push(p2p::NewListenAddr{16, public_relayed});
  f.node->push(p2p::NewListenAddr{16, private_relayed});
  f.drain();
  EXPECT_EQ(f.node->external, std::vector<std::string>{"/ip4/5.6.7.8/tcp/4311"});
  EXPECT_EQ(f.node->removed_listeners, std::vector<p2p::ListenerId>{13});
}

// The relay client's accepted reservation tags the relay and is logged;
// its other events, the relay server's and the hole punches' outcomes are
// only logged.
TEST(SwarmLoop, RelayAndHolePunchEvents) {
  const PeerId relay = new_peer(), peer = new_peer();
  const std::string r58 = relay.to_base58(), p58 = peer.to_base58();
  auto client = [](p2p::RelayClientEvent e) {
    return behaviour(VelquinBehaviourEvent(std::in_place_type<p2p::RelayClientEvent>, std::move(e)));
  };
  auto server = [](p2p::RelayServerEvent e) {
    return behaviour(VelquinBehaviourEvent(std::in_place_type<p2p::RelayServerEvent>, std::move(e)));
  };
  auto dcutr = [](p2p::DcutrEvent e) {
    return behaviour(VelquinBehaviourEvent(std::in_place_type<p2p::DcutrEvent>, std::move(e)));
  };
  const struct {
    const char* why;
    VelquinSwarmEvent event;
    std::string line;  // the log line's text after the timestamp; empty: no line
    bool relay_tagged;
  } kCases[] = {
      {"reservation accepted", client(p2p::RelayReservationAccepted{relay, false, {}, 0}),
       " INFO velquin::swarm_loop: relay_reservation_accepted relay_peer_id=" + r58 + " renewal=false", true},
      {"reservation renewed", client(p2p::RelayReservationAccepted{relay, true, {}, 0}),
       " INFO velquin::swarm_loop: relay_reservation_accepted relay_peer_id=" + r58 + " renewal=true", true},
      {"reservation refused", client(p2p::RelayReservationFailed{relay, false, "refused"}),
       "DEBUG velquin::swarm_loop: relay_client_event other=", false},
      {"inbound circuit", client(p2p::RelayInboundCircuit{peer, relay}),
       "DEBUG velquin::swarm_loop: relay_client_event other=", false},
      {"a peer reserved here", server(p2p::RelayServerReservationAccepted{peer, false}),
       "DEBUG velquin::swarm_loop: relay_server_event event=", false},
      {"hole punch succeeded", dcutr(p2p::DcutrResult{peer, 4, p2p::DcutrRole::Initiator, p2p::ConnectionId{9}}),
       " INFO velquin::swarm_loop: hole_punch_succeeded remote_peer_id=" + p58 + " connection_id=9", false},
      {"hole punch failed",
       dcutr(p2p::DcutrResult{peer, 4, p2p::DcutrRole::Responder,
                              std::unexpected(p2p::NetError(p2p::Errc::Timeout, "no direct connection"))}),
       " WARN velquin::swarm_loop: hole_punch_failed remote_peer_id=" + p58, false},
      {"an attempt alone", dcutr(p2p::DcutrAttempt{peer, 4, p2p::DcutrRole::Initiator, 1}), "", false},
  };
  for (const auto& c : kCases) {
    LoopFixture f;
    std::vector<std::string> lines;
    log_set_filter("debug");
    log_set_sink([&](std::string_view l) {
      if (l.find("swarm_loop:") != std::string_view::npos) lines.emplace_back(l);
    });
    f.node->push(c.event);
    f.drain();
    log_set_sink(nullptr);
    log_set_filter("info");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.why << ": " << (lines.empty() ? "" : lines.front());
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.why;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.why << ": " << lines[0];
    }
    EXPECT_EQ(f.state().peer_tags.contains(relay) && f.state().peer_tags.at(relay).contains(PeerTag::Relay),
              c.relay_tagged)
        << c.why;
  }
}

// Start-up: active shares with a readable manifest are registered and
// provided; one whose manifest is missing is logged and skipped; shares in
// other states are skipped without a word.
TEST(SwarmLoop, RegisterActiveShares) {
  LoopFixture f;
  ShareManifest m;
  m.share_id = uuid_v4();
  m.content_type = std::string(kContentTypeSingleFile);
  m.chunk_size = 4194304;
  m.file_size = 10;
  m.chunk_count = 1;
  m.cipher = std::string(kCipherAes256Gcm);
  m.kdf = std::string(kKdfArgon2id);
  m.kdf_salt = "AAECAwQFBgcICQoLDA0ODw";
  m.wrapped_file_key = "W";
  m.content_nonce_seed = "S";
  m.encrypted_file_name = "N";
  m.chunk_cids = {"bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"};
  m.created_at_unix = 1700000000;
  m.share_mode = std::string(kShareModeOnlineSenderOnly);
  const std::string good_cid = compute_manifest_cid(m);
  const std::string lost_id = uuid_v4(), revoked_id = uuid_v4();
  const std::string lost_cid(64, 'b'), revoked_cid(64, 'c');
  {
    auto rt = [&]() -> std::optional<SharedRuntime::Lock> {
      std::optional<SharedRuntime::Lock> out;
      asio::co_spawn(
          f.io,
          [&]() -> asio::awaitable<void> {
            auto l = co_await f.runtime().lock();
            if (l) out.emplace(std::move(*l));
          },
          asio::detached);
      f.poll();
      return out;
    }();
    ASSERT_TRUE(rt);
    auto& db = (*rt)->database.connection;
    const struct {
      std::string id, cid, status;
    } rows[] = {{m.share_id, good_cid, "active"}, {lost_id, lost_cid, "active"}, {revoked_id, revoked_cid, "revoked"}};
    for (const auto& r : rows) {
      ASSERT_TRUE(
          db.execute("INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, "
                     "source_path, created_at_unix) VALUES (?1, ?2, ?3, 10, 4194304, 1, '/src/file', 1000)",
                     r.id, r.cid, r.status));
    }
    const auto bytes = encode_manifest(m);
    std::ofstream((*rt)->layout.shares_dir / (m.share_id + ".manifest.cbor"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  // The start-up's registration goes through the shares' owner, as the
  // service's does, and sends the loop no command (none is served below).
  auto shares = std::make_shared<Shares>(f.io.get_executor(), f.shared, make_swarm_port(*f.controller),
                                         std::make_shared<SharePool>(SharePoolOptions{.workers = 1}));
  std::optional<Result<void>> done;
  asio::co_spawn(
      f.io, [&]() -> asio::awaitable<void> { done = co_await shares->register_active_shares(*f.swarm); },
      asio::detached);
  // The manifests are read on the pool.
  f.io.restart();
  for (const auto until = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < until;) {
    f.io.run_one_for(100ms);
  }
  log_set_sink(nullptr);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(f.node->registered, std::vector<std::string>{good_cid});
  EXPECT_EQ(f.state().provided_cids, std::set<std::string>{good_cid});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR velquin::swarm_loop: get_manifest_error cid=" + lost_cid), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO velquin::swarm_loop: registered_share cid=" + good_cid), std::string::npos) << lines[1];
  EXPECT_TRUE(f.drain().empty()) << "the first announcement waits for the refresh tick";
  f.clock->advance_secs(20);
  f.drain();
  EXPECT_EQ(f.node->provided, std::vector<std::string>{good_cid});
}

// 100k queued events do not hold back commands: with the random start, a
// command is served first in four of five steps where both are ready.
TEST(SwarmLoop, CommandsAreServedDuringAnEventFlood) {
  LoopFixture f;
  for (int i = 0; i < 100000; ++i) f.node->push(p2p::IncomingConnection{static_cast<p2p::ConnectionId>(i), {}, {}});
  std::vector<std::shared_ptr<std::optional<Result<SwarmInfo>>>> replies;
  for (int i = 0; i < 64; ++i) replies.push_back(f.call(f.controller->get_swarm_info()));
  int steps = 0;
  auto all_served = [&] {
    return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->has_value(); });
  };
  while (!all_served() && steps < 1000) {
    f.step();
    ++steps;
  }
  EXPECT_TRUE(all_served());
  EXPECT_LT(steps, 160) << "64 commands among 100k events";
  EXPECT_GT(f.node->events.size(), 99000u);
}

// run() itself, on the real clock: commands get answers while 100k events
// are being handled; with every sender gone the loop goes on;
// it ends when the event stream ends, and callers then get the channel texts.
TEST(SwarmLoopRun, FloodThenClosedChannelThenEnd) {
  asio::io_context io;
  asio::thread_pool pool{1};
  velquin::testing::TempHome home;
  auto runtime = std::make_shared<SharedRuntime>(std::move(*home.app), io.get_executor(), pool.get_executor());
  auto [tx, rx] = make_swarm_command_channel(io.get_executor());
  auto controller = std::make_unique<SwarmController>(tx);
  { auto only_controller_left = std::move(tx); }
  auto owned = std::make_unique<ScriptedNode>(io.get_executor());
  ScriptedNode* node = owned.get();
  SwarmLoopSettings settings;
  settings.bootstrap_addrs = {ma("/ip4/127.0.0.1/tcp/4311/p2p/" + new_peer().to_base58())};
  settings.bootstrap_retry_secs = 1;
  DaemonSwarm swarm(std::move(owned), runtime, std::move(rx), settings);
  for (int i = 0; i < 100000; ++i) node->push(p2p::IncomingConnection{static_cast<p2p::ConnectionId>(i), {}, {}});

  bool loop_done = false;
  asio::co_spawn(io, DaemonSwarm::run(std::move(swarm)), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    loop_done = true;
  });
  p2p::testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto info = co_await controller->get_swarm_info();
          CO_ASSERT(info.has_value());
        }
        // Twenty answers while most of the flood still waits: commands are not
        // queued behind events. (How long an answer takes under load is
        // api_bench's figure.)
        EXPECT_GT(node->events.size(), 10000u) << "the commands were answered only after the events";

        // Every sender gone: events and timers are still served.
        controller.reset();
        const PeerId other = new_peer();
        node->connected.insert(other);
        p2p::IdentifyInfo foreign;
        foreign.protocol_version = "ipfs/0.1.0";
        node->push(identify_event(other, foreign));
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int waited = 0; !node->events.empty() && waited < 2000; ++waited) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        EXPECT_TRUE(node->events.empty());
        const auto dials_before = node->dials.size();
        // The redial period is a second; up to 20 s for a loaded machine.
        for (int waited = 0; (node->disconnects.empty() || node->dials.size() == dials_before) && waited < 2000;
             ++waited) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        EXPECT_EQ(node->disconnects, std::vector<PeerId>{other}) << "a peer of another system is disconnected";
        EXPECT_GT(node->dials.size(), dials_before) << "the redial timer still fires";
        EXPECT_FALSE(loop_done);
        node->end_events();
        while (!loop_done) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      90s);
}

TEST(SwarmLoopRun, EndOfTheEventStreamEndsTheLoop) {
  asio::io_context io;
  asio::thread_pool pool{1};
  velquin::testing::TempHome home;
  auto runtime = std::make_shared<SharedRuntime>(std::move(*home.app), io.get_executor(), pool.get_executor());
  auto [tx, rx] = make_swarm_command_channel(io.get_executor());
  SwarmController controller(tx);
  auto owned = std::make_unique<ScriptedNode>(io.get_executor());
  ScriptedNode* node = owned.get();
  DaemonSwarm swarm(std::move(owned), runtime, std::move(rx), SwarmLoopSettings{});
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  bool loop_done = false;
  asio::co_spawn(io, DaemonSwarm::run(std::move(swarm)), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    loop_done = true;
  });
  p2p::testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // A download whose reply waits for a provider lookup that never ends.
        auto reply = std::make_shared<std::optional<Result<void>>>();
        asio::co_spawn(io, store(reply, controller.run_remote_download("cid", {0}, {"b"}, 1)), asio::detached);
        t.expires_after(50ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(reply->has_value());
        node->end_events();
        t.expires_after(50ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(loop_done);
        CO_ASSERT(reply->has_value() && !**reply);
        EXPECT_EQ((*reply)->error().what(), "swarm reply channel closed");
        auto after = co_await controller.stop_providing("cid");
        CO_ASSERT(!after);
        EXPECT_EQ(after.error().what(), "swarm command channel closed");
      },
      5s);
  log_set_sink(nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("velquin::swarm_loop: swarm_loop_exited") != std::string::npos;
  }));
}

}  // namespace
}  // namespace velquin::daemon
