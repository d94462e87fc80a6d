// Circuit relay: the server's limits and rate limits, reservation vouchers,
// relayed addresses, and three swarms on loopback: a relay, a node that
// reserves there, and a node that reaches it through the circuit.
#include <gtest/gtest.h>

#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/relay/relay_server.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result, so every string passed in must be a valid multiaddr.
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }
// A fresh random key each call gives a distinct peer id.
PeerId new_peer() { return Ed25519Keypair::generate().peer_id(); }

// ---- limits

TEST(RelayAdmission, ReservationLimitsPerPeerAndInAll) {
  struct Case {
    const char* name;
    std::size_t total, per_peer;
    std::size_t peers, conns_per_peer;  // requests: every connection of every peer, once
    std::size_t accepted;
  };
  // Traces: one peer with 5 connections gets 4, then the per-peer cap. Three peers × 6 connections
  // give 3 × 4 = 12. Forty peers × 4 connections make 160 requests, and the total cap stops them
  // at 128. The per-peer bucket (30) never runs out, since each peer asks at most six times.
  for (const auto& c : std::vector<Case>{
           {"four per peer", 128, 4, 1, 5, 4},
           {"several peers each up to four", 128, 4, 3, 6, 12},
           {"total of 128", 128, 4, 40, 4, 128},
       }) {
    RelayServerConfig cfg;
    cfg.max_reservations = c.total;
    cfg.max_reservations_per_peer = c.per_peer;
    cfg.reservation_rate_per_ip = {1000, 1s};
    RelayAdmission adm(cfg);
    const auto now = Clock::now();
    std::size_t ok = 0;
    // Each request uses a new connection id, so none is treated as a renewal.
    ConnectionId conn = 1;
    for (std::size_t p = 0; p < c.peers; ++p) {
      const auto peer = new_peer();
      for (std::size_t k = 0; k < c.conns_per_peer; ++k) {
        const auto s = adm.admit_reservation(conn++, peer, "10.0.0.1", now);
        if (s == circuit_pb::OK) ++ok;
        else EXPECT_EQ(s, circuit_pb::RESOURCE_LIMIT_EXCEEDED) << c.name;
      }
    }
    EXPECT_EQ(ok, c.accepted) << c.name;
    EXPECT_EQ(adm.reservations(), c.accepted) << c.name;
  }
}

TEST(RelayAdmission, RenewalReplacesAndReservationsEndWithExpiryOrConnection) {
  RelayServerConfig cfg;  // the shipped values
  EXPECT_EQ(cfg.max_reservations, 128u);
  EXPECT_EQ(cfg.reservation_duration, 7200s);
  RelayAdmission adm(cfg);
  const auto peer = new_peer();
  auto now = Clock::now();
  // Same connection four times: three renewals overwrite one entry, using four of the peer's 30
  // tokens.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(adm.admit_reservation(7, peer, "10.0.0.1", now), circuit_pb::OK);
  EXPECT_EQ(adm.reservations(), 1u) << "renewals on one connection keep one reservation";
  ASSERT_EQ(adm.reservation_of(peer, now), ConnectionId{7});
  // At exactly now + 7200 s the reservation counts as ended, since expiry is inclusive.
  EXPECT_FALSE(adm.reservation_of(peer, now + 7200s).has_value()) << "expired at its lifetime";
  EXPECT_EQ(adm.expire(now + 7200s), std::vector<PeerId>{peer});
  EXPECT_EQ(adm.reservations(), 0u);
  // A new connection after expiry is a fresh reservation, which connection_closed then removes.
  ASSERT_EQ(adm.admit_reservation(8, peer, "10.0.0.1", now), circuit_pb::OK);
  EXPECT_EQ(adm.connection_closed(8), std::vector<PeerId>{peer});
  EXPECT_FALSE(adm.reservation_of(peer, now).has_value());
}

