/*
 * Tests the bitswap client and server: each Node pairs an in-memory block store with a Bitswap
 * instance, and Wire carries queued outbound messages between nodes through the real
 * length-prefixed framing and decoding before draining each node's client events. Block buffer
 * tests count page faults and resident memory around the pool's warm and release calls.
 * BitswapServer tests drive the server alone with hand-built wantlists and read what next_outbound
 * yields, with FakeReads standing in for block reads done outside the server. Most tests follow
 * the same order: connect peers, ask with get, run the wire until no node has anything queued,
 * then check events, stores and ledgers.
 */
#include "p2p/protocols/bitswap/bitswap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"
#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Blocks live in a map keyed by the CID's byte encoding. The gets counter and the refuse_puts
// switch let tests see whether the store was read and make storing fail.
class MemoryBlockStore : public BlockStore {
 public:
  // Every call counts, hits and misses alike, so a test can assert that the store was never read.
  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    ++gets;
    auto it = blocks.find(cid.to_bytes());
    // A missing block is a success holding an empty optional, not an error.
    if (it == blocks.end()) return std::optional<BlockBytes>{};
    return std::optional<BlockBytes>(BlockBytes(it->second));
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> in) override {
    // The reason the client reports later joins these as "<store failed text>: disk full: No space
    // left on device", as the store-failure test expects.
    if (refuse_puts) return std::unexpected(velquin::ContextError("No space left on device").context("disk full"));
    // try_emplace keeps the first copy of a CID, so a block stored twice is not replaced.
    for (auto& [cid, data] : in) blocks.try_emplace(cid.to_bytes(), data.to_vector());
    return {};
  }
  // The CID is the raw SHA-256 of the bytes, so a key always matches its content; tests use add
  // both to seed a node and to learn the CID to ask for.
  Cid add(const Bytes& data) {
    Cid cid = Cid::raw_sha256(data);
    blocks.emplace(cid.to_bytes(), data);
    return cid;
  }
  std::map<Bytes, Bytes> blocks;
  int gets = 0;
  bool refuse_puts = false;  // put_many fails, as a full disk would make it
};

// ---- block buffers -----------------------------------------------------------

long thread_minor_faults() {
  // RUSAGE_THREAD counts only this thread's faults, so memory touched by other threads does not
  // skew the measure. ru_minflt counts faults served without I/O, such as the first touch of a
  // fresh anonymous page.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

std::size_t resident_kib() {
  // VmRSS is given in kB; std::stoul skips the spaces before the number and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  // Reached when the line is absent, for example where /proc cannot be read.
  return 0;
}

TEST(BlockBuffers, WarmedBuffersAreTakenWithoutFaultingAndTheirCountIsBounded) {
  // Just over 4 MiB, well above the pool's 256 KiB minimum, so these buffers are pooled.
  constexpr std::size_t kSize = (4u << 20) + 1024;
  constexpr std::size_t kCount = 4;
  // 4,195,328 / 4096 truncates to 1024 pages, so the bound below allows 256 faults for all four
  // buffers together.
  constexpr long kPagesPerBuffer = kSize / 4096;
  // Empties the idle list, so the buffers warmed next are the only idle ones.
  release_idle_block_buffers();
  // Warming takes all four at once, writes one byte per page and gives them back to wait idle.
  warm_block_buffers(kCount, kSize);
  const long before = thread_minor_faults();
  {
    std::vector<std::shared_ptr<std::uint8_t[]>> taken;
    for (std::size_t i = 0; i < kCount; ++i) {
      // 4,195,228 bytes fits a warmed 4,195,328-byte buffer and uses more than half of it, which
      // is the rule the pool's take applies when it reuses one.
      taken.push_back(make_block_buffer(kSize - 100));  // a block a little smaller takes a warmed buffer too
      // Writing every byte touches every page; fresh buffers would fault about 1024 pages each,
      // some 4096 in all.
      std::memset(taken.back().get(), 0xab, kSize - 100);
    }
    // Fresh buffers would fault every page of them here.
    EXPECT_LT(thread_minor_faults() - before, kPagesPerBuffer / 4) << "the warmed buffers were not the ones taken";
  }

  // However many are asked for, the pool keeps what it keeps idle (64 MiB).
  release_idle_block_buffers();
  const std::size_t rss_before = resident_kib();
  // Warming caps the count at 64 MiB / 4,195,328 = 15 buffers, so asking for 1000 holds about 60
  // MiB instead of about 4 GiB.
  warm_block_buffers(1000, kSize);
  // 96 << 10 KiB is 96 MiB, room for the 15 kept buffers plus slack.
  EXPECT_LT(resident_kib(), rss_before + (96u << 10)) << "warming 1000 buffers of 4 MiB held more than the pool keeps";
  // Frees the idle buffers so later tests do not start with 60 MiB resident.
  release_idle_block_buffers();
}

// ---- the core ------------------------------------------------------------------

PeerId peer_named(std::uint8_t n) { return PeerId::from_bytes(Multihash::sha2_256(Bytes{n}).to_bytes()).value(); }

// Distinct pseudo-random content: a 4 KiB xorshift page repeated, each page stamped with
// the seed and its offset.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  std::uint8_t page[4096];
  // The +1 makes seed 0 start the state at 1; xorshift would stay at 0 forever from a zero state.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : page) {
    // One xorshift step per byte; each byte keeps the low 8 bits of the state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  Bytes out(size);
  for (std::size_t off = 0; off < size; off += sizeof page) {
    // The last page may be partial: for size 1000 a single 1000-byte copy is made.
    const std::size_t n = std::min(sizeof page, size - off);
    std::memcpy(out.data() + off, page, n);
    // Seed in the high 32 bits and page offset in the low ones, so every page of every block
    // differs and a page delivered out of place changes the bytes.
    const std::uint64_t stamp = (static_cast<std::uint64_t>(seed) << 32) | off;
    // A final piece shorter than 8 bytes gets only the leading bytes of the stamp.
    std::memcpy(out.data() + off, &stamp, std::min(n, sizeof stamp));
  }
  return out;
}

