// Toggle<S>: a sub-behaviour that is either S or nothing, decided when the
// composed behaviour is built (a relay server only when enabled). Absent, it
// answers every question as a sub-behaviour that does nothing and has no events.
//
//   ComposedBehaviour<..., Toggle<RelayServer>, ...> b(..., std::optional<RelayServerConfig>{}, ...);
#pragma once

#include <optional>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

// Holds an optional S and passes each SubBehaviour hook on to it only while inner_ has a value. S
// must provide the same hooks and a poll_event.
template <class S>
class Toggle final : public SubBehaviour {
 public:
  using Inner = S;

  // A default-built Toggle is disabled for good, since nothing here emplaces inner_ later.
  Toggle() = default;
  // Builds S from `config` when there is one.
  template <class Config>
  explicit Toggle(std::optional<Config> config) {
    // S is built from the moved config value. An empty optional leaves the Toggle disabled.
    if (config) inner_.emplace(std::move(*config));
  }

  // Null when disabled, so callers must check before use.
  S* get() { return inner_ ? &*inner_ : nullptr; }
  const S* get() const { return inner_ ? &*inner_ : nullptr; }
  bool enabled() const { return inner_.has_value(); }

  void attach(SwarmContext& swarm) override {
    if (inner_) inner_->attach(swarm);
  }
  void detach() override {
    if (inner_) inner_->detach();
  }
  NetResult<void> handle_pending_inbound(ConnectionId id, const Multiaddr& local_addr, const Multiaddr& send_back_addr,
                                         TimePoint now) override {
    // A disabled Toggle returns an empty NetResult<void>, which means success, so it never refuses
    // a connection.
    return inner_ ? inner_->handle_pending_inbound(id, local_addr, send_back_addr, now) : NetResult<void>{};
  }
  NetResult<void> handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr& local_addr,
                                             const Multiaddr& send_back_addr, TimePoint now) override {
    return inner_ ? inner_->handle_established_inbound(id, peer, local_addr, send_back_addr, now) : NetResult<void>{};
  }
  NetResult<void> handle_pending_outbound(ConnectionId id, const std::optional<PeerId>& peer,
                                          const std::vector<Multiaddr>& addrs, TimePoint now) override {
    return inner_ ? inner_->handle_pending_outbound(id, peer, addrs, now) : NetResult<void>{};
  }
  NetResult<void> handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr& addr,
                                              TimePoint now) override {
    return inner_ ? inner_->handle_established_outbound(id, peer, addr, now) : NetResult<void>{};
  }
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override {
    return inner_ ? inner_->addresses_of_peer(peer) : std::vector<Multiaddr>{};
  }
  void on_swarm_event(const FromSwarm& event, TimePoint now) override {
    if (inner_) inner_->on_swarm_event(event, now);
  }
  // The && short-circuits, so a disabled Toggle reports false and never holds a connection open on
  // its own.
  bool keep_alive(ConnectionId id) const override { return inner_ && inner_->keep_alive(id); }
  // Nullopt tells the caller there is no timer to wait for.
  std::optional<TimePoint> next_deadline() const override { return inner_ ? inner_->next_deadline() : std::nullopt; }
  void on_deadline(TimePoint now) override {
    if (inner_) inner_->on_deadline(now);
  }
  BehaviourTransport* transport() override { return inner_ ? inner_->transport() : nullptr; }

  // The return type is S's own poll_event type, deduced through declval, so disabled and enabled
  // Toggles yield the same type. Returning nullopt requires that type to be constructible from
  // std::nullopt. The method is not virtual; callers reach it through the Toggle's static type.
  auto poll_event(TimePoint now) -> decltype(std::declval<S&>().poll_event(now)) {
    if (!inner_) return std::nullopt;
    return inner_->poll_event(now);
  }

 private:
  std::optional<S> inner_;
};

}  // namespace p2p