TEST(RelayAdmission, CircuitLimitsAndStatuses) {
  RelayServerConfig cfg;
  cfg.circuit_src_rate_per_ip = {1000, 1s};
  cfg.reservation_rate_per_ip = {1000, 1s};
  EXPECT_EQ(cfg.max_circuits, 16u);
  EXPECT_EQ(cfg.max_circuits_per_peer, 4u);
  EXPECT_EQ(cfg.max_circuit_duration, 21600s);
  EXPECT_EQ(cfg.max_circuit_bytes, 0u);
  RelayAdmission adm(cfg);
  const auto now = Clock::now();
  const auto src = new_peer();
  std::vector<PeerId> targets;
  // Eight targets reserve from one IP, giving a 60-token bucket enough room for all eight.
  for (ConnectionId i = 1; i <= 8; ++i) {
    targets.push_back(new_peer());
    ASSERT_EQ(adm.admit_reservation(i, targets.back(), "10.0.0.2", now), circuit_pb::OK);
  }
  // Refused for lacking a reservation, after the rate tokens were already spent.
  EXPECT_EQ(adm.admit_circuit(src, "10.0.0.3", new_peer(), now), circuit_pb::NO_RESERVATION);
  // Four circuits to targets[0] bring src, and targets[0] as target, to the per-peer cap of 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(adm.admit_circuit(src, "10.0.0.3", targets[0], now), circuit_pb::OK) << i;
  EXPECT_EQ(adm.admit_circuit(src, "10.0.0.3", targets[1], now), circuit_pb::RESOURCE_LIMIT_EXCEEDED)
      << "the fifth circuit of one source";
  // A fresh source still fails, because targets[0] already takes part in four circuits.
  EXPECT_EQ(adm.admit_circuit(new_peer(), "10.0.0.3", targets[0], now), circuit_pb::RESOURCE_LIMIT_EXCEEDED)
      << "the fifth circuit to one target";
  adm.end_circuit(src, targets[0]);
  // After one ended circuit, src and targets[0] are at 3. The new circuit brings the total to 4.
  EXPECT_EQ(adm.admit_circuit(src, "10.0.0.3", targets[1], now), circuit_pb::OK) << "a slot freed by an ended circuit";
  // 16 in all: fill up with fresh sources, one circuit each to the other targets.
  std::size_t ok = adm.circuits();
  // Starting from 4, twelve fresh sources spread over targets[2..7] (2 + i % 6), two per target,
  // reach the total of 16 without any target nearing its per-peer cap.
  for (std::size_t i = 0; ok < 16; ++i) {
    ASSERT_EQ(adm.admit_circuit(new_peer(), "10.0.0.4", targets[2 + i % 6], now), circuit_pb::OK);
    ++ok;
  }
  // targets[7] has only two circuits, so this refusal comes from max_circuits, not a per-peer cap.
  EXPECT_EQ(adm.admit_circuit(new_peer(), "10.0.0.4", targets[7], now), circuit_pb::RESOURCE_LIMIT_EXCEEDED);
}

TEST(RelayAdmission, TokenBucketsPerPeerAndPerIp) {
  struct Case {
    const char* name;
    bool circuits;   // the circuit-source buckets, else the reservation buckets
    bool same_peer;  // one peer (its bucket: 30 per 120 s) or many peers from one IP (60 per 60 s)
    std::size_t burst;
    std::chrono::seconds refill;
  };
  for (const auto& c : std::vector<Case>{{"reservations per peer", false, true, 30, 120s},
                                         {"reservations per ip", false, false, 60, 60s},
                                         {"circuits per peer", true, true, 30, 120s},
                                         {"circuits per ip", true, false, 60, 60s}}) {
    RelayServerConfig cfg;
    // All caps are raised so that only the token buckets can refuse.
    cfg.max_reservations = 100000;
    cfg.max_reservations_per_peer = 100000;
    cfg.max_circuits = 100000;
    cfg.max_circuits_per_peer = 100000;
    RelayAdmission adm(cfg);
    const auto t0 = Clock::now();
    const auto one = new_peer();
    const auto target = new_peer();
    // The target's own reservation comes from another IP so that it uses none of the tested buckets.
    ASSERT_EQ(adm.admit_reservation(100000, target, "10.9.9.9", t0), circuit_pb::OK);
    ConnectionId conn = 1;
    auto ask = [&](TimePoint at) {
      const auto peer = c.same_peer ? one : new_peer();
      if (c.circuits) {
        const auto s = adm.admit_circuit(peer, "10.0.0.5", target, at);
        if (s == circuit_pb::OK) adm.end_circuit(peer, target);
        return s;
      }
      return adm.admit_reservation(conn++, peer, "10.0.0.5", at);
    };
    for (std::size_t i = 0; i < c.burst; ++i) ASSERT_EQ(ask(t0), circuit_pb::OK) << c.name << " " << i;
    EXPECT_EQ(ask(t0), circuit_pb::RESOURCE_LIMIT_EXCEEDED) << c.name;
    // In the per-peer cases, 30 + 1 + 1 + 1 + 1 requests stay under the IP bucket's 60. A refused
    // peer-bucket request is stopped before the IP bucket is touched.
    EXPECT_EQ(ask(t0 + c.refill - 1s), circuit_pb::RESOURCE_LIMIT_EXCEEDED) << c.name << ": not yet refilled";
    // The test expects exactly one token back at t0 + refill, and none one second earlier.
    EXPECT_EQ(ask(t0 + c.refill), circuit_pb::OK) << c.name << ": one token back";
    EXPECT_EQ(ask(t0 + c.refill), circuit_pb::RESOURCE_LIMIT_EXCEEDED) << c.name << ": only one";
  }
}