// store is declared before bitswap, so it is constructed before being handed to Bitswap's
// constructor.
struct Node {
  // Each number gives a distinct peer id, derived from the hash of that single byte.
  explicit Node(std::uint8_t n) : id(peer_named(n)), bitswap(store) {}
  PeerId id;
  MemoryBlockStore store;
  Bitswap bitswap;
  // Client events collected by drain, in the order next_event gave them.
  std::vector<BitswapClientEvent> events;
  void drain() {
    while (auto e = bitswap.next_event()) events.push_back(std::move(*e));
  }
};

// Carries messages between nodes as the swarm would: framed, read back under
// the 8 MiB limit, decoded. Nodes listed in `mute` get their messages dropped.
struct Wire {
  std::vector<Node*> nodes;
  // Counts every message taken from a queue, including those to peers not on the wire.
  std::size_t messages = 0;
  // Size of the largest decoded message body seen, to check the one-block-per-message rule.
  std::size_t largest = 0;

  // Tells each node about every other one, n·(n−1) calls, so every node is both asker and server
  // to the rest.
  void connect_all() {
    for (auto* a : nodes) {
      for (auto* b : nodes) {
        if (a != b) a->bitswap.on_peer_connected(b->id);
      }
    }
  }
  Node* find(const PeerId& id) {
    for (auto* n : nodes) {
      if (n->id == id) return n;
    }
    // A peer id not on the wire yields nullptr, and step then drops its messages.
    return nullptr;
  }
  // One step: every node sends what it has queued. Returns false when all were quiet.
  bool step() {
    bool any = false;
    for (auto* n : nodes) {
      // A node's whole queue is sent before the next node's turn; answers queued by receivers go
      // out when their own turn comes, in this step or the next.
      while (auto out = n->bitswap.next_outbound()) {
        any = true;
        const Bytes framed = frame_bitswap_message(out->second);
        // Reading back under kBitswapMaxMessageBytes makes a message over the limit fail the
        // reader, and with it the test.
        LengthPrefixedReader reader(kBitswapMaxMessageBytes);
        auto r = reader.on_bytes(framed);
        EXPECT_TRUE(r) << r.error().what();
        // Stops run on a framing error instead of looping on it.
        if (!r) return false;
        // Each framed message holds exactly one frame.
        const Bytes body = reader.next_frame().value();
        ++messages;
        largest = std::max(largest, body.size());
        Node* to = find(out->first);
        // A message to a peer not on the wire is dropped, just as a silent peer would leave it
        // unanswered.
        if (!to) continue;
        to->bitswap.on_message(n->id, decode_bitswap_message(body).value());
      }
      // Events are collected after each node's sends, so those raised by messages it received
      // earlier are kept.
      n->drain();
    }
    return any;
  }
  // Loops until one full step in which no node had anything queued.
  void run() {
    while (step()) {
    }
  }
};

template <class T>
std::vector<T> events_of(const Node& n) {
  std::vector<T> out;
  for (const auto& e : n.events) {
    if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
  }
  return out;
}

