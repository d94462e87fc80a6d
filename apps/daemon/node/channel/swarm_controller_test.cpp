// The command channel and the controller, without a loop: a test task plays
// the loop's side of the channel.
#include "apps/daemon/node/channel/swarm_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/support/coro_test.hpp"

namespace velquin::daemon {
namespace {

namespace asio = boost::asio;

// Checks the exact compact text, member order included; the second peer shows that an empty tags
// vector still gives "tags":[].
TEST(SwarmInfoJson, ExactForms) {
  SwarmInfo two;
  two.connected_peers = 2;
  two.active_downloads = 1;
  two.active_manifest_fetches = 3;
  two.active_provider_cids = {"aa", "bb"};
  two.peer_details = {{"12D3KooWA", 5, {"Bootstrap", "Relay"}}, {"12D3KooWB", 0, {}}};
  const struct {
    const char* why;
    SwarmInfo info;
    const char* want;
  } kCases[] = {
      {"nothing at all", SwarmInfo{},
       R"({"connected_peers":0,"active_downloads":0,"active_manifest_fetches":0,"active_provider_cids":[],"peer_details":[]})"},
      {"two peers, one without tags", two,
       R"({"connected_peers":2,"active_downloads":1,"active_manifest_fetches":3,"active_provider_cids":["aa","bb"],)"
       R"("peer_details":[{"peer_id":"12D3KooWA","connected_secs":5,"tags":["Bootstrap","Relay"]},)"
       R"({"peer_id":"12D3KooWB","connected_secs":0,"tags":[]}]})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(swarm_info_json(c.info), c.want) << c.why;
}

TEST(PeerTagName, VariantNames) {
  EXPECT_EQ(peer_tag_name(PeerTag::DownloadProvider), "DownloadProvider");
  EXPECT_EQ(peer_tag_name(PeerTag::Bootstrap), "Bootstrap");
  EXPECT_EQ(peer_tag_name(PeerTag::Lan), "Lan");
  EXPECT_EQ(peer_tag_name(PeerTag::Relay), "Relay");
}

// The loop's side for these tests: answers each command once with `answer`.
asio::awaitable<void> answer_one(SwarmCommandReceiver& rx, std::function<void(SwarmCommand&)> answer) {
  // The receiver never waits by itself, so this side polls ready() every millisecond until the
  // controller's command is queued.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!rx.ready()) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // ready() was true and nothing else takes from rx, so cmd holds a value here.
  auto cmd = rx.try_receive();
  answer(*cmd);
}

TEST(SwarmController, RepliesAndClosedChannelTexts) {
  asio::io_context io;
  auto [tx, rx] = make_swarm_command_channel(io.get_executor());
  SwarmController swarm(tx);
  // Each answer_one is spawned before its request is made; it polls until the command arrives,
  // answers it once, then ends.
  p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    // A reply passes through unchanged, the loop's error text included.
    asio::co_spawn(io,
                   answer_one(rx,
                              [](SwarmCommand& c) {
                                auto& d = std::get<SwarmCommand::DisconnectPeer>(c.command);
                                // The error goes back through the reply sender untouched, so the
                                // controller's caller sees exactly this text.
                                d.reply.send(fail("invalid peer ID: " + d.peer_id));
                              }),
                   asio::detached);
    auto r = co_await swarm.disconnect_peer("not-a-peer");
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().what(), "invalid peer ID: not-a-peer");

    asio::co_spawn(io,
                   answer_one(rx,
                              [](SwarmCommand& c) {
                                // An immediately called lambda builds the snapshot; the controller
                                // wraps this plain SwarmInfo reply into a Result.
                                std::get<SwarmCommand::GetSwarmInfo>(c.command).reply.send([] {
                                  SwarmInfo i;
                                  i.connected_peers = 7;
                                  return i;
                                }());
                              }),
                   asio::detached);
    auto info = co_await swarm.get_swarm_info();
    CO_ASSERT(info.has_value());
    EXPECT_EQ(info->connected_peers, 7u);

    // The loop drops the command without answering.
    asio::co_spawn(io, answer_one(rx, [](SwarmCommand& c) { c.command = SwarmCommand::StopProviding{}; }),
                   asio::detached);
    auto dropped = co_await swarm.fetch_remote_manifest("cid", "hash");
    CO_ASSERT(!dropped);
    EXPECT_EQ(dropped.error().what(), "swarm reply channel closed");
  });
}

TEST(SwarmController, EveryOperationFailsOnceTheLoopIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_swarm_command_channel(io.get_executor());
  SwarmController swarm(tx);
  { auto gone = std::move(rx); }
  p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<Result<void>> results;
    results.push_back(co_await swarm.start_providing("c"));
    results.push_back(co_await swarm.stop_providing("c"));
    std::vector<std::string> no_chunks;
    std::vector<std::uint64_t> missing{0};
    std::vector<std::string> chunk_cids{"b"};
    results.push_back(co_await swarm.register_share_bitswap("c", no_chunks, "/tmp"));
    results.push_back(co_await swarm.unregister_share_bitswap("c"));
    results.push_back(co_await swarm.run_remote_download("c", missing, chunk_cids, 1));
    results.push_back(co_await swarm.disconnect_peer("p"));
    // Each send finds the receiver gone before queueing, so every operation, whatever its reply
    // type, fails with the command-channel text and never waits for a reply.
    for (const auto& r : results) {
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().what(), "swarm command channel closed");
    }
    auto info = co_await swarm.get_swarm_info();
    CO_ASSERT(!info);
    EXPECT_EQ(info.error().what(), "swarm command channel closed");
    auto m = co_await swarm.fetch_remote_manifest("c", "h");
    CO_ASSERT(!m);
    EXPECT_EQ(m.error().what(), "swarm command channel closed");
  });
}