// ---- vouchers and addresses

TEST(RelayVoucher, SignedByTheRelayAndCheckedOnOpening) {
  const auto relay = Ed25519Keypair::generate();
  const ReservationVoucher v{relay.peer_id(), new_peer(), 1900000000};
  const auto env = sign_reservation_voucher(relay, v);
  auto opened = open_reservation_voucher(env);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(*opened, v);

  // Signed by someone else than the relay it names.
  const auto other = Ed25519Keypair::generate();
  // The envelope itself verifies, but its signer is not the relay the voucher names.
  EXPECT_EQ(open_reservation_voucher(sign_reservation_voucher(other, v)).error().what(),
            "voucher is not signed by its relay");
  // Another domain or payload type.
  const auto payload = open_envelope(env, kRelayVoucherDomain)->payload;
  // Opening under another domain fails the signature, so the domain is part of what is signed.
  EXPECT_EQ(open_envelope(env, "libp2p-peer-record").error().what(), "envelope signature does not verify");
  const std::vector<std::uint8_t> record_type{0x03, 0x01};
  // Resealed by the right relay under the right domain, only the payload type differs, which
  // isolates that check.
  EXPECT_EQ(open_reservation_voucher(seal_envelope(relay, kRelayVoucherDomain, record_type, payload)).error().what(),
            "voucher has the wrong payload type");
  // Any flipped byte breaks it.
  for (std::size_t i = 0; i < env.size(); ++i) {
    auto bad = env;
    bad[i] ^= 0x01;
    auto r = open_reservation_voucher(bad);
    EXPECT_TRUE(!r || *r != v) << "byte " << i;
  }
  // A two-byte input that cannot be opened as a voucher.
  EXPECT_FALSE(open_reservation_voucher(std::vector<std::uint8_t>{0x0a, 0xff}));
}

TEST(RelayAddress, CircuitAddressesTakenApart) {
  const auto r = new_peer().to_base58(), t = new_peer().to_base58();
  // relay_addr is everything up to and including the relay's /p2p, and target is the peer after
  // /p2p-circuit.
  auto ok = parse_circuit_addr(ma("/ip4/1.2.3.4/tcp/4311/p2p/" + r + "/p2p-circuit/p2p/" + t));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->relay_addr, ma("/ip4/1.2.3.4/tcp/4311/p2p/" + r));
  EXPECT_EQ(ok->relay.to_base58(), r);
  EXPECT_EQ(ok->target->to_base58(), t);
  // Without a trailing /p2p the address is a listen address: it has a relay and no target.
  auto listen = parse_circuit_addr(ma("/ip4/1.2.3.4/tcp/4311/p2p/" + r + "/p2p-circuit"));
  ASSERT_TRUE(listen);
  EXPECT_FALSE(listen->target);
  struct Bad {
    std::string addr, error;
  };
  // Each malformed shape must fail with its own error text.
  for (const auto& b : std::vector<Bad>{
           {"/ip4/1.2.3.4/tcp/4311/p2p/" + r, "not a relayed address"},
           {"/ip4/1.2.3.4/tcp/4311/p2p-circuit/p2p/" + t, "relayed address names no relay"},
           {"/p2p/" + r + "/p2p-circuit/p2p/" + t + "/p2p-circuit", "relayed address has more than one /p2p-circuit"},
           {"/p2p/" + r + "/p2p-circuit/ip4/1.2.3.4", "unexpected components after /p2p-circuit"},
       }) {
    auto p = parse_circuit_addr(ma(b.addr));
    ASSERT_FALSE(p) << b.addr;
    EXPECT_EQ(p.error().what(), b.error) << b.addr;
  }
}