TEST(Bitswap, SixteenFullSizeBlocksArriveIntact) {
  Node client(1), server(2);
  std::vector<Cid> cids;
  std::vector<Bytes> blocks;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Sixteen distinct blocks of 4,194,320 bytes, each just over 4 MiB.
    blocks.push_back(pattern(4194320, i));
    cids.push_back(server.store.add(blocks.back()));
  }
  Wire wire{{&client, &server}};
  wire.connect_all();
  std::map<BitswapQueryId, std::size_t> query_index;
  // Events may arrive in any order, so each query id maps back to the index of its block.
  for (std::size_t i = 0; i < cids.size(); ++i) query_index[client.bitswap.get(cids[i])] = i;
  wire.run();

  const auto got = events_of<BitswapBlockReceived>(client);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_TRUE(events_of<BitswapQueryFailed>(client).empty());
  for (const auto& e : got) {
    const std::size_t i = query_index.at(e.id);
    EXPECT_EQ(e.cid, cids[i]);
    EXPECT_TRUE(e.data == blocks[i]) << "block " << i;
    ASSERT_TRUE(e.from);
    EXPECT_EQ(*e.from, server.id);
    // at throws if the block was not stored, failing the test.
    EXPECT_TRUE(client.store.blocks.at(cids[i].to_bytes()) == blocks[i]);
  }
  // One block per message: two would pass the 8 MiB limit.
  EXPECT_LE(wire.largest, kBitswapMaxMessageBytes);
  // Larger than the block itself, so each block travelled whole in a single message.
  EXPECT_GT(wire.largest, 4194320u);
  // The server holds no pending wants of the client once all were served.
  EXPECT_EQ(server.bitswap.server().ledger_size(client.id), 0u);
  EXPECT_EQ(client.bitswap.client().open_queries(), 0u);
}

// Wrong bytes for a wanted block are dropped and the want stays open; when
// asked to, the client names the peer that sent them (a download drops such
// a provider), and also a block that arrived after its want ended.
TEST(Bitswap, ABlockWithTheWrongHashIsDropped) {
  // The same exchange runs without and then with reporting of unwanted blocks.
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "reporting unwanted blocks" : "not reporting them");
    Node client(1), server(2);
    client.bitswap.client().report_unwanted_blocks(report);
    const Bytes data = pattern(1000, 7);
    const Cid cid = server.store.add(data);
    client.bitswap.on_peer_connected(server.id);
    const BitswapQueryId q = client.bitswap.get(cid);
    // The want is taken and thrown away; the client's messages are built by hand below.
    ASSERT_TRUE(client.bitswap.next_outbound());

    Bytes forged = data;
    // One flipped bit gives bytes that hash to a different CID.
    forged[500] ^= 1;
    BitswapMessage evil;
    // The prefix is that of the wanted CID, but the CID the client derives from these bytes is
    // another one, as the check of the reported CID shows.
    evil.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(forged)});
    client.bitswap.on_message(server.id, evil);
    client.drain();
    EXPECT_TRUE(events_of<BitswapBlockReceived>(client).empty());
    EXPECT_TRUE(events_of<BitswapQueryFailed>(client).empty());
    const auto unwanted = events_of<BitswapUnwantedBlock>(client);
    ASSERT_EQ(unwanted.size(), report ? 1u : 0u);
    if (report) {
      EXPECT_EQ(unwanted[0].from, server.id);
      ASSERT_TRUE(unwanted[0].cid);
      EXPECT_EQ(*unwanted[0].cid, Cid::raw_sha256(forged)) << "the CID the bytes hash to";
    }
    // The forged bytes were not stored.
    EXPECT_TRUE(client.store.blocks.empty());
    // The want is still open, waiting for the right bytes.
    EXPECT_EQ(client.bitswap.client().open_queries(), 1u);

    BitswapMessage good;
    good.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(data)});
    client.bitswap.on_message(server.id, good);
    client.drain();
    const auto got = events_of<BitswapBlockReceived>(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, q);
    EXPECT_EQ(got[0].data, data);
    // The same block again, its want over: unwanted, with its true CID.
    client.bitswap.on_message(server.id, good);
    client.drain();
    EXPECT_EQ(events_of<BitswapBlockReceived>(client).size(), 1u);
    // With reporting on, the forged block and the late duplicate give two unwanted events.
    EXPECT_EQ(events_of<BitswapUnwantedBlock>(client).size(), report ? 2u : 0u);
  }
}

// A want sent to one peer goes to that peer alone, also when others that
// hold the block are connected or connect later; it fails at once when
// that peer is not connected.
TEST(Bitswap, AWantForOnePeerAsksNobodyElse) {
  Node client(1), b(2), c(3), late(4);
  const Bytes data = pattern(3000, 9);
  const Cid cid = b.store.add(data);
  // c and late hold the same block as b, so any want reaching them could be served.
  c.store.add(data);
  late.store.add(data);
  Wire wire{{&client, &b, &c, &late}};
  // Only b and c are connected to the client here; late connects after the want is made.
  for (Node* n : {&b, &c}) {
    client.bitswap.on_peer_connected(n->id);
    n->bitswap.on_peer_connected(client.id);
  }
  // The want is tied to b alone.
  const BitswapQueryId q = client.bitswap.get(cid, b.id);
  client.bitswap.on_peer_connected(late.id);
  late.bitswap.on_peer_connected(client.id);
  wire.run();
  const auto got = events_of<BitswapBlockReceived>(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, q);
  EXPECT_EQ(got[0].from, b.id);
  EXPECT_EQ(c.bitswap.server().ledger_size(client.id), 0u);
  EXPECT_EQ(late.bitswap.server().ledger_size(client.id), 0u);
  // Exactly two messages crossed the wire: nothing went to c or late.
  EXPECT_EQ(wire.messages, 2u) << "one want to b, one block back";

  // peer_named(9) was never connected, so this want has nobody to go to.
  const BitswapQueryId lost = client.bitswap.get(Cid::raw_sha256(Bytes{7}), peer_named(9));
  client.drain();
  const auto failed = events_of<BitswapQueryFailed>(client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, lost);
  EXPECT_EQ(failed[0].reason, kBitswapNoPeers);
  EXPECT_EQ(failed[0].why, BitswapFailure::NoPeers);
}

