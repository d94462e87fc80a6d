// Two real nodes on loopback, each with its own home, swarm and transfer state,
// driven by a small event loop per node: A shares a file, B fetches the
// manifest with the password and downloads the chunks over Bitswap; the file
// verifies. Also: a wrong password, A stopped mid-transfer and started again
// (B finishes without fetching a chunk twice), and a download that runs past
// its deadline. Runs inside its own network namespace (scripts/netns-run).
//
// VELQUIN_TRANSFER_E2E_MIB sets the shared file's size (default 256).
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "apps/daemon/node/loop/swarm_loop_test_peer.hpp"
#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/test_bytes.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using p2p::awaitable;
using p2p::testing::kLoopback;

// The real node, counting the wants the loop sends through it.
class CountingNode final : public SwarmNode {
 public:
  explicit CountingNode(NetworkNode node) : inner_(std::move(node)) {}
  NetworkNode& network() { return inner_.node(); }
  std::size_t wants = 0;

  const PeerId& local_peer_id() const override { return inner_.local_peer_id(); }
  std::optional<VelquinSwarmEvent> poll_event() override { return inner_.poll_event(); }
  bool events_ended() const override { return inner_.events_ended(); }
  awaitable<void> wait_event() override { return inner_.wait_event(); }
  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) override {
    ++wants;
    return inner_.bitswap_get(cid);
  }
  void bitswap_cancel(p2p::BitswapQueryId id) override { inner_.bitswap_cancel(id); }
  p2p::KadQueryId get_providers(const std::string& cid, TimePoint now) override {
    return inner_.get_providers(cid, now);
  }
  Result<p2p::KadQueryId> start_providing(const std::string& cid, TimePoint now) override {
    return inner_.start_providing(cid, now);
  }
  void stop_providing(const std::string& cid) override { inner_.stop_providing(cid); }
  Result<void> disconnect_peer(const PeerId& peer) override { return inner_.disconnect_peer(peer); }
  void add_peer_address(const PeerId& peer, const p2p::Multiaddr& addr, TimePoint now) override {
    inner_.add_peer_address(peer, addr, now);
  }
  void add_external_address(const p2p::Multiaddr& addr) override { inner_.add_external_address(addr); }
  p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                               const std::string& hash) override {
    return inner_.send_manifest_request(peer, cid, hash);
  }
  Result<void> send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& r) override {
    return inner_.send_manifest_response(channel, r);
  }
  Result<void> register_share_bitswap(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                      const fs::path& dir) override {
    return inner_.register_share_bitswap(cid, chunk_cids, dir);
  }
  Result<void> unregister_share_bitswap(const std::string& cid) override {
    return inner_.unregister_share_bitswap(cid);
  }
  Result<void> dial(const p2p::Multiaddr& addr) override { return inner_.dial(addr); }
  Result<void> dial_peer(const PeerId& peer) override { return inner_.dial_peer(peer); }
  Result<p2p::ListenerId> listen_on(const p2p::Multiaddr& addr) override { return inner_.listen_on(addr); }
  bool remove_listener(p2p::ListenerId id) override { return inner_.remove_listener(id); }
  void forget_received_block(const p2p::Cid& cid) override { inner_.forget_received_block(cid); }

 private:
  NetworkSwarmNode inner_;
};

// One node: home and runtime, and the swarm loop over a real network node,
// which can be stopped and started again (same identity, new port).
struct Peer {
  asio::io_context& io;
  asio::thread_pool& pool;
  fs::path root;
  std::shared_ptr<SharedRuntime> runtime;
  LocalIdentity identity;
  std::unique_ptr<DaemonSwarm> swarm;
  CountingNode* node = nullptr;  // owned by `swarm`
  std::optional<SwarmController> control;
  p2p::Multiaddr addr;
  std::function<void()> after_step;
  // Stopped loops stay until the test ends: their driver may still be winding down.
  std::vector<std::unique_ptr<DaemonSwarm>> retired;

