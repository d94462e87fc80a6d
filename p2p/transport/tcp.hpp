// TCP transport: listening and dialling /ip4|/ip6|/dns|/dns4|/dns6 .../tcp/<port>
// addresses. Sockets get TCP_NODELAY; listeners use a backlog of 1024.
//
// Thread: the executor the objects were made on. Cancel: accept and dial honour
// the awaiting coroutine's cancellation.
#pragma once

#include <optional>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/asio.hpp"

namespace p2p {

inline constexpr int kTcpListenBacklog = 1024;

// The endpoint an /ip4|ip6/.../tcp/... address names; nullopt for other shapes.
// A trailing /p2p component is allowed and ignored.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr);
Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep);

class TcpListener {
 public:
  // Binds and listens. For an unspecified host (0.0.0.0 or ::) `addrs()`
  // lists one address per local interface address of that family; for port 0
  // it reports the port the system chose.
  // Errors: InvalidAddress (not a listenable TCP address), Io (bind failed).
  static NetResult<TcpListener> listen(Executor ex, const Multiaddr& addr);

  const std::vector<Multiaddr>& addrs() const { return addrs_; }
  // Whether the listener is bound to an unspecified host (0.0.0.0 or ::),
  // whose addresses follow the interfaces' (current_addrs).
  bool unspecified() const;
  // The addresses as the interfaces have them now: for an unspecified host
  // one per interface address of its family, else `addrs()`.
  std::vector<Multiaddr> current_addrs() const;
  // The bound endpoint (real port for port 0); dials that must leave from
  // the listening port bind to it (tcp_dial's `local`).
  asio::ip::tcp::endpoint local_endpoint() const;
  // Errors: Io (the listener was closed or the system refused).
  awaitable<NetResult<asio::ip::tcp::socket>> accept();
  void close();

 private:
  explicit TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  asio::ip::tcp::acceptor acceptor_;
  std::vector<Multiaddr> addrs_;
};

// Every address of the interfaces that are up, IPv6 link-local ones
// included (without a scope id, as a multiaddr carries them): the addresses
// a connection's local end may have. (A listener's addresses leave the
// link-local ones out: without a zone nobody can dial them.)
std::vector<asio::ip::address> local_addresses();

// Changes of the interfaces' addresses, as the kernel reports them (a
// netlink socket subscribed to IPv4 and IPv6 address changes), or, where
// that socket cannot be opened, a tick every `fallback` (logged once, as
// "interface_watch_polling", target "p2p::transport"):
//   InterfaceWatch w(ex);
//   while (co_await w.changed()) rescan();
// changed() completes after one or more changes (several reported together
// count once), false once closed. Requires: one waiter at a time.
class InterfaceWatch {
 public:
  explicit InterfaceWatch(Executor ex, Duration fallback = Duration{2000});
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;
  awaitable<bool> changed();
  void close();

 private:
  std::optional<asio::posix::stream_descriptor> netlink_;
  asio::steady_timer tick_;
  Duration fallback_;
  bool closed_ = false;
};

// Resolves (dns, dns4, dns6 through the system resolver) and connects,
// trying each resolved endpoint in turn. No time-out of its own: the caller bounds it.
// `local`: the endpoint to dial from (SO_REUSEADDR and SO_REUSEPORT, so that
// it may be a listener's: the remote and the NATs in between then see the
// listening port, and two such dials meeting make a TCP simultaneous open);
// an endpoint of the other family is ignored, and when the bind fails the
// dial leaves from a system-chosen port instead. When a connection between
// `local` and the endpoint exists already (the same four-tuple), the dial
// leaves from a system-chosen port too, unless `only_from_local`: a hole
// punch then fails, as the peer's own dial has made the connection it wants.
// Errors: InvalidAddress, Io.
awaitable<NetResult<asio::ip::tcp::socket>> tcp_dial(Multiaddr addr,
                                                     std::optional<asio::ip::tcp::endpoint> local = std::nullopt,
                                                     bool only_from_local = false);

// One dial of tcp_dial_first: where to, and from where (tcp_dial's `local`).
struct TcpDialTarget {
  Multiaddr addr;
  std::optional<asio::ip::tcp::endpoint> local;
};
// A socket that connected, and the index of the target it was dialled to.
struct TcpDialed {
  asio::ip::tcp::socket socket;
  std::size_t index = 0;
};

// Dials every target at once, each as tcp_dial does (with
// `only_from_local`), and returns the first socket that connects; the other
// dials are cancelled then, and a socket that connects after the first is
// closed. For a hole punch, whose connection comes only from the dial that
// meets the peer's own (or reaches its listener): dialled one after another,
// an address that drops the dial would hold back the one that works until
// the peer's dial has long gone.
// Errors: the error of the dial that failed last when every one fails
// (InvalidAddress, Io); InvalidAddress for no target.
awaitable<NetResult<TcpDialed>> tcp_dial_first(std::vector<TcpDialTarget> targets, bool only_from_local = false);

}  // namespace p2p
