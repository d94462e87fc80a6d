#include "p2p/transport/tcp.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

// Every address of `family` on the interfaces that are up; IPv6 link-local
// ones only when `link_local`.
std::vector<asio::ip::address> interface_addresses(bool v6, bool link_local) {
  std::vector<asio::ip::address> out;
  IfAddrs ifs;
  if (getifaddrs(&ifs.list) != 0) return out;
  for (ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
      asio::ip::address_v6 a(b);
      if (a.is_link_local() && !link_local) continue;
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace

std::vector<asio::ip::address> local_addresses() {
  auto out = interface_addresses(false, true);
  auto v6 = interface_addresses(true, true);
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

InterfaceWatch::InterfaceWatch(Executor ex, Duration fallback) : tick_(ex), fallback_(fallback) {
  // Said once: from here on changed() ticks every `fallback_` without a word.
  const auto polling = [this](const char* what, int err) {
    VQ_LOG(Warn, "p2p::transport", "interface_watch_polling",
           {"error", velquin::log_debug(std::string(what) + ": " + std::strerror(err))},
           {"interval_ms", std::to_string(fallback_.count())});
  };
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    polling("netlink socket", errno);
    return;
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    polling("netlink bind", errno);
    ::close(fd);
    return;
  }
  netlink_.emplace(ex, fd);
}

InterfaceWatch::~InterfaceWatch() { close(); }

void InterfaceWatch::close() {
  closed_ = true;
  tick_.cancel();
  if (netlink_) {
    boost::system::error_code ignore;
    netlink_->close(ignore);
  }
}

awaitable<bool> InterfaceWatch::changed() {
  if (closed_) co_return false;
  if (!netlink_) {
    tick_.expires_after(fallback_);
    co_await tick_.async_wait(use_nothrow);
    co_return !closed_;
  }
  for (;;) {
    auto [ec] = co_await netlink_->async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
    if (closed_ || ec) co_return false;
    // Everything queued is one change; a message that is not about an
    // address (none are subscribed) or an overrun (ENOBUFS) counts as one too.
    bool any = false;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(netlink_->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      if (n <= 0) break;
      any = true;
    }
    if (any) co_return true;
  }
}

bool TcpListener::unspecified() const { return local_endpoint().address().is_unspecified(); }

std::vector<Multiaddr> TcpListener::current_addrs() const {
  const auto local = local_endpoint();
  if (!local.address().is_unspecified()) return addrs_;
  std::vector<Multiaddr> out;
  for (const auto& a : interface_addresses(local.address().is_v6(), false))
    out.push_back(tcp_multiaddr({a, local.port()}));
  return out;
}

std::optional<asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() < 2 || c[1].protocol != Protocol::Tcp) return std::nullopt;
  for (std::size_t i = 2; i < c.size(); ++i) {
    if (c[i].protocol != Protocol::P2p) return std::nullopt;
  }
  if (c[0].protocol == Protocol::Ip4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), c[1].port());
  }
  if (c[0].protocol == Protocol::Ip6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(b), c[1].port());
  }
  return std::nullopt;
}

Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep) {
  Multiaddr m;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) m.push(MultiaddrComponent::ip4(a.to_v4().to_bytes()));
  else m.push(MultiaddrComponent::ip6(a.to_v6().to_bytes()));
  m.push(MultiaddrComponent::tcp(ep.port()));
  return m;
}

NetResult<TcpListener> TcpListener::listen(Executor ex, const Multiaddr& addr) {
  auto ep = tcp_endpoint(addr);
  if (!ep || addr.has(Protocol::P2p)) {
    return net_fail(Errc::InvalidAddress, "cannot listen on " + addr.to_string() + ": not an /ip4 or /ip6 TCP address");
  }
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(kTcpListenBacklog, ec);
  if (ec) return std::unexpected(io_error(ec, "failed to listen on " + addr.to_string()));
  // SO_REUSEPORT only after the bind: a dial socket may then share the port
  // (it sets the option before its own bind), while a second listener,
  // which binds without it, still finds the port taken.
  {
    int one = 1;
    (void)::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  // A dialer speaks first (its multistream header and proposal), so the
  // kernel holds a connection back until its first bytes arrive, for about
  // a second (then it is accepted silent, and the swarm's set-up rules deal
  // with it). A flood of sockets that connect and say nothing then never
  // reaches the accept loop at the rate they reconnect, and cannot push a
  // peer that connected a moment ago and is about to speak out of its
  // address's places before its bytes have come.
  {
    int defer_secs = 1;
    (void)::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
  }
  const auto local = acc.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec, "failed to listen on " + addr.to_string()));
  TcpListener l(std::move(acc));
  if (local.address().is_unspecified()) {
    for (const auto& a : interface_addresses(local.address().is_v6(), false)) {
      l.addrs_.push_back(tcp_multiaddr({a, local.port()}));
    }
  } else {
    l.addrs_.push_back(tcp_multiaddr(local));
  }
  return l;
}

awaitable<NetResult<asio::ip::tcp::socket>> TcpListener::accept() {
  auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
  if (ec) co_return std::unexpected(io_error(ec, "accept failed"));
  boost::system::error_code ignore;
  sock.set_option(asio::ip::tcp::no_delay(true), ignore);
  co_return std::move(sock);
}

