// mDNS discovery (IPv4): finds peers of the local network without a
// bootstrap address.
//
// The behaviour owns one UDP socket bound to port 5353 and joined to
// 224.0.0.251 on every IPv4 interface that is up (a join that fails on one
// interface is logged and skipped). It asks for "_p2p._udp.local" at once and
// every `query_interval`, answers such questions with this node's listen and
// external addresses (TXT "dnsaddr=<addr>/p2p/<id>", time to live `ttl`), and
// (the first questions after start come closer: 1, 2, 4... s apart), and
// reports the (peer, address) pairs that answers name: Discovered when a pair
// is new, Expired when its time to live passes without a fresh answer. The
// discovered addresses serve dial-by-peer-id.
//
//   auto opened = mdns_open(ex, MdnsConfig{});      // fails only if no socket
//   Mdns mdns(std::move(*opened));
//
// MdnsTable is the sans-I/O part (answers in, events and the next expiry out).
//
// Thread: the swarm's executor. Cancel: detach() closes the socket and ends
// the tasks.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/protocols/mdns/mdns_message.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct MdnsConfig {
  // Time to live of the records this node announces. Default 360 s.
  std::chrono::seconds ttl{360};
  // Between two questions, once the first few are out. Default 300 s.
  std::chrono::seconds query_interval{300};
  // (peer, address) pairs remembered at most; answers past it are ignored. Default 1024.
  std::size_t max_entries = 1024;
  // UDP port, 5353 but for tests. Default 5353.
  std::uint16_t port = 5353;
};

struct MdnsDiscovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct MdnsExpired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// The discovered pairs with their expiry.
class MdnsTable {
 public:
  MdnsTable(PeerId local, std::size_t max_entries) : local_(std::move(local)), max_(max_entries) {}
  // Records the pairs of one answer; the new ones (not this node's own) are returned.
  std::vector<std::pair<PeerId, Multiaddr>> on_answer(const std::vector<MdnsPeerAddr>& peers, TimePoint now);
  // Removes and returns the pairs whose time has passed.
  std::vector<std::pair<PeerId, Multiaddr>> expire(TimePoint now);
  std::optional<TimePoint> next_expiry() const;
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  std::size_t size() const { return entries_.size(); }

 private:
  PeerId local_;
  std::size_t max_;
  std::map<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>,
           std::pair<std::pair<PeerId, Multiaddr>, TimePoint>>
      entries_;  // keyed by (peer bytes, address bytes)
};

// The socket, bound and joined, with the configuration. Without a socket
// (default-constructed) the behaviour is inert: for a program whose
// discovery is switched off.
struct MdnsOpened {
  MdnsConfig config;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::vector<asio::ip::address_v4> interfaces;  // those whose join succeeded
};
// Errors: the socket cannot be opened or bound ("failed to open the mdns socket: ...").
Result<MdnsOpened> mdns_open(Executor ex, MdnsConfig config = {});

class Mdns final : public SubBehaviour {
 public:
  explicit Mdns(MdnsOpened opened = {});
  ~Mdns() override;
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  std::optional<TimePoint> next_deadline() const override;
  void on_deadline(TimePoint now) override;

  std::optional<MdnsEvent> poll_event(TimePoint now);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