  Peer(asio::io_context& i, asio::thread_pool& p, const std::string& name) : io(i), pool(p) {
    std::string tmpl = (fs::temp_directory_path() / ("vq-transfer-" + name + "-XXXXXX")).string();
    root = ::mkdtemp(tmpl.data());
    auto config = AppConfig::load_or_create(root / "home");
    EXPECT_TRUE(config);
    auto rt = AppRuntime::bootstrap(std::move(*config));
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().full());
    identity = rt->identity.clone();
    runtime = std::make_shared<SharedRuntime>(std::move(*rt), io.get_executor(), pool.get_executor());
  }
  ~Peer() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void start_network() {
    auto net = NetworkNode::create(io.get_executor(), identity);
    ASSERT_TRUE(net) << net.error().full();
    ASSERT_TRUE(net->listen_on(kLoopback));
    addr = net->swarm().listen_addrs().at(0).with_p2p(net->local_peer_id());
    auto counting = std::make_unique<CountingNode>(std::move(*net));
    node = counting.get();
    auto [tx, rx] = make_swarm_command_channel(io.get_executor());
    SwarmLoopSettings settings;
    settings.startup_grace_secs = 0;
    swarm = std::make_unique<DaemonSwarm>(std::move(counting), runtime, std::move(rx), settings);
    control.emplace(std::move(tx));
    asio::co_spawn(io, drive(this, swarm.get()), asio::detached);
  }
  void stop_network() {
    node->network().swarm().stop();
    control.reset();
    retired.push_back(std::move(swarm));
  }
  LoopState& state() { return DaemonSwarmTestPeer::state(*swarm); }
  PeerId id() const { return identity.keypair()->peer_id(); }

  // The loop's body (DaemonSwarm::run) in steps, with the test's hook after each.
  static awaitable<void> drive(Peer* p, DaemonSwarm* sw) {
    using namespace asio::experimental::awaitable_operators;
    sw->start();
    asio::steady_timer wake(co_await asio::this_coro::executor);
    for (;;) {
      if (co_await sw->step()) {
        if (p->after_step && sw == p->swarm.get()) p->after_step();
        continue;
      }
      if (sw->exited()) co_return;
      // Commands do not wake this driver: it looks again every few milliseconds.
      wake.expires_at(std::min(sw->next_timer(), std::chrono::steady_clock::now() + 5ms));
      co_await (sw->node().wait_event() || wake.async_wait(p2p::use_nothrow));
    }
  }
};

awaitable<bool> wait_until(std::function<bool()> pred, std::chrono::milliseconds limit = 30s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(p2p::use_nothrow);
  }
  co_return true;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(p2p::use_nothrow);
}

