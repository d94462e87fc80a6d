#include "apps/daemon/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

#include "apps/daemon/api/api_server.hpp"
#include "apps/daemon/api/api_state.hpp"
#include "apps/daemon/node/owners/downloads.hpp"
#include "apps/daemon/node/owners/shares.hpp"
#include "apps/daemon/node/channel/swarm_port.hpp"
#include "apps/daemon/node/channel/swarm_controller.hpp"
#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "base/log.hpp"
#include "core/app/shared_runtime.hpp"
#include "core/network/addresses.hpp"
#include "core/network/network_node.hpp"
#include "core/share/share_chunks.hpp"
#include "core/store/api_token.hpp"
#include "core/store/home_lock.hpp"
#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/swarm/connection.hpp"
#include "p2p/transport/work_pool.hpp"
#include "p2p/transport/spawn.hpp"

namespace velquin::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "velquin";

// Fixed settings of the swarm loop.
constexpr std::uint64_t kProviderRefreshSecs = 20;
constexpr std::uint64_t kStartupGraceSecs = 30;
constexpr std::uint32_t kConnectionCeiling = 96;
// Threads of the pool for blocking work (key derivation, chunk writes, verification, share passes).
constexpr std::size_t kBlockingThreads = 4;
// How long cancelled tasks get to unwind once the service has decided to
// stop. The long work on the pool watches the service's stop and ends within
// a chunk's work, so that the whole stop stays under two seconds.
constexpr std::chrono::milliseconds kUnwindLimit{1500};

// The program's thread pools and the service's stop. Joined by join()
// before the event loop they post to is destroyed; destroyed after it.
struct ServicePools {
  // Requested once the service has decided to end (a signal, POST
  // /v1/shutdown, a task's end): the long work on the pools ends early.
  std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
  // WorkPools, not asio::thread_pool: the loop posts to them all the time,
  // and a post must never wait for a pool thread to be scheduled.
  p2p::WorkPool blocking{kBlockingThreads};
  // The short file-system steps made under the runtime lock (one at a time).
  p2p::WorkPool file_steps{1};
  p2p::WorkPool crypto{p2p::crypto_threads()};
  p2p::WorkPool bitswap_work{p2p::bitswap_work_threads()};
  std::shared_ptr<SharePool> shares = std::make_shared<SharePool>();

  // Waits for the work already running; nothing new starts afterwards.
  void join() {
    blocking.join();
    file_steps.join();
    crypto.join();
    bitswap_work.join();
  }
};

// Which of the three events ended the wait, and how.
struct FirstEvent {
  enum class Source { Swarm, Api, Signal };
  struct Outcome {
    Source source;
    Result<void> result;
  };

  explicit FirstEvent(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}

  // The first call wins; later ones are ignored (their task is being torn down).
  void finish(Source source, Result<void> result) {
    if (outcome) return;
    outcome.emplace(Outcome{source, std::move(result)});
    wake.cancel();
  }

  std::optional<Outcome> outcome;
  asio::steady_timer wake;
};

// What service mode keeps of the start-up context once the runtime is shared.
struct ServiceInputs {
  NodeMode mode = NodeMode::Relay;
  std::vector<p2p::Multiaddr> bootstrap;
  p2p::Multiaddr listen_addr;
  LocalIdentity identity;
  std::string api_addr;
  std::uint64_t bootstrap_retry_secs = 120;
  std::uint64_t request_timeout_secs = 180;
  std::string api_token;
};

asio::awaitable<void> swarm_task(DaemonSwarm swarm, std::shared_ptr<FirstEvent> first) {
  co_await DaemonSwarm::run(std::move(swarm));
  first->finish(FirstEvent::Source::Swarm, {});
}

asio::awaitable<void> api_task(ApiState state, asio::ip::tcp::acceptor listener, std::shared_ptr<FirstEvent> first) {
  auto served = co_await api::serve(std::move(state), std::move(listener));
  first->finish(FirstEvent::Source::Api, std::move(served));
}

