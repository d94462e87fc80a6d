// The TCP transport's view of the interfaces: which addresses count as local
// (a connection's end may have them) and which a listener on an unspecified
// host announces; and the interface watch where netlink cannot be opened.
// Runs inside its own network namespace (scripts/netns-run): its loopback
// interface is the test's to change.
#include "p2p/transport/tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

int ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()); }

bool holds(const std::vector<asio::ip::address>& list, const asio::ip::address& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

std::vector<asio::ip::address> listened(const TcpListener& l) {
  std::vector<asio::ip::address> out;
  for (const auto& a : l.current_addrs()) out.push_back(tcp_endpoint(a)->address());
  return out;
}

TEST(TcpTransport, LocalAddressesTakeInLinkLocalOnesListenersOnlyDialableOnes) {
  ASSERT_EQ(ip("addr add 10.77.1.1/32 dev lo"), 0);
  ASSERT_EQ(ip("-6 addr add 2001:db8:77::1/128 dev lo nodad"), 0);
  ASSERT_EQ(ip("-6 addr add fe80::77/64 dev lo nodad"), 0);
  asio::io_context io;
  auto v4 = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  auto v6 = TcpListener::listen(io.get_executor(), *Multiaddr::parse("/ip6/::/tcp/0"));
  ASSERT_TRUE(v4 && v6);
  const auto local = local_addresses();
  auto announced = listened(*v4);
  const auto announced6 = listened(*v6);
  announced.insert(announced.end(), announced6.begin(), announced6.end());

  const struct {
    std::string_view address;
    bool local;
    bool announced;
    std::string_view why;
  } kCases[] = {
      {"127.0.0.1", true, true, "loopback"},
      {"::1", true, true, "IPv6 loopback"},
      {"10.77.1.1", true, true, "an IPv4 address added"},
      {"2001:db8:77::1", true, true, "a global IPv6 address added"},
      {"fe80::77", true, false, "link-local: a neighbour's connection may end there, but a multiaddr has no zone"},
      {"10.77.1.2", false, false, "never added"},
      {"fe80::78", false, false, "a link-local address never added"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why));
    const auto a = asio::ip::make_address(std::string(c.address));
    EXPECT_EQ(holds(local, a), c.local) << c.address;
    EXPECT_EQ(holds(announced, a), c.announced) << c.address;
  }
  ip("addr del 10.77.1.1/32 dev lo");
  ip("-6 addr del 2001:db8:77::1/128 dev lo");
  ip("-6 addr del fe80::77/64 dev lo");
}

// With no descriptor left the netlink socket cannot be opened: the watch
// falls back to ticking, and says so once, not at every tick.
TEST(TcpTransport, AnInterfaceWatchWithoutNetlinkSaysSoOnceThenTicks) {
  asio::io_context io;
  asio::steady_timer warm(io);  // the reactor's own descriptors exist before the table is full
  std::vector<std::string> lines;
  velquin::log_set_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::optional<InterfaceWatch> watch;
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> held;
    for (int fd = base; fd >= 0; fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) held.push_back(fd);
    watch.emplace(io.get_executor(), Duration(1));
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }
  int ticks = 0;
  p2p::testing::run(io, [&]() -> awaitable<void> {
    for (; ticks < 3; ++ticks) CO_ASSERT(co_await watch->changed());
  });
  velquin::log_set_sink(nullptr);
  EXPECT_EQ(ticks, 3);
  const auto said = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("interface_watch_polling") != l.npos; });
  EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
  if (said == 1) {
    const auto& l = *std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& x) { return x.find("interface_watch_polling") != x.npos; });
    EXPECT_NE(l.find("netlink socket: Too many open files"), l.npos) << l;
    EXPECT_NE(l.find("WARN p2p::transport"), l.npos) << l;
  }
}

}  // namespace
}  // namespace p2p