asio::ip::tcp::endpoint TcpListener::local_endpoint() const {
  boost::system::error_code ignore;
  return acceptor_.local_endpoint(ignore);
}

void TcpListener::close() {
  boost::system::error_code ignore;
  acceptor_.close(ignore);
}

namespace {

// Opens `sock` for `target`'s family and binds it to `local` with address
// and port reuse; false (and the socket closed) when that is not possible.
bool bind_for_reuse(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& target,
                    const std::optional<asio::ip::tcp::endpoint>& local) {
  if (!local || local->address().is_v4() != target.address().is_v4()) return false;
  boost::system::error_code ec;
  sock.open(target.protocol(), ec);
  if (ec) return false;
  int one = 1;
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec && target.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock.bind(*local, ec);
  if (ec) {
    boost::system::error_code ignore;
    sock.close(ignore);
    return false;
  }
  return true;
}

}  // namespace

awaitable<NetResult<asio::ip::tcp::socket>> tcp_dial(Multiaddr addr, std::optional<asio::ip::tcp::endpoint> local,
                                                     bool only_from_local) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> targets;
  if (auto ep = tcp_endpoint(addr)) {
    targets.push_back(*ep);
  } else {
    const auto& c = addr.components();
    const bool dns =
        c.size() >= 2 && c[1].protocol == Protocol::Tcp &&
        (c[0].protocol == Protocol::Dns || c[0].protocol == Protocol::Dns4 || c[0].protocol == Protocol::Dns6);
    for (std::size_t i = 2; dns && i < c.size(); ++i) {
      if (c[i].protocol != Protocol::P2p) co_return net_fail(Errc::InvalidAddress, "cannot dial " + addr.to_string());
    }
    if (!dns) co_return net_fail(Errc::InvalidAddress, "cannot dial " + addr.to_string() + ": not a TCP address");
    asio::ip::tcp::resolver resolver(ex);
    const std::string host(c[0].value.begin(), c[0].value.end());
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(c[1].port()), use_nothrow);
    if (ec) co_return std::unexpected(io_error(ec, "failed to resolve " + host));
    for (const auto& r : results) {
      const auto e = r.endpoint();
      if (c[0].protocol == Protocol::Dns4 && !e.address().is_v4()) continue;
      if (c[0].protocol == Protocol::Dns6 && !e.address().is_v6()) continue;
      targets.push_back(e);
    }
    if (targets.empty()) co_return net_fail(Errc::InvalidAddress, "no usable address for " + host);
  }
  boost::system::error_code last;
  for (const auto& ep : targets) {
    asio::ip::tcp::socket sock(ex);
    const bool reused = bind_for_reuse(sock, ep, local);
    auto [ec] = co_await sock.async_connect(ep, use_nothrow);
    if (reused && !only_from_local && ec == boost::system::errc::address_not_available) {
      // A connection from the listening port to this very endpoint exists
      // already (the same four-tuple): leave from a port of the system's.
      boost::system::error_code ignore;
      sock.close(ignore);
      std::tie(ec) = co_await sock.async_connect(ep, use_nothrow);
    }
    if (!ec) {
      boost::system::error_code ignore;
      sock.set_option(asio::ip::tcp::no_delay(true), ignore);
      co_return std::move(sock);
    }
    last = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  co_return std::unexpected(io_error(last, "failed to connect to " + addr.to_string()));
}

namespace {

// The dials of one tcp_dial_first: the first socket that connected, the
// error of the dial that failed last, and how many still run.
struct DialRace {
  std::optional<TcpDialed> first;
  std::optional<NetError> last;
  std::size_t running = 0;
  asio::steady_timer wake;  // the waiter sleeps on it
  explicit DialRace(Executor ex) : wake(std::move(ex)) {}
  void ended() {
    --running;
    wake.cancel();
  }
};

awaitable<void> dial_in_race(std::shared_ptr<DialRace> race, TcpDialTarget target, std::size_t index,
                             bool only_from_local) {
  auto sock = co_await tcp_dial(std::move(target.addr), target.local, only_from_local);
  if (!sock) race->last = std::move(sock.error());
  else if (!race->first) race->first = TcpDialed{std::move(*sock), index};
  race->ended();  // a socket that connected after the first is closed here
}

}  // namespace

awaitable<NetResult<TcpDialed>> tcp_dial_first(std::vector<TcpDialTarget> targets, bool only_from_local) {
  if (targets.empty()) co_return net_fail(Errc::InvalidAddress, "no address to dial");
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex);
  race->running = targets.size();
  // Stopped, and every dial still under way with it, when this coroutine
  // ends, however it ends.
  TaskGroup dials(ex, [race](const std::string& what) {
    race->last = NetError(Errc::Io, ContextError(what).context("dial failed"));
    race->ended();
  });
  for (std::size_t i = 0; i < targets.size(); ++i)
    dials.spawn(dial_in_race(race, std::move(targets[i]), i, only_from_local));
  while (!race->first && race->running > 0) {
    race->wake.expires_at(Clock::time_point::max());
    co_await race->wake.async_wait(use_nothrow);
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return net_fail(Errc::Cancelled, "dial cancelled");
  }
  dials.stop();
  if (race->first) co_return std::move(*race->first);
  co_return std::unexpected(race->last.value_or(NetError(Errc::Io, "no dial ended")));
}

}  // namespace p2p