// The service's body on the event loop: start-up, the wait, and the
// cancellation of what still runs.
asio::awaitable<Result<void>> serve_node(ServiceInputs in, AppRuntime runtime, ServicePools& pools) {
  auto ex = co_await asio::this_coro::executor;

  // The API address is bound before the node is built: a client that connects
  // during the start-up (the desktop's readiness probe) waits in the listen
  // queue and is answered once the start-up has finished, instead of being
  // refused until then. A bootstrap address that cannot be used ends the
  // start-up before anything listens.
  for (const auto& addr : in.bootstrap) {
    if (!addr.peer_id()) co_return fail(std::string(p2p::kBootstrapNeedsPeerId));
  }
  auto listener = co_await api::listen(in.api_addr);
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  // The runtime behind its lock, the swarm's command channel, and the owners
  // of the shares and the downloads over both, built with the node and handed
  // to it and to the control interface alike. The port keeps the one
  // long-lived sender of the command channel.
  auto [command_tx, command_rx] = make_swarm_command_channel(ex);
  auto shared = std::make_shared<SharedRuntime>(std::move(runtime), ex, pools.blocking.get_executor(),
                                                pools.file_steps.get_executor(), pools.stop->get_token());
  const auto port = make_swarm_port(SwarmController(std::move(command_tx)));
  const auto shares = std::make_shared<Shares>(ex, shared, port, pools.shares);
  const auto downloads = std::make_shared<Downloads>(ex, shared, port);
  // Weak: the node, and its store with it, may outlive the owner at the end.
  const std::weak_ptr<Shares> reports_to = shares;

  NetworkNodeSettings node_settings;
  node_settings.crypto = pools.crypto.get_executor();
  node_settings.bitswap_work = pools.bitswap_work.get_executor();
  // What attackers' or finished peers' connections held goes back to the system.
  node_settings.release_memory = [pool = pools.blocking.get_executor()] {
    asio::post(pool, [] { p2p::release_freed_memory(); });
  };
  auto node = NetworkNode::create(ex, in.identity, node_settings);
  if (!node) co_return std::unexpected(std::move(node.error()));
  // What the node finds it cannot serve goes to the shares' owner, from the
  // first lookup on; the store's lookups may run off the loop, so their
  // reports are posted to it.
  node->block_store()->on_unreadable_chunk([ex, reports_to](const std::string& cid, const ChunkReadFailure& failure) {
    asio::post(ex, [reports_to, cid, failure] {
      if (auto owner = reports_to.lock()) owner->report_unreadable_chunk(cid, failure);
    });
  });

  auto listening = node->listen_on(in.listen_addr);
  if (!listening) co_return std::unexpected(std::move(listening.error()));

  std::set<p2p::PeerId> bootstrap_peers;
  for (const auto& addr : in.bootstrap) {
    auto peer = node->add_bootstrap(addr);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    VQ_LOG(Info, kTarget, "bootstrap_peer_added", {"peer_id", peer->to_base58()});
    bootstrap_peers.insert(std::move(*peer));
  }

  const std::string listen_text = in.listen_addr.to_string();
  VQ_LOG(Info, kTarget, "daemon_starting", {"listen_addr", listen_text}, {"api_listen_addr", in.api_addr},
         {"bootstrap_retry_secs", std::to_string(in.bootstrap_retry_secs)});

  // The kernel tells of changes to the manifest files, so that the loop can
  // answer from the manifests it holds without looking at their files.
  {
    auto watch = [](AppRuntime& rt) -> Result<bool> { return rt.watch_manifest_files(); };
    auto watching = co_await shared->with_files(std::move(watch));
    if (!watching) co_return std::unexpected(std::move(watching.error()));
    if (!*watching) VQ_LOG(Warn, kTarget, "manifest_watch_unavailable");
  }

  SwarmLoopSettings loop_settings;
  loop_settings.bootstrap_addrs = in.bootstrap;
  loop_settings.fallback_addrs = default_bootstrap_dial_addrs();
  loop_settings.bootstrap_peer_ids = std::move(bootstrap_peers);
  loop_settings.bootstrap_retry_secs = in.bootstrap_retry_secs;
  loop_settings.provider_refresh_secs = kProviderRefreshSecs;
  loop_settings.request_timeout_secs = in.request_timeout_secs;
  loop_settings.startup_grace_secs = kStartupGraceSecs;
  loop_settings.max_connections = kConnectionCeiling;
  DaemonSwarm swarm(std::move(*node), shared, std::move(command_rx), std::move(loop_settings));
  swarm.on_share_unservable([reports_to](const std::string& cid, const std::string& reason) {
    if (auto owner = reports_to.lock()) owner->report_unservable(cid, reason);
  });

  {
    auto validate = [](AppRuntime& rt) { return rt.validate_files_on_startup(); };
    auto validated = co_await shared->with_files(std::move(validate));
    if (!validated) co_return std::unexpected(std::move(validated.error()));
  }
  if (auto log = co_await shared->start_log(); !log) co_return std::unexpected(std::move(log.error()));
  auto registered = co_await shares->register_active_shares(swarm);
  if (!registered) co_return std::unexpected(std::move(registered.error()));

  ApiStateParts parts;
  parts.runtime = shared;
  parts.swarm = port;
  parts.downloads = downloads;
  parts.shares = shares;
  parts.role = std::string(to_string(in.mode));
  parts.listen_addr = listen_text;
  parts.api_addr = in.api_addr;
  parts.api_token = std::move(in.api_token);
  parts.stop = pools.stop;
  ApiState state = make_api_state(std::move(parts));

  auto first = std::make_shared<FirstEvent>(ex);
  p2p::TaskGroup tasks(ex, [](const std::string&) {});
  tasks.spawn(swarm_task(std::move(swarm), first), [first](const std::string& what) {
    first->finish(FirstEvent::Source::Swarm, fail("swarm task failed: " + what));
  });
  tasks.spawn(api_task(std::move(state), std::move(*listener), first), [first](const std::string& what) {
    first->finish(FirstEvent::Source::Api, fail("api server task failed: " + what));
  });

  asio::signal_set signals(ex);
  boost::system::error_code signal_ec;
  signals.add(SIGINT, signal_ec);
  if (!signal_ec) signals.add(SIGTERM, signal_ec);
  if (signal_ec) {
    // Without a way to hear the signal the wait could never end by it: treat it as arrived.
    first->finish(FirstEvent::Source::Signal, {});
  } else {
    signals.async_wait([first](const boost::system::error_code& ec, int) {
      if (ec != asio::error::operation_aborted) first->finish(FirstEvent::Source::Signal, {});
    });
  }
  while (!first->outcome) co_await first->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  // Stop everything still running: the long work on the pools, the other
  // task, the background downloads, the connections of the HTTP server, the
  // signal wait.
  pools.stop->request_stop();
  signals.cancel();
  tasks.stop();
  downloads->stop();
  shares->stop();

  FirstEvent::Outcome outcome = std::move(*first->outcome);
  switch (outcome.source) {
    case FirstEvent::Source::Swarm:
      if (outcome.result) VQ_LOG(Info, kTarget, "swarm_loop_stopped");
      break;
    case FirstEvent::Source::Api:
      if (outcome.result) VQ_LOG(Info, kTarget, "api_server_stopped");
      break;
    case FirstEvent::Source::Signal: VQ_LOG(Warn, kTarget, "shutdown_signal_received"); break;
  }
  co_return std::move(outcome.result);
}

}  // namespace