TEST(Bitswap, DontHaveFromEveryAskedPeerFailsTheQuery) {
  Node client(1), b(2), c(3);
  const Cid missing = Cid::raw_sha256(Bytes{4, 5, 6});
  Wire wire{{&client, &b, &c}};
  // Both b and c are asked and both lack the block.
  wire.connect_all();
  const BitswapQueryId q = client.bitswap.get(missing);
  wire.run();
  const auto failed = events_of<BitswapQueryFailed>(client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, q);
  EXPECT_EQ(failed[0].cid, missing);
  EXPECT_EQ(failed[0].reason, kBitswapAllDontHave);
  EXPECT_EQ(failed[0].why, BitswapFailure::AllDontHave);
  // The peers were told to drop the want they could not serve.
  EXPECT_EQ(b.bitswap.server().ledger_size(client.id), 0u);
  EXPECT_EQ(c.bitswap.server().ledger_size(client.id), 0u);
}

TEST(Bitswap, ABlockTheStoreRefusesIsNotReportedReceived) {
  Node client(1), server(2);
  const Bytes data = pattern(5000, 7);
  const Cid cid = server.store.add(data);
  // The client's put_many now fails, so the received block cannot be stored.
  client.store.refuse_puts = true;
  Wire wire{{&client, &server}};
  wire.connect_all();
  const BitswapQueryId q = client.bitswap.get(cid);
  wire.run();
  EXPECT_TRUE(events_of<BitswapBlockReceived>(client).empty()) << "the block was never stored";
  const auto failed = events_of<BitswapQueryFailed>(client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, q);
  EXPECT_EQ(failed[0].cid, cid);
  // The reason joins the store-failure text, the context and the store's message with ": ".
  EXPECT_EQ(failed[0].reason, std::string(kBitswapStoreFailed) + ": disk full: No space left on device");
  EXPECT_EQ(failed[0].why, BitswapFailure::StoreFailed);
  EXPECT_TRUE(client.store.blocks.empty());
  // The failed query is closed, not left waiting.
  EXPECT_EQ(client.bitswap.client().open_queries(), 0u);

  // The want is gone: the same CID is asked for afresh and arrives once the store works.
  client.store.refuse_puts = false;
  // Asking again sends a fresh want and gets a new query id.
  const BitswapQueryId again = client.bitswap.get(cid);
  wire.run();
  const auto got = events_of<BitswapBlockReceived>(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, again);
  EXPECT_TRUE(got[0].data == data);
}

TEST(Bitswap, OneSilentPeerKeepsTheQueryOpenUntilItLeaves) {
  Node client(1), b(2);
  // Not on the wire: messages to it are counted and dropped by Wire::step.
  const PeerId silent = peer_named(9);
  const Cid missing = Cid::raw_sha256(Bytes{4, 5, 6});
  Wire wire{{&client, &b}};
  wire.connect_all();
  // Only the client knows this peer, so the want goes to it as well as to b.
  client.bitswap.on_peer_connected(silent);
  const BitswapQueryId q = client.bitswap.get(missing);
  wire.run();  // b says DONT_HAVE; the message to `silent` goes nowhere
  // b's DONT_HAVE alone does not fail the query while the silent peer may still answer.
  EXPECT_TRUE(client.events.empty());
  // With the last asked peer gone, the query fails with NoPeers.
  client.bitswap.on_peer_disconnected(silent);
  client.drain();
  const auto failed = events_of<BitswapQueryFailed>(client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, q);
  EXPECT_EQ(failed[0].reason, kBitswapNoPeers);
  EXPECT_EQ(failed[0].why, BitswapFailure::NoPeers);
}

TEST(Bitswap, NobodyToAskFailsAtOnce) {
  Node client(1);
  const BitswapQueryId q = client.bitswap.get(Cid::raw_sha256(Bytes{1}));
  client.drain();
  const auto failed = events_of<BitswapQueryFailed>(client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, q);
  EXPECT_EQ(failed[0].reason, kBitswapNoPeers);
  EXPECT_EQ(failed[0].why, BitswapFailure::NoPeers);
  // Failing at once queued no message.
  EXPECT_FALSE(client.bitswap.next_outbound());
}