TEST(RelayMessage, HostileFramesAreRefused) {
  // A one-byte body is refused with the hop error text.
  EXPECT_EQ(decode_hop_message(std::vector<std::uint8_t>{0x08}).error().what(), "malformed hop message");
  EXPECT_FALSE(decode_stop_message(std::vector<std::uint8_t>{0x12, 0x00}));  // type missing
  // A body one byte over the frame limit is refused by decode as well.
  std::vector<std::uint8_t> huge(kRelayMaxMessageBytes + 1, 0);
  EXPECT_FALSE(decode_hop_message(huge));
  circuit_pb::HopMessage m;
  m.set_type(circuit_pb::HopMessage::RESERVE);
  const auto f = frame_relay_message(m);
  // The message is far shorter than 128 bytes, so its varint length is one byte; skipping it
  // leaves the bare body.
  EXPECT_EQ(decode_hop_message(std::span(f).subspan(1))->type(), circuit_pb::HopMessage::RESERVE);
}

// ---- three swarms

using RelayNode = ComposedBehaviour<RelayServer>;
using ClientNode = ComposedBehaviour<RelayClient, Ping>;

constexpr std::string_view kEcho = "/test/echo/1";

// Three swarms share one io_context, so every coroutine here runs on a single thread. relay_log
// keeps describe() texts, and listener_events keeps only the RelayClient's events.
struct Lab {
  asio::io_context io;
  std::unique_ptr<Swarm<RelayNode>> relay;
  std::unique_ptr<Swarm<ClientNode>> listener, dialer;
  std::vector<std::string> relay_log;
  std::vector<RelayClientEvent> listener_events;
  std::vector<Multiaddr> relayed;  // the listener's relayed listen addresses

  explicit Lab(RelayServerConfig cfg = {}) {
    relay = std::make_unique<Swarm<RelayNode>>(io.get_executor(), Ed25519Keypair::generate(),
                                               std::make_unique<RelayNode>(cfg));
    PingConfig ping;
    ping.interval = 200ms;
    listener = std::make_unique<Swarm<ClientNode>>(io.get_executor(), Ed25519Keypair::generate(),
                                                   std::make_unique<ClientNode>(RelayClientConfig{}, ping));
    dialer = std::make_unique<Swarm<ClientNode>>(io.get_executor(), Ed25519Keypair::generate(),
                                                 std::make_unique<ClientNode>(RelayClientConfig{}, ping));
    // Only the relay listens on loopback here; the listener reaches the world through its
    // reservation.
    EXPECT_TRUE(relay->listen_on(testing::kLoopback));
    // The listener echoes every stream of kEcho.
    listener->set_stream_handler(std::string(kEcho), [](Stream s) -> awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await s.write(std::span(buf.data(), *n))) co_return;
      }
      s.close_write();
    });
    // Both pumps run detached for the Lab's lifetime, filling relay_log, relayed and
    // listener_events.
    asio::co_spawn(io, pump_relay(), asio::detached);
    asio::co_spawn(io, pump_listener(), asio::detached);
  }
  awaitable<void> pump_relay() {
    while (auto e = co_await relay->next_event())
      if (auto* b = std::get_if<BehaviourEvent<RelayNode::Event>>(&*e))
        relay_log.push_back(describe(std::get<0>(b->event)));
  }
  awaitable<void> pump_listener() {
    while (auto e = co_await listener->next_event()) {
      if (auto* n = std::get_if<NewListenAddr>(&*e); n && n->address.has(Protocol::P2pCircuit))
        relayed.push_back(n->address);
      // Index 0 is the RelayClient, the first behaviour in ClientNode; Ping events are skipped.
      if (auto* b = std::get_if<BehaviourEvent<ClientNode::Event>>(&*e); b && b->event.index() == 0)
        listener_events.push_back(std::get<0>(b->event));
    }
  }
  // The relay's first listen address, followed by its /p2p and /p2p-circuit. Listening on it makes
  // the listener reserve at the relay.
  Multiaddr reservation_addr() const {
    auto a = relay->listen_addrs().at(0).with_p2p(relay->local_peer_id());
    a.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
    return a;
  }
  // Waits (on the io_context) until `pred` holds or `limit` passes.
  template <class P>
  awaitable<bool> until(P pred, Duration limit = 10000ms) {
    asio::steady_timer t(io);
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) co_return false;
      t.expires_after(10ms);
      co_await t.async_wait(use_nothrow);
    }
    co_return true;
  }
  // Dials `addr` from the dialer; the established connection or the error text.
  awaitable<std::variant<ConnectionId, std::string>> dial(Multiaddr addr) {
    auto id = dialer->dial(addr);
    if (!id) co_return std::string(id.error().what());
    // Consumes the dialer's events until this dial's outcome; unrelated events are discarded. The
    // full error text lets tests search for relay status names.
    while (auto e = co_await dialer->next_event()) {
      if (auto* c = std::get_if<SwarmConnectionEstablished>(&*e); c && c->connection == *id) co_return c->connection;
      if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
        co_return f->error.error.full();
    }
    co_return std::string("dialer stopped");
  }
};