// Commands queued when the loop goes are dropped with their reply senders;
// senders waiting for room fail.
TEST(SwarmController, QueuedAndWaitingCommandsWhenTheLoopGoes) {
  asio::io_context io;
  auto [tx, rx0] = make_swarm_command_channel(io.get_executor());
  // Held through a unique_ptr so the receiver can be destroyed in the middle of the run.
  auto rx = std::make_unique<SwarmCommandReceiver>(std::move(rx0));
  SwarmController swarm(tx);
  std::vector<std::string> texts;
  p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    // 66 tasks against a capacity of 64: 64 commands are queued, and the last two senders wait for
    // room.
    for (int i = 0; i < 66; ++i)
      asio::co_spawn(
          io,
          [&, swarm]() mutable -> asio::awaitable<void> {
            auto r = co_await swarm.stop_providing("c");
            texts.push_back(r ? "ok" : r.error().what());
          },
          asio::detached);
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(rx->size(), 64u) << "the channel holds 64 commands; two senders wait";
    // Destroying the receiver drops the 64 queued commands, whose reply senders then wake their
    // callers. It also cancels the two room timers, whose senders then see receiver_gone and
    // return false.
    rx.reset();
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  ASSERT_EQ(texts.size(), 66u);
  // 64 commands were queued and dropped unanswered and 2 were never queued: 64 + 2 = 66.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "swarm reply channel closed"), 64);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "swarm command channel closed"), 2);
}

TEST(CommandChannel, ClosedOnlyWhenEverySenderIsGoneAndTheQueueIsDrained) {
  asio::io_context io;
  auto [tx, rx] = make_command_channel<int>(io.get_executor(), 2);
  int notified = 0;
  rx.set_notify([&] { ++notified; });
  {
    // The copy raises the sender count to two, and it drops back to one when the copy leaves
    // scope.
    auto copy = tx;
    p2p::testing::run(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await copy.send(1)); });
  }
  EXPECT_FALSE(rx.closed()) << "the first sender is still there";
  { auto last = std::move(tx); }
  EXPECT_FALSE(rx.closed()) << "a queued command is still to be taken";
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(notified, 1);
}

TEST(Oneshot, ReceiverGoneIsSeenBySender) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledWaitClosesTheChannel) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  asio::cancellation_signal cancel;
  // The outer optional says whether the receive finished at all; the inner one is its result.
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // poll() runs the task until receive() suspends on the wake timer.
  io.poll();
  EXPECT_FALSE(tx.is_closed());
  // The terminal cancellation aborts the timer wait; sender_done is still false, so receive()
  // closes its side and returns nullopt.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace velquin::daemon