TEST(Bitswap, TheLocalBlockStoreIsAskedFirst) {
  Node client(1);
  // A connected peer exists, but the local store is checked first and holds the block.
  client.bitswap.on_peer_connected(peer_named(2));
  const Bytes data{1, 2, 3};
  const Cid cid = client.store.add(data);
  const BitswapQueryId q = client.bitswap.get(cid);
  client.drain();
  const auto got = events_of<BitswapBlockReceived>(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, q);
  EXPECT_EQ(got[0].data, data);
  // An empty from marks a block found locally.
  EXPECT_FALSE(got[0].from);
  EXPECT_FALSE(client.bitswap.next_outbound());
}

TEST(Bitswap, CancelIsHonouredOnBothSides) {
  Node client(1), server(2);
  const Bytes data = pattern(2000, 3);
  const Cid cid = server.store.add(data);
  client.bitswap.on_peer_connected(server.id);
  const BitswapQueryId q = client.bitswap.get(cid);
  // Taken straight from the queue, without Wire, so the want and the cancel can be inspected one
  // by one.
  auto want = client.bitswap.next_outbound();
  ASSERT_TRUE(want);
  ASSERT_EQ(want->second.wantlist.size(), 1u);
  EXPECT_EQ(want->second.wantlist[0].want_type, WantType::Block);
  // The client's want asks to be told DONT_HAVE.
  EXPECT_TRUE(want->second.wantlist[0].send_dont_have);
  server.bitswap.on_message(client.id, want->second);
  // The server holds the want because its answer is not yet built.
  EXPECT_EQ(server.bitswap.server().ledger_size(client.id), 1u);

  client.bitswap.cancel(q);
  auto cancel = client.bitswap.next_outbound();
  ASSERT_TRUE(cancel);
  ASSERT_EQ(cancel->second.wantlist.size(), 1u);
  EXPECT_TRUE(cancel->second.wantlist[0].cancel);
  // The cancel names the wanted CID's byte encoding.
  EXPECT_EQ(cancel->second.wantlist[0].cid, cid.to_bytes());
  server.bitswap.on_message(client.id, cancel->second);
  EXPECT_EQ(server.bitswap.server().ledger_size(client.id), 0u);
  EXPECT_FALSE(server.bitswap.next_outbound());
  // The want was dropped before any answer was built, so the server never read the store.
  EXPECT_EQ(server.store.gets, 0);  // nothing was read for the cancelled want

  // A block arriving after the cancel is neither reported nor stored.
  BitswapMessage late;
  // The block arrives after the cancel, as if it crossed the cancel in flight.
  late.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(data)});
  client.bitswap.on_message(server.id, late);
  client.drain();
  EXPECT_TRUE(client.events.empty());
  EXPECT_TRUE(client.store.blocks.empty());
}

TEST(BitswapServer, AnswersEachKindOfWant) {
  MemoryBlockStore store;
  const Bytes held_data{7, 7, 7};
  const Cid held = store.add(held_data);
  const Cid missing = Cid::raw_sha256(Bytes{8});
  const PeerId peer = peer_named(1);
  const struct {
    const char* why;
    Cid cid;
    WantType type;
    bool send_dont_have;
    std::optional<BlockPresenceType> presence;  // expected presence answer
    bool block;                                 // expected block answer
    // Wants the server still holds after answering: per the table, a want for a held block is
    // dropped, one for a missing block is kept.
    std::size_t ledger_after;
  } cases[] = {
      {"want-have, held", held, WantType::Have, true, BlockPresenceType::Have, false, 0},
      {"want-have, held, no dont-have asked", held, WantType::Have, false, BlockPresenceType::Have, false, 0},
      {"want-have, missing", missing, WantType::Have, true, BlockPresenceType::DontHave, false, 1},
      {"want-have, missing, no dont-have asked", missing, WantType::Have, false, std::nullopt, false, 1},
      {"want-block, held", held, WantType::Block, true, std::nullopt, true, 0},
      {"want-block, missing", missing, WantType::Block, true, BlockPresenceType::DontHave, false, 1},
      {"want-block, missing, no dont-have asked", missing, WantType::Block, false, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so ledgers do not carry over from one case to the next.
    BitswapServer server(store);
    BitswapMessage m;
    // Priority 1, no cancel; only the want type and send_dont_have change from case to case.
    m.wantlist.push_back(WantlistEntry{c.cid.to_bytes(), 1, false, c.type, c.send_dont_have});
    server.on_message(peer, m);
    auto out = server.next_outbound();
    EXPECT_EQ(server.ledger_size(peer), c.ledger_after) << c.why;
    // Cases expecting neither a presence nor a block expect no message at all.
    if (!c.presence && !c.block) {
      EXPECT_FALSE(out) << c.why;
      continue;
    }
    ASSERT_TRUE(out) << c.why;
    EXPECT_EQ(out->first, peer);
    if (c.presence) {
      ASSERT_EQ(out->second.block_presences.size(), 1u) << c.why;
      EXPECT_EQ(out->second.block_presences[0].type, *c.presence) << c.why;
      EXPECT_EQ(out->second.block_presences[0].cid, c.cid.to_bytes()) << c.why;
    }
    if (c.block) {
      ASSERT_EQ(out->second.payload.size(), 1u) << c.why;
      EXPECT_EQ(out->second.payload[0].data, held_data);
      // Recomputing the CID from the prefix and the sent bytes checks that the answer matches the
      // want.
      EXPECT_EQ(cid_from_prefix(out->second.payload[0].prefix, out->second.payload[0].data).value(), c.cid);
    }
  }
}

TEST(BitswapServer, AWaitingWantIsServedWhenTheBlockArrives) {
  MemoryBlockStore store;
  BitswapServer server(store);
  const PeerId peer = peer_named(1);
  const Bytes data{1, 1, 2, 3, 5, 8};
  const Cid cid = Cid::raw_sha256(data);
  BitswapMessage m;
  // send_dont_have is false, so a missing block is answered with nothing.
  m.wantlist.push_back(WantlistEntry{cid.to_bytes(), 1, false, WantType::Block, false});
  server.on_message(peer, m);
  // The block is missing, so nothing is queued and the want waits.
  EXPECT_FALSE(server.next_outbound());
  store.add(data);
  // Adding to the store alone is not seen by the server; blocks_added tells it the CID is now
  // held.
  server.blocks_added(std::vector<Cid>{cid});
  auto out = server.next_outbound();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.payload.size(), 1u);
  EXPECT_EQ(out->second.payload[0].data, data);
  EXPECT_EQ(server.ledger_size(peer), 0u);
}

