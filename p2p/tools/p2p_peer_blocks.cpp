// p2p-peer's Bitswap commands: serve-blocks (a file's blocks, read on demand) and get-blocks.
#include "p2p/tools/p2p_peer_support.hpp"

namespace p2p_peer {

namespace {

// The blocks of one file, read from it whenever a peer asks (on Bitswap's
// work threads: pread on one descriptor is safe from several threads, and the
// index is not changed after open()); blocks received are kept in memory.
class FileBlockStore final : public BlockStore {
 public:
  static Result<std::shared_ptr<FileBlockStore>> open(const std::string& path, std::uint64_t block_size) {
    auto s = std::make_shared<FileBlockStore>();
    s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd_ < 0) return velquin::fail("cannot open " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> buf(block_size);
    for (std::uint64_t off = 0;;) {
      const auto n = ::pread(s->fd_, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n < 0) return velquin::fail("cannot read " + path + ": " + std::strerror(errno));
      if (n == 0) break;
      const auto cid = Cid::raw_sha256(std::span(buf.data(), static_cast<std::size_t>(n)));
      s->index_.emplace(cid.to_bytes(), std::make_pair(off, static_cast<std::size_t>(n)));
      s->order_.push_back(cid);
      off += static_cast<std::uint64_t>(n);
    }
    return s;
  }
  ~FileBlockStore() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::vector<Cid>& cids() const { return order_; }

  // Thread: any (concurrent_get).
  Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    const auto key = cid.to_bytes();
    {
      std::lock_guard lock(received_mutex_);
      if (auto r = received_.find(key); r != received_.end()) return r->second;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const auto [off, size] = it->second;
    // A pooled buffer: fresh pages would cost a fault each on every block.
    auto buf = make_block_buffer(size);
    for (std::size_t done = 0; done < size;) {
      const auto n = ::pread(fd_, buf.get() + done, size - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return velquin::fail("cannot read block from the file");
      done += static_cast<std::size_t>(n);
    }
    const std::span<const std::uint8_t> bytes(buf.get(), size);
    return BlockBytes(std::move(buf), bytes);
  }
  Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) override {
    std::lock_guard lock(received_mutex_);
    for (auto& [cid, data] : blocks) received_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }
  bool concurrent_get() const override { return true; }

 private:
  int fd_ = -1;
  std::map<std::vector<std::uint8_t>, std::pair<std::uint64_t, std::size_t>> index_;
  std::vector<Cid> order_;
  std::mutex received_mutex_;
  std::map<std::vector<std::uint8_t>, BlockBytes> received_;
};

// The store of `get-blocks`: holds nothing, so every wanted block is fetched
// and each received block is gone once its line is printed.
class NoBlockStore final : public BlockStore {
 public:
  Result<std::optional<BlockBytes>> get(const Cid&) override { return std::nullopt; }
  Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>>) override { return {}; }
};

// The SHA2-256 digest of a received block. A block's bytes were checked
// against its CID before it was reported, so a SHA2-256 CID already carries
// the digest; other CIDs (identity) are hashed here.
std::vector<std::uint8_t> block_sha256(const Cid& cid, const BlockBytes& data) {
  if (cid.hash.code == static_cast<std::uint64_t>(MultihashCode::Sha2_256)) return cid.hash.digest;
  return Multihash::sha2_256(data).digest;
}

}  // namespace

int cmd_serve_blocks(const Options& o) {
  if (o.block_size == 0 || o.block_size > 4194320) return error_exit("--block-size must be 1..4194320");
  auto store = FileBlockStore::open(o.file, o.block_size);
  if (!store) return error_exit(store.error().full());
  auto key = make_key(o.seed);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  BitswapBehaviourConfig bitswap;
  bitswap.store = *store;
  Swarm swarm(io.get_executor(), *key, make_behaviour(o, pools, std::move(bitswap)), swarm_config(o, pools));
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  Json cids = Json::array();
  for (const auto& c : (*store)->cids()) cids.push_back(c.to_string());
  print({{"event", "blocks"}, {"cids", cids}});
  if (auto r = reserve_all(swarm, o.reserve); !r) return error_exit(r.error().full());
  return serve_until_signal(io, swarm);
}

int cmd_get_blocks(const Options& o) {
  auto addr = Multiaddr::parse(o.peer);
  if (!addr) return error_exit(addr.error().full());
  std::vector<Cid> wanted;
  for (const auto& text : o.cids) {
    auto c = Cid::parse(text);
    if (!c) return error_exit("invalid CID " + text);
    wanted.push_back(std::move(*c));
  }
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  BitswapBehaviourConfig bitswap;
  bitswap.store = std::make_shared<NoBlockStore>();
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools, std::move(bitswap)),
              swarm_config(o, pools));
  return run(io, [&]() -> awaitable<int> {
    auto id = swarm.dial(*addr);
    if (!id) co_return error_exit(id.error().full());
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(io, Duration(o.timeout_ms) * 6);
    auto& bitswap = swarm.behaviour().get<BitswapBehaviour>();
    // At most o.window wants are open; each block received opens the next.
    std::set<BitswapQueryId> open;
    std::size_t next = 0;
    const auto want_more = [&] {
      while (open.size() < o.window && next < wanted.size()) open.insert(bitswap.get(wanted[next++]));
    };
    for (;;) {
      auto r = co_await (swarm.next_event() || limit.async_wait(use_nothrow));
      if (r.index() == 1)
        co_return error_exit("blocks did not arrive within " + std::to_string(6 * o.timeout_ms) + " ms");
      auto e = std::get<0>(std::move(r));
      if (!e) co_return error_exit("swarm stopped");
      if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
        co_return error_exit(f->error.full());
      if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->connection == *id) {
        want_more();
        if (open.empty()) break;
        continue;
      }
      auto* b = std::get_if<BehaviourEvent>(&*e);
      auto* bs = b ? std::get_if<BitswapEvent>(&b->event) : nullptr;
      if (!bs) continue;
      if (auto* failed = std::get_if<BitswapQueryFailed>(bs))
        co_return error_exit("query for " + failed->cid.to_string() + " failed: " + failed->reason);
      const auto& got = std::get<BitswapBlockReceived>(*bs);
      if (!open.erase(got.id)) continue;
      print({{"event", "block"},
             {"cid", got.cid.to_string()},
             {"length", got.data.size()},
             {"sha256", hex_encode(block_sha256(got.cid, got.data))}});
      want_more();
      if (open.empty()) break;
    }
    swarm.stop();
    co_return 0;
  });
}

}  // namespace p2p_peer
