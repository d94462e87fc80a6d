// The Bitswap sub-behaviour: the Bitswap core ("/ipfs/bitswap/1.2.0") on the
// swarm's streams.
//
//   auto id = swarm.behaviour().bitswap.get(cid);   // BitswapBlockReceived / BitswapQueryFailed follow
//   swarm.behaviour().bitswap.cancel(id);            // no event follows
//
// Inbound streams: each carries length-prefixed messages of at most
// kBitswapMaxMessageBytes, each read straight into a buffer of its own (large
// blocks stay slices of it); the blocks' CIDs are rebuilt on work threads
// while the next message is read, and messages reach the core in order. A
// stream with a bad frame or message is reset.
//
// Blocks for answers: when the store allows reads from other threads and a
// work pool is given, the swarm's thread never reads the store for a peer.
// Each block an answer needs is read by a job on the pool, started when the
// peer's answers may be built now (see below) for the blocks it is to get
// next; the answer is built once the block is back. At most
// `max_block_reads_per_peer` blocks are being read or held for one peer and
// `max_block_reads` in all, so a peer that wants everything holds a few jobs
// and a few blocks, never the pool; past the total, a block held for a peer
// that has not taken it within `held_block_grace` makes room for one being
// asked now (a block is read once for a peer that takes it within the grace,
// however many others wait). Reads for wants that are cancelled, and for
// peers that leave, are dropped. Otherwise the store is read on the swarm's
// thread as answers are built.
//
// What a peer's inbound streams hold is bounded per connection: at most
// `max_inbound_streams_per_connection` streams are served (a further one is
// reset), and the messages being read or waiting for the core take at most
// `max_inbound_bytes_per_connection` bytes, each counted at the length its
// prefix announces; a message that does not fit waits for room. Once a
// message's first byte is in, every `message_timeout` must bring at least
// kBitswapMinMessagePace bytes of it (waiting for room brings none), or its
// stream is reset: a message over a slow link takes as long as the link
// needs, while a peer that trickles a message, or starts one and stops,
// holds nothing for long. The bytes read from each peer are counted
// (bytes_received_from): a block on its way shows as progress long before
// it is whole.
//
// Outbound: one stream per peer, opened on the peer's oldest connection when
// the first message for it is queued, reused for every later message and
// written in order. Each peer has its own queue: answers to a peer are built
// from the block store only while fewer than `max_queued_bytes_per_peer`
// bytes of messages wait for its stream, so a peer that reads slowly or not
// at all holds back its own answers and nobody else's. The queues together
// are bounded too (`max_queued_bytes_total`): past that sum, answers are
// built only for a peer with nothing queued, one message at a time, so that
// never-reading peers cannot hold a queue's worth each, nor starve a peer
// that reads; and past twice the sum for nobody. A message is written by
// pieces of 256 KiB, and every `message_timeout` must see a piece of it
// written (a 4 MiB block over a 1 Mbit/s line takes longer than that
// whole); when one passes without, the stream is reset. Any other failed
// write opens a new stream once and writes the message again. A write
// that fails for good drops the peer's queue but nothing it asked for: the
// answers not yet written are owed again and our wants are sent to it
// again (Bitswap::on_write_failed); the peer rests (no answers are built
// for it) for a pause that grows with each failure in a row, 1 s to 8 s,
// and then gets a new stream: a peer that slept through a write (a closed
// lid) is answered again once it wakes, without asking anew. A peer that
// refuses the protocol is given up as though it had disconnected (wants
// that only it could answer fail) until it connects anew.
//
// Keep-alive: the behaviour's streams do not count as use of a connection;
// instead every connection is kept alive while a want of ours is open or a
// message to its peer is queued.
//
// Thread: the swarm's executor; the blocking work of received messages runs
// on the work pool. Cancel: tasks end with their streams, and all of them
// when the swarm detaches the behaviour. A task that ends by an exception is
// logged and its stream ends: an inbound stream is reset, and a peer whose
// writer failed is given up as one that refuses the protocol.
#pragma once