TEST(BitswapServer, FullWantlistReplacesTheLedgerAndPriorityOrdersAnswers) {
  MemoryBlockStore store;
  BitswapServerConfig config;
  // A 200-byte encoded limit leaves room for about one 100-byte block, so each block needs its own
  // message.
  config.max_message_bytes = 200;  // room for about one 100-byte block per message
  BitswapServer server(store, config);
  const PeerId peer = peer_named(1);
  const Cid low = store.add(Bytes(100, 1));
  const Cid high = store.add(Bytes(100, 2));
  const Cid dropped = Cid::raw_sha256(Bytes{3});
  BitswapMessage first;
  // This want, priority 5, should vanish when the full wantlist arrives.
  first.wantlist.push_back(WantlistEntry{dropped.to_bytes(), 5, false, WantType::Block, false});
  server.on_message(peer, first);
  EXPECT_EQ(server.ledger_size(peer), 1u);

  BitswapMessage full;
  full.full = true;
  full.wantlist.push_back(WantlistEntry{low.to_bytes(), 1, false, WantType::Block, false});
  full.wantlist.push_back(WantlistEntry{high.to_bytes(), 9, false, WantType::Block, false});
  server.on_message(peer, full);
  // The full wantlist replaced the ledger: two wants, the earlier one gone.
  EXPECT_EQ(server.ledger_size(peer), 2u);
  std::vector<Bytes> order;
  while (auto out = server.next_outbound()) {
    // Each message, once encoded, stays within the configured limit.
    EXPECT_LE(encode_bitswap_message(out->second).size(), 200u);
    for (const auto& b : out->second.payload) order.push_back(b.data.to_vector());
  }
  ASSERT_EQ(order.size(), 2u);
  // The priority-9 block comes first, even though it was listed second.
  EXPECT_EQ(order[0], Bytes(100, 2));
  EXPECT_EQ(order[1], Bytes(100, 1));
  EXPECT_EQ(server.ledger_size(peer), 0u);
}

// Reads done elsewhere: what the server asks of them and when.
class FakeReads final : public BlockReads {
 public:
  // nullopt means the read is not back yet; a result is handed over once and then erased.
  std::optional<Outcome> take(const PeerId&, const Cid& cid) override {
    auto it = done.find(cid.to_bytes());
    if (it == done.end()) return std::nullopt;
    auto out = std::move(it->second);
    done.erase(it);
    return out;
  }
  void want(const PeerId&, std::span<const Cid> next, bool start) override {
    calls.emplace_back(std::vector<Cid>(next.begin(), next.end()), start);
  }
  // At most two reads are asked for at a time, as the {a, b} window shows.
  std::size_t window() const override { return 2; }
  std::map<Bytes, Outcome> done;                         // reads back, not yet taken
  std::vector<std::pair<std::vector<Cid>, bool>> calls;  // want()'s arguments, in order
};

