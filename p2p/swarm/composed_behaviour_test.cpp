// ComposedBehaviour and the swarm's handling of a composed behaviour, without
// sockets: calls reach the sub-behaviours in field order, events come out in
// field order tagged by field (even when two fields share an event type), and
// the swarm's queue takes behaviour events only up to its capacity, in order.
#include "p2p/swarm/composed_behaviour.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "p2p/swarm/swarm.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// A sub-behaviour that logs every call it gets as "<name>:<call>" and hands
// out the events queued into it.
template <class E>
class Recorder final : public SubBehaviour {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  void attach(SwarmContext&) override { log("attach"); }
  void detach() override { log("detach"); }
  NetResult<void> handle_pending_outbound(ConnectionId, const std::optional<PeerId>&, const std::vector<Multiaddr>&,
                                          TimePoint) override {
    log("pending_outbound");
    if (refuse) return net_fail(Errc::Denied, name_ + " refuses");
    return {};
  }
  void on_swarm_event(const FromSwarm& e, TimePoint) override {
    log(std::holds_alternative<FromSwarmDialFailure>(e) ? "dial_failure" : "event");
  }
  std::optional<E> poll_event(TimePoint) {
    if (events.empty()) return std::nullopt;
    E e = std::move(events.front());
    events.pop_front();
    return e;
  }

  std::deque<E> events;
  bool refuse = false;

 private:
  void log(const std::string& call) { log_->push_back(name_ + ":" + call); }
  std::string name_;
  std::vector<std::string>* log_;
};

using Ints = Recorder<int>;
using Texts = Recorder<std::string>;
using Three = ComposedBehaviour<Ints, Texts, Ints>;
static_assert(SwarmBehaviour<Three>);

TEST(ComposedBehaviour, PollsInFieldOrderAndTagsEventsByField) {
  std::vector<std::string> log;
  Three b(Ints("first", &log), Texts("second", &log), Ints("third", &log));
  b.get<2>().events = {30, 31};
  b.get<1>().events = {"twenty"};
  b.get<0>().events = {10};
  std::vector<std::pair<std::size_t, std::string>> got;
  while (auto e = b.poll(TimePoint{})) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int>) got.emplace_back(e->index(), std::to_string(v));
          else got.emplace_back(e->index(), v);
        },
        *e);
  }
  // The same type in two fields stays apart: the index names the field.
  const std::vector<std::pair<std::size_t, std::string>> want{{0, "10"}, {1, "twenty"}, {2, "30"}, {2, "31"}};
  EXPECT_EQ(got, want);
}

TEST(ComposedBehaviour, TheSwarmAsksEveryFieldInOrderAndStopsAtTheFirstRefusal) {
  asio::io_context io;
  std::vector<std::string> log;
  auto owned = std::make_unique<Three>(Ints("first", &log), Texts("second", &log), Ints("third", &log));
  Three& b = *owned;
  Swarm<Three> swarm(io.get_executor(), Ed25519Keypair::generate(), std::move(owned));
  EXPECT_EQ(log, (std::vector<std::string>{"first:attach", "second:attach", "third:attach"}));

  log.clear();
  b.get<1>().refuse = true;
  auto d = swarm.dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/9"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, Errc::Denied);
  // The third field is not asked once the second refused; all hear the failure.
  EXPECT_EQ(log, (std::vector<std::string>{"first:pending_outbound", "second:pending_outbound", "first:dial_failure",
                                           "second:dial_failure", "third:dial_failure"}));

  log.clear();
  swarm.stop();
  EXPECT_EQ(log, (std::vector<std::string>{"first:detach", "second:detach", "third:detach"}));
}

TEST(ComposedBehaviour, TheSwarmQueuesBehaviourEventsUpToItsCapacityInOrder) {
  asio::io_context io;
  std::vector<std::string> log;
  auto owned = std::make_unique<Three>(Ints("first", &log), Texts("second", &log), Ints("third", &log));
  Three& b = *owned;
  b.get<0>().events = {1, 2, 3};
  b.get<1>().events = {"four"};
  b.get<2>().events = {5};
  SwarmConfig cfg;
  cfg.event_queue_capacity = 2;
  Swarm<Three> swarm(io.get_executor(), Ed25519Keypair::generate(), std::move(owned), cfg);
  io.run_for(50ms);
  // Two taken; the rest wait in their fields until the owner reads.
  EXPECT_EQ(b.get<0>().events.size(), 1u);
  EXPECT_EQ(b.get<1>().events.size(), 1u);

  std::vector<std::string> got;
  while (got.size() < 5) {
    io.restart();
    io.run_for(20ms);
    while (auto e = swarm.poll_event()) {
      auto* be = std::get_if<BehaviourEvent<Three::Event>>(&*e);
      ASSERT_TRUE(be);
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int>) got.push_back(std::to_string(v));
            else got.push_back(v);
          },
          be->event);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "four", "5"}));
  EXPECT_FALSE(swarm.poll_event());
}

}  // namespace
}  // namespace p2p
