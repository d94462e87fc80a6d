/*
 * Runs mDNS discovery over one IPv4 multicast socket: mdns_open prepares and joins it, and Mdns
 * runs two coroutines that share a State through shared_ptr. query_loop sends the question on a
 * doubling, then fixed, schedule. receive_loop hands each packet to State::on_packet, which
 * answers questions with this node's addresses and feeds the named peers to MdnsTable. New pairs
 * become Discovered events and wake the swarm. Deadline calls expire the table and queue Expired
 * events, and poll_event drains the queue in order.
 */
#include "p2p/protocols/mdns/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <random>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

// IPv4 mDNS multicast group: every send goes to it and every interface joins it.
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");
// Answers to a burst of questions go out once: the first is multicast to all.
constexpr auto kMinAnswerGap = std::chrono::milliseconds(500);

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // 32 characters are drawn from the 36-character alphabet; sizeof minus one leaves out the
  // terminating NUL.
  for (int i = 0; i < 32; ++i) s.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return s;
}

std::vector<asio::ip::address_v4> ipv4_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  // If the list cannot be read, no interface is returned and mdns_open joins no group.
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    // An address that appears on several entries is listed once, so the group is joined once per
    // address.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

using Key = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;
Key key_of(const PeerId& p, const Multiaddr& a) { return {p.bytes(), a.to_bytes()}; }

}  // namespace

std::vector<std::pair<PeerId, Multiaddr>> MdnsTable::on_answer(const std::vector<MdnsPeerAddr>& peers, TimePoint now) {
  std::vector<std::pair<PeerId, Multiaddr>> fresh;
  for (const auto& p : peers) {
    // Answers naming this node, including its own looped-back ones, are never recorded.
    if (p.peer == local_) continue;
    const TimePoint until = now + std::chrono::seconds(p.ttl_secs);
    auto k = key_of(p.peer, p.addr);
    // A known pair only has its expiry moved to now + ttl and is not reported again. With a ttl of
    // 360 s, it lasts until 360 s after this answer.
    if (auto it = entries_.find(k); it != entries_.end()) {
      it->second.second = until;
      continue;
    }
    // At the limit new pairs are dropped, while refreshes of known pairs above still go through.
    if (entries_.size() >= max_) continue;
    entries_.emplace(std::move(k), std::make_pair(std::make_pair(p.peer, p.addr), until));
    fresh.emplace_back(p.peer, p.addr);
  }
  return fresh;
}

std::vector<std::pair<PeerId, Multiaddr>> MdnsTable::expire(TimePoint now) {
  std::vector<std::pair<PeerId, Multiaddr>> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The comparison is inclusive, so a pair expiring exactly at now is removed.
    if (it->second.second <= now) {
      gone.push_back(std::move(it->second.first));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<TimePoint> MdnsTable::next_expiry() const {
  // A linear scan finds the earliest expiry; an empty table gives no deadline.
  std::optional<TimePoint> t;
  for (const auto& [_, e] : entries_)
    if (!t || e.second < *t) t = e.second;
  return t;
}

std::vector<Multiaddr> MdnsTable::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (const auto& [_, e] : entries_)
    if (e.first.first == peer) out.push_back(e.first.second);
  return out;
}

Result<MdnsOpened> mdns_open(Executor ex, MdnsConfig config) {
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(asio::ip::udp::v4(), ec);
  // Each option is tried only if every earlier step succeeded, so ec holds the first failure.
  if (!ec) sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    int one = 1;
    // SO_REUSEPORT is set through the native handle, and its errno is turned into ec like the
    // other failures.
    if (::setsockopt(sock->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  // Loopback delivers multicast to sockets on the same host, so several nodes on one machine can
  // find each other; the table skips this node's own answers.
  if (!ec) sock->set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) sock->set_option(asio::ip::multicast::hops(255), ec);
  if (!ec) sock->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), config.port), ec);
  if (ec) return velquin::fail("failed to open the mdns socket: " + ec.message());
  MdnsOpened out{config, sock, {}};
  for (const auto& itf : ipv4_interfaces()) {
    boost::system::error_code jec;
    sock->set_option(asio::ip::multicast::join_group(kGroup, itf), jec);
    // A failed join leaves that interface out of interfaces, so nothing is ever sent on it.
    if (jec) {
      VQ_LOG(Warn, "p2p::mdns", "mdns_join_failed", {"interface", itf.to_string()}, {"error", jec.message()});
      continue;
    }
    out.interfaces.push_back(itf);
  }
  return out;
}

struct Mdns::State {
  MdnsOpened io;
  // This is null until attach(), and both answer() and on_packet() dereference it.
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;
  MdnsTable table;
  std::deque<MdnsEvent> events;
  std::string peer_name = random_peer_name();
  // Time of the last answer attempt, used to space answers by kMinAnswerGap.
  std::optional<Clock::time_point> last_answer;

  explicit State(MdnsOpened o, PeerId local) : io(std::move(o)), table(std::move(local), io.config.max_entries) {}

