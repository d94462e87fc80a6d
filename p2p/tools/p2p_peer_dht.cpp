// p2p-peer's Kademlia commands: provide, find-providers.
#include "p2p/tools/p2p_peer_support.hpp"

namespace p2p_peer {

namespace {

// A swarm that bootstraps Kademlia from --peer; `body` gets it listening.
template <class F>
int with_dht(const Options& o, std::vector<std::string> listen, F body) {
  auto bootstrap = Multiaddr::parse(o.peer);
  if (!bootstrap) return error_exit(bootstrap.error().full());
  auto key = record_key(o);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  if (auto r = swarm.behaviour().get<Kademlia>().add_bootstrap(*bootstrap, Clock::now()); !r)
    return error_exit(r.error().full());
  return run(io, [&]() -> awaitable<int> { co_return co_await body(io, swarm, *key); });
}

}  // namespace

int cmd_provide(const Options& o) {
  auto listen = o.listen.empty() ? std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"} : o.listen;
  // Unless --listen is given, listens on loopback at a port the system picks, and its addresses
  // are printed once providing is done.
  return with_dht(o, listen, [&](asio::io_context& io, Swarm& swarm, KadBytes key) -> awaitable<int> {
    auto id = swarm.behaviour().get<Kademlia>().start_providing(key, Clock::now());
    if (!id) co_return error_exit(id.error().full());
    // A signal or the --seconds bound both stop the swarm and set `stopping`, which makes the exit
    // status 0 once the event loop ends.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) {
        stopping = true;
        swarm.stop();
      }
    });
    std::optional<asio::steady_timer> bound;
    if (o.seconds > 0) {
      bound.emplace(io, std::chrono::seconds(o.seconds));
      bound->async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
          stopping = true;
          swarm.stop();
        }
      });
    }
    // next_event yields nothing once the swarm is stopped, which ends the loop; several "provided"
    // lines can print before that.
    while (auto e = co_await swarm.next_event()) {
      const auto* p = progress_of(*e, *id);
      // Only the query's last step carries the StartProvidingResult; earlier steps are skipped.
      if (!p || !p->step.last) continue;
      const auto& r = std::get<StartProvidingResult>(p->result);
      if (!r) co_return error_exit("start_providing failed: " + r.error().debug_string());
      Json addrs = Json::array();
      for (const auto& a : swarm.listen_addrs()) addrs.push_back(a.with_p2p(swarm.local_peer_id()).to_string());
      print({{"event", "provided"},
             {"peer_id", swarm.local_peer_id().to_base58()},
             {"addrs", addrs},
             {"peers_reached", r->peers_reached}});
    }
    // Both handlers capture this coroutine's locals by reference; cancelling lets them run only
    // with an error code, which they ignore.
    signals.cancel();
    if (bound) bound->cancel();
    // A swarm that ended without a signal or the bound is an error.
    co_return stopping ? 0 : error_exit("swarm stopped");
  });
}

int cmd_find_providers(const Options& o) {
  // No listen addresses: this peer only dials out.
  return with_dht(o, {}, [&](asio::io_context&, Swarm& swarm, KadBytes key) -> awaitable<int> {
    const auto id = swarm.behaviour().get<Kademlia>().get_providers(key, Clock::now());
    // Providers accumulate across every step of the query and are printed together after the last
    // one.
    Json providers = Json::array();
    while (auto e = co_await swarm.next_event()) {
      const auto* p = progress_of(*e, id);
      if (!p) continue;
      const auto& r = std::get<GetProvidersResult>(p->result);
      if (!r) co_return error_exit("get_providers failed: " + r.error().debug_string());
      // Steps whose result is not FoundProviders add nothing but still count toward the last step.
      if (auto* f = std::get_if<FoundProviders>(&*r)) {
        for (const auto& peer : f->providers) providers.push_back(peer_json(peer));
      }
      if (p->step.last) {
        print({{"event", "providers"}, {"providers", providers}});
        swarm.stop();
        co_return 0;
      }
    }
    // The swarm ended before the query's last step arrived.
    co_return error_exit("swarm stopped");
  });
}

}  // namespace p2p_peer