TEST(BitswapServer, WithReadsElsewhereAnswersWaitForTheirBlocksInOrderAndDroppedWantsStopTheirReads) {
  MemoryBlockStore store;
  FakeReads reads;
  BitswapServer server(store);
  server.set_reads(&reads);
  const PeerId peer = peer_named(1);
  const Cid a = store.add(Bytes(100, 1)), b = store.add(Bytes(100, 2)), c = store.add(Bytes(100, 3));
  BitswapMessage m;
  for (const auto& cid : {a, b, c})
    m.wantlist.push_back(WantlistEntry{cid.to_bytes(), 1, false, WantType::Block, true});
  server.on_message(peer, m);
  ASSERT_EQ(reads.calls.size(), 1u);
  // The first call, while the message is handled, asks for nothing to start.
  EXPECT_FALSE(reads.calls.back().second) << "no read starts before the peer's answers are built";

  // Building the answers asks for the first window; nothing can be sent until reads complete.
  EXPECT_FALSE(server.next_outbound()) << "nothing is read yet";
  ASSERT_EQ(reads.calls.size(), 2u);
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{a, b}, true})) << "the next window, in order";

  // b is back before a.
  reads.done.emplace(b.to_bytes(), std::optional<BlockBytes>(BlockBytes(Bytes(100, 2))));
  EXPECT_FALSE(server.next_outbound()) << "b waits for a, asked first";
  reads.done.emplace(a.to_bytes(), std::optional<BlockBytes>(BlockBytes(Bytes(100, 1))));
  // With a back as well, both go out in one message, in the order asked.
  auto out = server.next_outbound();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.payload.size(), 2u);
  EXPECT_EQ(out->second.payload[0].data, Bytes(100, 1));
  EXPECT_EQ(out->second.payload[1].data, Bytes(100, 2));
  // The window moves on to c, the one read left.
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{c}, true}));

  // A failed read is answered as a block not held.
  reads.done.emplace(c.to_bytes(), std::unexpected(velquin::ContextError("Input/output error")));
  out = server.next_outbound();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.block_presences.size(), 1u);
  EXPECT_EQ(out->second.block_presences[0].type, BlockPresenceType::DontHave);
  EXPECT_EQ(store.gets, 0) << "the server never reads the store itself";

  // A cancel, and a peer leaving, drop the reads of what is no longer wanted.
  BitswapMessage cancel;
  cancel.wantlist.push_back(WantlistEntry{c.to_bytes(), 1, true, WantType::Block, false});
  server.on_message(peer, cancel);
  // An empty list with start false stops the reads of dropped wants.
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{}, false}));
  // The same wants again restart reads from a.
  server.on_message(peer, m);
  EXPECT_FALSE(server.next_outbound());
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{a, b}, true}));
  server.on_peer_disconnected(peer);
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{}, false}));
}

TEST(BitswapServer, WithReadsElsewhereABlockCarriedToTheNextMessageIsNotReadAgain) {
  MemoryBlockStore store;
  FakeReads reads;
  BitswapServerConfig config;
  config.max_message_bytes = 200;  // room for one 100-byte block per message
  BitswapServer server(store, config);
  server.set_reads(&reads);
  const PeerId peer = peer_named(1);
  const Cid a = store.add(Bytes(100, 1)), b = store.add(Bytes(100, 2));
  BitswapMessage m;
  // send_dont_have is false, so only blocks are answered.
  for (const auto& cid : {a, b}) m.wantlist.push_back(WantlistEntry{cid.to_bytes(), 1, false, WantType::Block, false});
  server.on_message(peer, m);
  reads.done.emplace(a.to_bytes(), std::optional<BlockBytes>(BlockBytes(Bytes(100, 1))));
  reads.done.emplace(b.to_bytes(), std::optional<BlockBytes>(BlockBytes(Bytes(100, 2))));
  // Both reads are back, but the 200-byte limit fits only a.
  auto out = server.next_outbound();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.payload.size(), 1u);
  // b was taken for this message, found no room and waits for the next one.
  EXPECT_EQ(reads.calls.back(), (std::pair<std::vector<Cid>, bool>{{}, true})) << "b is not read a second time";
  out = server.next_outbound();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.payload.size(), 1u);
  EXPECT_EQ(out->second.payload[0].data, Bytes(100, 2));
  EXPECT_EQ(server.ledger_size(peer), 0u);
}