  void send(const std::vector<std::uint8_t>& packet) {
    const asio::ip::udp::endpoint to(kGroup, io.config.port);
    for (const auto& itf : io.interfaces) {
      boost::system::error_code ec;
      // The outbound interface is switched before each send so one socket reaches every joined
      // interface. A failure is only logged, and the remaining interfaces still get the packet.
      io.socket->set_option(asio::ip::multicast::outbound_interface(itf), ec);
      if (!ec) io.socket->send_to(asio::buffer(packet), to, 0, ec);
      if (ec) VQ_LOG(Debug, "p2p::mdns", "mdns_send_failed", {"interface", itf.to_string()}, {"error", ec.message()});
    }
  }

  void answer() {
    const auto now = Clock::now();
    // A question within 500 ms of the previous answer is ignored. The gap counts from the attempt
    // even when no addresses end up being sent.
    if (last_answer && now - *last_answer < kMinAnswerGap) return;
    last_answer = now;
    std::vector<Multiaddr> addrs;
    auto add = [&](const Multiaddr& a) {
      // Relay addresses are left out. The others get this node's /p2p suffix in place of any they
      // had, and duplicates after that rewrite are dropped.
      if (a.has(Protocol::P2pCircuit)) return;
      auto full = a.without_p2p().with_p2p(ctx->local_peer_id());
      if (std::find(addrs.begin(), addrs.end(), full) == addrs.end()) addrs.push_back(std::move(full));
    };
    for (const auto& a : ctx->listen_addrs()) add(a);
    for (const auto& a : ctx->external_addrs()) add(a);
    // With no address to announce, nothing is sent.
    if (addrs.empty()) return;
    send(encode_mdns_response(peer_name, addrs, static_cast<std::uint32_t>(io.config.ttl.count())));
  }

  void on_packet(std::span<const std::uint8_t> bytes) {
    auto p = decode_mdns_packet(bytes);
    if (!p) {
      VQ_LOG(Debug, "p2p::mdns", "mdns_packet_dropped", {"error", p.error().what()});
      return;
    }
    if (p->is_query) answer();
    // Peers named in any decoded packet go to the table, whether or not the packet was a query.
    auto fresh = table.on_answer(p->peers, Clock::now());
    if (!fresh.empty()) {
      events.push_back(MdnsDiscovered{std::move(fresh)});
      // Only new pairs raise an event and wake the swarm; refreshed pairs stay silent.
      ctx->wake();
    }
  }
};

namespace {

// Holding a shared_ptr to State keeps the state alive after the Mdns object is gone, until this
// loop ends.
awaitable<void> receive_loop(std::shared_ptr<Mdns::State> st) {
  std::vector<std::uint8_t> buf(kMdnsMaxPacket);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await st->io.socket->async_receive_from(asio::buffer(buf), from, use_nothrow);
    // This is checked after every wait, because detach() sets stopped before closing the socket.
    if (st->stopped) co_return;
    if (ec) {
      // Closing the socket aborts the pending receive and ends the loop; any other receive error
      // is skipped and the loop waits again.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    st->on_packet(std::span(buf.data(), n));
  }
}

awaitable<void> query_loop(std::shared_ptr<Mdns::State> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto query = encode_mdns_query();
  // Peers that start together miss each other's first question: the first
  // few follow at 1, 2, 4... seconds until the configured interval is reached.
  std::chrono::milliseconds gap = std::chrono::seconds(1);
  for (;;) {
    if (st->stopped) co_return;
    st->send(query);
    const std::chrono::milliseconds interval = st->io.config.query_interval;
    // With the default 300 s interval the waits are 1, 2, 4, ... 256 s, and then 300 s from then
    // on.
    timer.expires_after(std::min(gap, interval));
    gap = std::min(gap * 2, interval);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    // A cancelled or failed timer ends the loop.
    if (ec) co_return;
  }
}

}  // namespace

Mdns::Mdns(MdnsOpened opened) : st_(std::make_shared<State>(std::move(opened), PeerId{})) {}

Mdns::~Mdns() { detach(); }

void Mdns::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  // The table is rebuilt with the swarm's local id, so answers naming this node are skipped once
  // the loops run.
  st_->table = MdnsTable(swarm.local_peer_id(), st_->io.config.max_entries);
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, "p2p::mdns", "task_failed", {"error", velquin::log_debug(what)});
  });
  // Without a socket the task group exists but no loop is spawned, so the behaviour stays inert.
  if (!st_->io.socket) return;
  st_->tasks->spawn(receive_loop(st_));
  st_->tasks->spawn(query_loop(st_));
}

void Mdns::detach() {
  // stopped makes detach() idempotent, so the destructor's call after an explicit detach does
  // nothing.
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  boost::system::error_code ignore;
  // Closing the socket makes the pending receive complete with operation_aborted, which ends
  // receive_loop.
  if (st_->io.socket) st_->io.socket->close(ignore);
}

std::vector<Multiaddr> Mdns::addresses_of_peer(const PeerId& peer) { return st_->table.addresses_of(peer); }

std::optional<TimePoint> Mdns::next_deadline() const { return st_->table.next_expiry(); }

void Mdns::on_deadline(TimePoint now) {
  auto gone = st_->table.expire(now);
  // An Expired event is queued only when at least one pair was actually removed.
  if (!gone.empty()) st_->events.push_back(MdnsExpired{std::move(gone)});
}

std::optional<MdnsEvent> Mdns::poll_event(TimePoint /*now*/) {
  // Events come out in the order they were queued; the time argument is not used.
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

}  // namespace p2p