std::uint64_t file_mib() {
  const char* v = std::getenv("VELQUIN_TRANSFER_E2E_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 256;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

struct Transfer : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{2};
  Peer a{io, pool, "a"};
  Peer b{io, pool, "b"};
  fs::path source;
  CreatedShare share;

  ~Transfer() override { pool.join(); }

  // A shares a file of `mib` MiB (and a few bytes, so that the last chunk is short).
  void share_file(std::uint64_t mib) {
    source = a.root / "source.bin";
    ASSERT_TRUE(testing::write_pattern_file(source, (mib << 20) + 12345, 7));
    SharePool share_pool({.workers = 2});
    io.restart();
    p2p::testing::run(
        io,
        [&]() -> awaitable<void> {
          auto prepared = co_await a.runtime->prepare_share(source.string());
          CO_ASSERT(prepared);
          auto finalized = co_await a.runtime->finalize_share(std::move(*prepared), share_pool);
          CO_ASSERT(finalized);
          auto created = co_await a.runtime->activate_share(std::move(*finalized));
          CO_ASSERT(created);
          share = std::move(*created);
        },
        600s);
    ASSERT_FALSE(share.cid.empty());
    io.restart();
  }
  // A's loop serves the share as share creation asks it to: chunks
  // registered, then providing started; the answer does not wait for the
  // announcement's lookup.
  awaitable<void> serve_share() {
    auto dir = co_await a.runtime->with_lock([&](AppRuntime& rt) { return rt.get_share_chunks_dir(share.share_id); });
    CO_ASSERT(dir);
    CO_ASSERT(co_await a.control->register_share_bitswap(share.cid, share.manifest.chunk_cids, *dir));
    const auto asked = std::chrono::steady_clock::now();
    CO_ASSERT(co_await a.control->start_providing(share.cid));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "answered once the record is stored";
  }
  // B learns A's address and connects; true once A is identified.
  awaitable<bool> connect_b_to_a() {
    if (!b.node->network().add_bootstrap(a.addr)) co_return false;
    if (!b.node->network().dial(a.addr)) co_return false;
    const PeerId aid = a.id();
    co_return co_await wait_until([&] { return b.state().velquin_peers.contains(aid); });
  }
  awaitable<Result<ShareManifest>> fetch(const std::string& password) {
    co_return co_await b.control->fetch_remote_manifest(share.cid, compute_password_hash(password));
  }
  // B's task for the manifest, password accepted and "downloading".
  awaitable<std::int64_t> prepare_task(const ShareManifest& manifest) {
    auto prepared = co_await b.runtime->prepare_download_from_manifest(share.cid, manifest, std::nullopt);
    if (!prepared) co_return 0;
    const std::int64_t task = prepared->task_id;
    auto accepted = co_await b.runtime->submit_download_password(task, share.access_password);
    if (!accepted || !accepted->accepted) co_return 0;
    auto downloading = co_await b.runtime->with_lock(
        [&](AppRuntime& rt) { return rt.update_download_task_state(task, DownloadState::Downloading, std::nullopt); });
    co_return downloading ? task : 0;
  }
  awaitable<std::vector<std::uint64_t>> missing(std::int64_t task) {
    auto m = co_await b.runtime->with_lock([&](AppRuntime& rt) { return rt.list_missing_chunks(task); });
    co_return m ? *m : std::vector<std::uint64_t>{};
  }
  awaitable<Result<void>> run_download(std::int64_t task, std::vector<std::uint64_t> missing_chunks,
                                       std::vector<std::string> chunk_cids) {
    co_return co_await b.control->run_remote_download(share.cid, std::move(missing_chunks), std::move(chunk_cids),
                                                      task);
  }
  awaitable<Result<DownloadVerificationResult>> verify(std::int64_t task) {
    co_return co_await b.runtime->verify_download_task(task);
  }
};

TEST_F(Transfer, BFetchesTheVerifiedManifestAndDownloadsTheFile) {
  share_file(file_mib());
  a.start_network();
  b.start_network();
  p2p::testing::run(
      io,
      [&]() -> awaitable<void> {
        co_await serve_share();
        CO_ASSERT(co_await connect_b_to_a());

        auto wrong = co_await fetch(share.access_password + "x");
        CO_ASSERT(!wrong);
        EXPECT_EQ(wrong.error().what(), "remote manifest error: authentication failed");

        auto manifest = co_await fetch(share.access_password);
        CO_ASSERT(manifest);
        EXPECT_EQ(compute_manifest_cid(*manifest), share.cid);
        const std::int64_t task = co_await prepare_task(*manifest);
        CO_ASSERT(task != 0);
        auto todo = co_await missing(task);
        EXPECT_EQ(todo.size(), manifest->chunk_count);
        const auto started = std::chrono::steady_clock::now();
        auto ran = co_await run_download(task, todo, manifest->chunk_cids);
        CO_ASSERT(ran);
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("downloaded %llu MiB in %.2f s\n", static_cast<unsigned long long>(file_mib()), secs);
        EXPECT_EQ(b.node->wants, manifest->chunk_count) << "each chunk asked once";
        auto verified = co_await verify(task);
        CO_ASSERT(verified);
        EXPECT_EQ(verified->status, DownloadState::Completed);
        EXPECT_EQ(verified->file_hash_matches, std::optional<bool>(true));
        auto details =
            co_await b.runtime->with_lock([&](AppRuntime& rt) { return rt.get_download_task_details(task); });
        CO_ASSERT(details);
        EXPECT_TRUE(same_bytes(source, details->final_file_path));
        for (const auto& c : manifest->chunk_cids) {
          auto held = b.node->network().block_store()->get_block(*p2p::Cid::parse(c));
          EXPECT_TRUE(held && !*held) << "a written chunk's block is not kept in memory";
        }
        auto downloaders =
            co_await a.runtime->with_lock([&](AppRuntime& rt) { return rt.list_share_downloaders(share.share_id); });
        CO_ASSERT(downloaders && downloaders->size() == 1);
        EXPECT_EQ((*downloaders)[0].peer_id, b.id().to_base58());
      },
      900s);
}

TEST_F(Transfer, AProviderStoppedMidTransferAndStartedAgainLetsTheDownloadFinishWithoutStartingOver) {
  share_file(std::max<std::uint64_t>(file_mib() / 4, 40));
  a.start_network();
  b.start_network();
  bool stopped = false;
  b.after_step = [&] {
    if (stopped) return;
    for (const auto& [id, op] : b.state().download_ops) {
      if (op.completed < 3) continue;
      a.stop_network();
      stopped = true;
      return;
    }
  };
  p2p::testing::run(
      io,
      [&]() -> awaitable<void> {
        co_await serve_share();
        CO_ASSERT(co_await connect_b_to_a());
        auto manifest = co_await fetch(share.access_password);
        CO_ASSERT(manifest);
        const std::int64_t task = co_await prepare_task(*manifest);
        CO_ASSERT(task != 0);
        const std::uint64_t total = manifest->chunk_count;
        // B holds A's provider record (A's announcement reached it): every look-up
        // of B finds A while A is away, so the download waits for A rather than
        // ending with "no provider found".
        const p2p::KadBytes key(share.cid.begin(), share.cid.end());
        CO_ASSERT(co_await wait_until([&] {
          const auto held =
              b.node->network().swarm().behaviour().kademlia.core().store().providers(key, p2p::Clock::now());
          return std::ranges::any_of(held, [&](const auto& r) { return r.provider == a.id(); });
        }));
        std::optional<Result<void>> outcome;
        asio::co_spawn(io, run_download(task, co_await missing(task), manifest->chunk_cids),
                       [&](std::exception_ptr, Result<void> r) { outcome = std::move(r); });

        // A goes away mid-transfer: the download waits for it, its chunks written stay written.
        CO_ASSERT(co_await wait_until([&] { return stopped; }, 120s));
        const PeerId aid = a.id();
        CO_ASSERT(co_await wait_until([&] {
          const auto& downloads = b.state().download_ops;
          return downloads.size() == 1 && downloads.begin()->second.writing == 0 &&
                 !b.state().connected_peers.contains(aid);
        }));
        co_await sleep_for(3s);  // past a provider look-up and a redial or two
        CO_ASSERT(b.state().download_ops.size() == 1);
        EXPECT_FALSE(outcome) << "the download waits for its provider";
        auto left = co_await missing(task);
        EXPECT_GT(left.size(), 0u);
        EXPECT_LE(left.size(), total - 3) << "the chunks written stay written";

        // A comes back (same identity, new port) with its share served from the start,
        // as the service registers its shares before its loop runs.
        const auto& op = b.state().download_ops.begin()->second;
        const std::size_t to_ask = op.pending.size() + op.inflight.size();
        EXPECT_EQ(to_ask, left.size());
        const auto wants_before = b.node->wants;
        a.start_network();
        co_await serve_share();
        CO_ASSERT(co_await connect_b_to_a());
        CO_ASSERT(co_await wait_until([&] { return outcome.has_value(); }, 60s));
        EXPECT_TRUE(*outcome) << outcome->error().full();
        CO_ASSERT(*outcome);
        EXPECT_EQ(b.node->wants - wants_before, to_ask) << "only the missing chunks are asked for";
        auto verified = co_await verify(task);
        CO_ASSERT(verified);
        EXPECT_EQ(verified->status, DownloadState::Completed);
        EXPECT_EQ(verified->file_hash_matches, std::optional<bool>(true));
      },
      900s);
}

TEST_F(Transfer, DeadlinesEndOperationsWithTheirTimeoutTexts) {
  share_file(1);
  a.start_network();
  b.start_network();
  p2p::testing::run(
      io,
      [&]() -> awaitable<void> {
        co_await serve_share();
        CO_ASSERT(co_await connect_b_to_a());
        // Chunks that nobody holds: every want is answered DONT_HAVE.
        std::vector<std::string> nobody_has;
        for (int i = 0; i < 3; ++i) {
          const std::string block = "held by nobody " + std::to_string(i);
          nobody_has.push_back(
              p2p::Cid::raw_sha256(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()))
                  .to_string());
        }
        auto [dtx, drx] = make_oneshot<Result<void>>(io.get_executor());
        cmd_run_download(*b.node, b.state(), share.cid, 999, {0, 1, 2}, nobody_has, std::move(dtx), p2p::Clock::now());
        // Its wants out to the provider. (Once the provider has answered
        // DONT_HAVE often enough, the download ends without waiting for its
        // deadline: the deadline is run while the wants are out.)
        CO_ASSERT(co_await wait_until([&] {
          for (const auto& [id, op] : b.state().download_ops)
            if (!op.inflight.empty()) return true;
          return false;
        }));
        // A fetch whose deadline passes before its look-up reports.
        auto [ftx, frx] = make_oneshot<Result<ShareManifest>>(io.get_executor());
        cmd_fetch_manifest(*b.node, b.state(), std::string(64, 'e'), compute_password_hash("pw"), std::move(ftx),
                           p2p::Clock::now());
        check_deadlines(*b.node, b.state(), p2p::Clock::now() + 3601s);
        auto fetched = co_await frx.receive();
        CO_ASSERT(fetched && !*fetched);
        EXPECT_EQ(fetched->error().what(), "manifest_fetch_timeout");
        auto downloaded = co_await drx.receive();
        CO_ASSERT(downloaded && !*downloaded);
        EXPECT_EQ(downloaded->error().what(), "download_timeout");
        EXPECT_TRUE(b.state().bitswap_queries.empty());
      },
      120s);
}

}  // namespace
}  // namespace velquin::daemon