// Answers built into a message that the driver then could not write are
// owed again, as the wants they answered, unless the peer cancelled or
// replaced those wants meanwhile; answers written are not.
TEST(BitswapServer, AnswersOfAMessageNotWrittenAreOwedAgain) {
  MemoryBlockStore store;
  const Cid block = store.add(Bytes(100, 1));
  const Cid have = store.add(Bytes(100, 2));
  const Cid missing = Cid::raw_sha256(Bytes{3});
  const PeerId peer = peer_named(1);
  // Every want here asks for DONT_HAVE, so a missing block gets an answer.
  const auto entry = [](const Cid& cid, WantType type, bool cancel = false) {
    return WantlistEntry{cid.to_bytes(), 1, cancel, type, true};
  };
  // What a message answers: the CIDs of its blocks, HAVEs and DONT_HAVEs.
  struct Answers {
    std::vector<Cid> blocks, haves, dont_haves;
    bool operator==(const Answers&) const = default;
  };
  // Block CIDs are recomputed from prefix and bytes; presences carry CID bytes directly.
  const auto answers_of = [](const BitswapMessage& m) {
    Answers a;
    for (const auto& b : m.payload) a.blocks.push_back(cid_from_prefix(b.prefix, b.data).value());
    for (const auto& p : m.block_presences)
      (p.type == BlockPresenceType::Have ? a.haves : a.dont_haves).push_back(Cid::from_bytes(p.cid).value());
    return a;
  };
  const struct {
    const char* why;
    bool written;                          // the driver wrote the first message before the failure
    std::vector<WantlistEntry> meanwhile;  // what the peer sent in between
    bool full;                             // ... as a full wantlist
    // Answers built after the first message and before the failure; the failure loses these too.
    std::optional<Answers> before;         // built in between (lost with the first)
    std::optional<Answers> again;          // built once the writes failed
  } cases[] = {
      {"lost: every answer is built again", false, {}, false, std::nullopt, Answers{{block}, {have}, {missing}}},
      {"written, then a later write failed: nothing is owed", true, {}, false, std::nullopt, std::nullopt},
      {"the block's want cancelled meanwhile",
       false,
       {entry(block, WantType::Block, true)},
       false,
       std::nullopt,
       Answers{{}, {have}, {missing}}},
      {"a full wantlist meanwhile, of the block alone",
       false,
       {entry(block, WantType::Block)},
       true,
       Answers{{block}, {}, {}},
       Answers{{block}, {}, {}}},
      {"the block asked again meanwhile: owed once",
       false,
       {entry(block, WantType::Block)},
       false,
       Answers{{block}, {}, {}},
       Answers{{block}, {have}, {missing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BitswapServer server(store);
    BitswapMessage m;
    // A held block, a HAVE for a held block and a missing block: one of each answer kind.
    m.wantlist = {entry(block, WantType::Block), entry(have, WantType::Have), entry(missing, WantType::Block)};
    server.on_message(peer, m);
    auto first = server.next_outbound();
    ASSERT_TRUE(first);
    EXPECT_EQ(answers_of(first->second), (Answers{{block}, {have}, {missing}}));
    // Sent answers are not owed again while the message is unconfirmed.
    EXPECT_FALSE(server.next_outbound()) << "nothing is owed while the message is on its way";
    // Marks the first message as delivered, so a later loss leaves nothing owed.
    if (c.written) server.answer_written(peer);
    if (!c.meanwhile.empty()) {
      BitswapMessage between;
      between.wantlist = c.meanwhile;
      between.full = c.full;
      server.on_message(peer, between);
    }
    std::optional<Answers> before;
    // In the full-wantlist case only the block is wanted now, so only it is answered here.
    if (auto out = server.next_outbound()) before = answers_of(out->second);
    EXPECT_EQ(before, c.before);
    // Loses every unwritten answer of this peer: the first message and any built in between.
    server.answers_lost(peer);
    std::optional<Answers> again;
    // When the block was asked again meanwhile, the block, HAVE and DONT_HAVE are built once more,
    // the block counted once though answered twice.
    if (auto out = server.next_outbound()) again = answers_of(out->second);
    EXPECT_EQ(again, c.again);
    EXPECT_FALSE(server.next_outbound()) << "each owed once";
  }
}

// A message of our wants that could not be written is followed by our whole
// wantlist for that peer, which replaces its ledger of ours; the want is
// then served as if nothing had been lost.
TEST(Bitswap, WantsLostOnTheirWayAreSentAgainWhole) {
  Node server(1), client(2), other(3);
  const Bytes data(500, 9);
  const Cid cid = server.store.add(data);
  const Cid elsewhere = Cid::raw_sha256(Bytes{4});
  client.bitswap.on_peer_connected(server.id);
  server.bitswap.on_peer_connected(client.id);
  const auto q = client.bitswap.get(cid);
  // other is not connected, so this want fails at once and goes to nobody.
  client.bitswap.get(elsewhere, other.id);  // not a want of the server's: other is not even connected
  auto lost = client.bitswap.next_outbound();
  ASSERT_TRUE(lost);
  // The message carries wants, not answers.
  EXPECT_FALSE(Bitswap::is_answer(lost->second));
  client.bitswap.on_write_failed(server.id, true);
  client.drain();
  // The lost write does not fail the server's want.
  EXPECT_EQ(events_of<BitswapQueryFailed>(client).size(), 1u) << "only the want of the absent peer fails";

  auto again = client.bitswap.next_outbound();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, server.id);
  // The resend is a full wantlist, so it replaces whatever the server held of the client's wants.
  EXPECT_TRUE(again->second.full);
  // Only the want sent to the server is listed; the want tied to other is not.
  ASSERT_EQ(again->second.wantlist.size(), 1u);
  EXPECT_EQ(again->second.wantlist[0].cid, cid.to_bytes());
  EXPECT_TRUE(again->second.wantlist[0].send_dont_have);

  Wire wire{{&server, &client}};
  // Delivered by hand, since the message was taken from the client's queue above.
  server.bitswap.on_message(client.id, again->second);
  wire.run();
  const auto got = events_of<BitswapBlockReceived>(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, q);
  EXPECT_EQ(got[0].data, data);
}

}  // namespace
}  // namespace p2p