#include <memory>
#include <optional>

#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct BitswapBehaviourConfig {
  // The store served from and received into, shared with its other owner.
  // Default (null): a store of its own that keeps blocks in memory.
  std::shared_ptr<BlockStore> store;
  BitswapServerConfig server;
  // Bytes of encoded messages that may wait for one peer's stream before
  // answers to that peer are held back (our own wants are never held back).
  // Default 16 MiB: the message being written and the next one.
  std::size_t max_queued_bytes_per_peer = 16u << 20;
  // Bytes of encoded messages that may wait for all peers' streams together
  // before answers are built only for peers with nothing queued (a message
  // each; none past twice this). Default 32 MiB: two peers' full queues.
  std::size_t max_queued_bytes_total = 32u << 20;
  // Inbound Bitswap streams served at once on one connection; a further one is
  // reset. Default 32.
  std::size_t max_inbound_streams_per_connection = 32;
  // Bytes of inbound messages held per connection: those being read, at the
  // length their prefix announces, and those read but not yet handed to the
  // core. Default 16 MiB; at least kBitswapMaxMessageBytes (a smaller value
  // counts as that).
  std::size_t max_inbound_bytes_per_connection = 16u << 20;
  // The longest a message arriving may go without bringing
  // kBitswapMinMessagePace bytes, or a message being written may go without
  // a piece of it written; its stream is reset past it. Default 30 s; must
  // be positive.
  Duration message_timeout{30000};
  // Bound on opening a stream (dial-free: the connection exists). Default 10 s.
  Duration open_timeout{10000};
  // Threads for the blocking work of received messages: rebuilding their
  // blocks' CIDs (hashing) and reading the blocks peers want. Default empty:
  // that work runs on the swarm's thread. The program owns the pool
  // (bitswap_work_threads() threads are the measured choice) and joins it
  // after the swarm's io_context has stopped.
  Executor work;
  // Blocks being read or read and not yet answered with (see above), for one
  // peer and in all. Defaults 4 and 8: 32 MiB of 4 MiB chunks at most, and
  // reads enough for each work thread and the next block of each peer.
  std::size_t max_block_reads_per_peer = 4;
  std::size_t max_block_reads = 8;
  // How long a block read for a peer and not yet taken keeps its place when
  // another peer waits for one (see above). Default 1 s: far longer than a
  // peer that reads takes to make room for its blocks, short enough that
  // peers that never read hold places only briefly.
  Duration held_block_grace{1000};
  // Report blocks nobody wants (BitswapUnwantedBlock). Default off.
  bool report_unwanted_blocks = false;
};

// Threads for BitswapBehaviourConfig::work: half the hardware threads, from 1 to 4.
std::size_t bitswap_work_threads();

// The core's events: a block for a query, or a failed query.
using BitswapEvent = BitswapClientEvent;

class BitswapBehaviour final : public SubBehaviour {
 public:
  explicit BitswapBehaviour(BitswapBehaviourConfig config = {});
  ~BitswapBehaviour() override;

  // Starts a want for `cid`; its outcome is a BitswapEvent with the returned id
  // (at once when the block store holds it).
  // With `only`, the want goes to that peer alone (see BitswapClient::get).
  BitswapQueryId get(const Cid& cid, const std::optional<PeerId>& only = std::nullopt);
  // Ends the query; no event follows for it.
  void cancel(BitswapQueryId id);

  // The store blocks are served from and received into.
  BlockStore& store();
  std::size_t open_queries() const;
  // Bytes read so far from `peer`'s inbound streams, counted as they arrive;
  // from 0 again after the peer's last connection closed.
  std::uint64_t bytes_received_from(const PeerId& peer) const;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  bool keep_alive(ConnectionId id) const override;

  std::optional<BitswapEvent> poll_event(TimePoint now);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
