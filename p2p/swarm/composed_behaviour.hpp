// ComposedBehaviour<Subs...>: a composed behaviour for Swarm<B> made of the
// sub-behaviours Subs, in that order (field order).
//
//   using PeerBehaviour = ComposedBehaviour<Identify, Ping, ConnectionLimits>;
//   Swarm<PeerBehaviour> swarm(ex, key, std::make_unique<PeerBehaviour>(IdentifyConfig{}, PingConfig{},
//                                                                       ConnectionLimitsConfig{}));
//   swarm.behaviour().get<Ping>() ...;
//   // events: BehaviourEvent<PeerBehaviour::Event>, a variant of IdentifyEvent, PingEvent, ConnectionLimitsEvent
//
// Why a helper: a swarm owner that only needs a set of sub-behaviours (a
// test, a tool) names them in one line instead of writing the forwarding of
// every notification and poll by hand. A composition with named fields or
// glue between fields (the node's own) writes for_each()/poll() itself, or
// derives from this and wraps poll().
//
// Each sub-behaviour S is a SubBehaviour with `std::optional<E> poll_event(TimePoint)`;
// Event has one alternative per sub-behaviour, in field order (the same type
// may appear twice: read those by index). The constructor takes one argument
// per sub-behaviour, in field order, each passed to that sub-behaviour's
// constructor, or none (every sub-behaviour default-constructed).
//
// Thread: the swarm's executor.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

// The event type of sub-behaviour S: what its poll_event() yields.
template <class S>
using SubBehaviourEvent = typename decltype(std::declval<S&>().poll_event(std::declval<TimePoint>()))::value_type;

template <class... Subs>
class ComposedBehaviour {
  static_assert(sizeof...(Subs) > 0, "a composed behaviour needs at least one sub-behaviour");
  static_assert((std::is_base_of_v<SubBehaviour, Subs> && ...), "every field is a SubBehaviour");

 public:
  using Event = std::variant<SubBehaviourEvent<Subs>...>;

  ComposedBehaviour() = default;
  template <class... Args>
  requires(sizeof...(Args) == sizeof...(Subs)) explicit ComposedBehaviour(Args&&... args)
      : subs_(std::forward<Args>(args)...) {}
  ComposedBehaviour(const ComposedBehaviour&) = delete;
  ComposedBehaviour& operator=(const ComposedBehaviour&) = delete;

  template <std::size_t I>
  auto& get() {
    return std::get<I>(subs_);
  }
  // Requires: S appears once in Subs.
  template <class S>
  S& get() {
    return std::get<S>(subs_);
  }

  // Calls f(SubBehaviour&) for every field, in field order.
  template <class F>
  void for_each(F&& f) {
    std::apply([&](auto&... s) { (f(static_cast<SubBehaviour&>(s)), ...); }, subs_);
  }

  // The first pending event, asking the fields in field order.
  std::optional<Event> poll(TimePoint now) { return poll_from<0>(now); }

 private:
  template <std::size_t I>
  std::optional<Event> poll_from(TimePoint now) {
    if constexpr (I == sizeof...(Subs)) {
      return std::nullopt;
    } else {
      if (auto e = std::get<I>(subs_).poll_event(now)) return Event(std::in_place_index<I>, std::move(*e));
      return poll_from<I + 1>(now);
    }
  }

  std::tuple<Subs...> subs_;
};

}  // namespace p2p