TEST(RelaySwarm, ReservesAndCarriesAConnectionThroughTheRelay) {
  Lab lab;
  auto body = [&]() -> awaitable<void> {
    CO_ASSERT(lab.listener->listen_on(lab.reservation_addr()).has_value());
    // Both must arrive: the relayed listen address and the client's reservation event.
    CO_ASSERT(co_await lab.until([&] { return !lab.relayed.empty() && !lab.listener_events.empty(); }));
    auto* accepted = std::get_if<RelayReservationAccepted>(&lab.listener_events.front());
    CO_ASSERT(accepted);
    EXPECT_EQ(accepted->relay_peer_id, lab.relay->local_peer_id());
    EXPECT_FALSE(accepted->renewal);
    // The relay has no external address yet, so the reservation announces none and the listener
    // keeps the address it reached the relay at.
    EXPECT_EQ(lab.relayed.front(), lab.reservation_addr()) << lab.relayed.front().to_string();
    EXPECT_EQ(lab.relay->behaviour().get<RelayServer>().reservations(), 1u);

    // Through the circuit: a stream echoes 3 MiB intact, both ways at once.
    auto target = lab.relayed.front().with_p2p(lab.listener->local_peer_id());
    auto r = co_await lab.dial(target);
    CO_ASSERT(std::holds_alternative<ConnectionId>(r));
    auto conn = lab.dialer->connection(std::get<ConnectionId>(r));
    CO_ASSERT(conn);
    EXPECT_EQ(conn->remote_peer(), lab.listener->local_peer_id());
    EXPECT_TRUE(conn->remote_addr().has(Protocol::P2pCircuit));
    std::vector<std::string> protos{std::string(kEcho)};
    auto s = co_await conn->open_stream(protos);
    CO_ASSERT(s.has_value());
    std::vector<std::uint8_t> sent(3 << 20);
    // Adding i / 4096 shifts the pattern per 4 KiB block, so bytes that land in the wrong block
    // differ.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    auto writer = [&]() -> awaitable<void> {
      auto w = co_await s->write(sent);
      EXPECT_TRUE(w);
      s->close_write();
    };
    // The writer runs alongside the read below, so data flows in both directions of the circuit at
    // once.
    asio::co_spawn(lab.io, writer, asio::detached);
    std::vector<std::uint8_t> got(sent.size());
    auto rd = co_await s->read_exact(got);
    CO_ASSERT(rd.has_value());
    EXPECT_TRUE(got == sent);
    std::array<std::uint8_t, 1> one{};
    auto end = co_await s->read_some(one);
    EXPECT_TRUE(end && *end == 0) << "the echo ends with the stream";
    // The relayed connection is still open, so its circuit is still counted.
    EXPECT_EQ(lab.relay->behaviour().get<RelayServer>().circuits(), 1u);
    // Both ends see the circuit as a connection to each other.
    EXPECT_TRUE(lab.listener->is_connected(lab.dialer->local_peer_id()));
  };
  testing::run(lab.io, body, 60s);
  bool accepted = false;
  // Checked after run() returns, once every relay event has been pumped into relay_log.
  for (const auto& l : lab.relay_log) accepted = accepted || l.starts_with("circuit_accepted");
  EXPECT_TRUE(accepted);
}