Result<void> run_service(StartupContext context) {
  AppRuntime& rt = context.runtime;
  // The service alone may rewrite what it finds in the home.
  auto home_lock = HomeLock::acquire(rt.layout);
  if (!home_lock) return std::unexpected(std::move(home_lock.error()));
  // A fresh token for every start, written before the server listens.
  auto token = create_api_token(rt.layout);
  if (!token) return std::unexpected(std::move(token.error()));

  ServiceInputs in;
  in.mode = context.cli.mode;
  in.bootstrap = context.cli.bootstrap;
  in.listen_addr = context.listen_addr;
  in.identity = rt.identity.clone();
  in.api_addr = rt.config.network.api_listen_addr;
  in.bootstrap_retry_secs = rt.config.network.bootstrap_retry_secs;
  in.request_timeout_secs = rt.config.network.request_timeout_secs;
  in.api_token = std::move(*token);

  // Declared before the event loop so that they outlive it; joined before it goes.
  ServicePools pools;
  Result<void> result = fail("node service ended without a result");
  {
    asio::io_context io(1);
    bool finished = false;
    asio::co_spawn(io, serve_node(std::move(in), std::move(context.runtime), pools),
                   [&](std::exception_ptr e, Result<void> r) {
                     finished = true;
                     result = e ? fail("node service failed: " + p2p::exception_text(e)) : std::move(r);
                   });
    while (!finished && io.run_one() > 0) {
    }
    // Let the cancelled tasks unwind, within a bound; what is left is dropped with the loop.
    io.run_for(kUnwindLimit);
    io.stop();
    pools.join();
  }
  return result;
}

}  // namespace velquin::daemon