TEST(RelaySwarm, RefusesCircuitsPastTheLimitsAndWithoutReservation) {
  Lab lab;
  auto body = [&]() -> awaitable<void> {
    // No reservation yet.
    auto target = lab.reservation_addr().with_p2p(lab.listener->local_peer_id());
    // Before any reservation, the relay answers NO_RESERVATION, which surfaces in the dial error.
    auto none = co_await lab.dial(target);
    CO_ASSERT(std::holds_alternative<std::string>(none));
    EXPECT_NE(std::get<std::string>(none).find("NO_RESERVATION"), std::string::npos) << std::get<std::string>(none);

    CO_ASSERT(lab.listener->listen_on(lab.reservation_addr()).has_value());
    CO_ASSERT(co_await lab.until([&] { return !lab.relayed.empty(); }));
    // Each dial opens a new circuit, dialer to listener, until both reach the per-peer cap of 4.
    for (int i = 0; i < 4; ++i) {
      auto r = co_await lab.dial(target);
      EXPECT_TRUE(std::holds_alternative<ConnectionId>(r)) << i << ": " << std::get<std::string>(r);
    }
    auto fifth = co_await lab.dial(target);
    CO_ASSERT(std::holds_alternative<std::string>(fifth));
    EXPECT_NE(std::get<std::string>(fifth).find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos)
        << std::get<std::string>(fifth);
    // The refused fifth dial left no circuit counted.
    EXPECT_EQ(lab.relay->behaviour().get<RelayServer>().circuits(), 4u);

    // A connection closed ends its circuit and frees its slot.
    lab.dialer->disconnect_peer_id(lab.listener->local_peer_id());
    // (A connection that closes with bytes unread resets its circuit: the relay must still end it.)
    CO_ASSERT(co_await lab.until([&] { return lab.relay->behaviour().get<RelayServer>().circuits() == 0; }));
    // With all four slots freed, a new circuit is admitted again.
    auto again = co_await lab.dial(target);
    EXPECT_TRUE(std::holds_alternative<ConnectionId>(again));
  };
  testing::run(lab.io, body, 60s);
}

TEST(RelaySwarm, ReservationEndsWhenTheRelayGoesAway) {
  Lab lab;
  std::vector<Multiaddr> expired;
  auto body = [&]() -> awaitable<void> {
    CO_ASSERT(lab.listener->listen_on(lab.reservation_addr()).has_value());
    CO_ASSERT(co_await lab.until([&] { return !lab.relayed.empty(); }));
    // Exactly one relayed listen address so far.
    EXPECT_EQ(lab.listener->listen_addrs(), lab.relayed);
    // Once the relay has a confirmed external address, reservations name it
    // (a second reservation over the same connection replaces the first).
    lab.relay->add_external_address(ma("/ip4/5.6.7.8/tcp/4001"));
    // Same relay over the same connection, so the relay treats this as a renewal that replaces the
    // earlier entry.
    CO_ASSERT(lab.listener->listen_on(lab.reservation_addr()).has_value());
    const auto announced = ma("/ip4/5.6.7.8/tcp/4001/p2p/" + lab.relay->local_peer_id().to_base58() + "/p2p-circuit");
    CO_ASSERT(co_await lab.until([&] { return lab.relayed.size() == 2; }));
    EXPECT_EQ(lab.relayed.back(), announced);
    // Still one, since both reservations used the one connection.
    EXPECT_EQ(lab.relay->behaviour().get<RelayServer>().reservations(), 1u);
    // Closing the connection drops its reservation at the relay. The listener is expected to
    // withdraw its relayed listen addresses.
    lab.relay->disconnect_peer_id(lab.listener->local_peer_id());
    CO_ASSERT(co_await lab.until([&] { return lab.listener->listen_addrs().empty(); }));
    // A peer that runs no relay: the reservation fails and the listener ends.
    auto at_dialer = lab.relayed.front();
    // The dialer listens but runs no RelayServer, so the hop protocol cannot be negotiated and the
    // error text mentions "protocol".
    CO_ASSERT(lab.dialer->listen_on(testing::kLoopback).has_value());
    auto no_relay = lab.dialer->listen_addrs().at(0).with_p2p(lab.dialer->local_peer_id());
    no_relay.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
    // Counting events first isolates the one caused by this reservation attempt.
    const auto before = lab.listener_events.size();
    CO_ASSERT(lab.listener->listen_on(no_relay).has_value());
    CO_ASSERT(co_await lab.until([&] { return lab.listener_events.size() > before; }));
    auto* failed = std::get_if<RelayReservationFailed>(&lab.listener_events.back());
    CO_ASSERT(failed);
    EXPECT_NE(failed->error.find("protocol"), std::string::npos) << failed->error;
    EXPECT_TRUE(lab.listener->listen_addrs().empty());
    (void)at_dialer;
  };
  testing::run(lab.io, body, 60s);
}

}  // namespace
}  // namespace p2p
