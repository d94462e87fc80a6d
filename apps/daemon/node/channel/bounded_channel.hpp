// A bounded channel with many senders and one receiver, for the commands
// other tasks send to the swarm loop.
//
//   auto [tx, rx] = make_command_channel<Cmd>(ex, 64);
//   bool sent = co_await tx.send(cmd);     // waits while 64 are queued; false: receiver gone
//   std::optional<Cmd> c = rx.try_receive();
//
// Senders are counted: every copy of a CommandSender is one more sender, and
// once the last one is gone and the queue is drained the receiver reports
// closed(). Dropping the receiver drops every queued command (and so every
// reply sender inside) and ends the sends that wait for room with false.
// The receiver does not wait by itself: the owner polls try_receive() and
// learns of new commands through the notify function (set_notify), which
// runs synchronously inside send().
//
// Thread: every end on the one executor given to make_command_channel.
// Cancel: a send() whose wait for room is cancelled returns false and queues
// nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace velquin::daemon {

namespace detail {
template <class T>
struct CommandChannelState {
  CommandChannelState(boost::asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}
  boost::asio::any_io_executor ex;
  std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::function<void()> notify;
  std::list<boost::asio::steady_timer*> room_waiters;  // senders waiting while the queue is full

  void wake_room_waiters() {
    for (auto* t : room_waiters) t->cancel();
  }
};
}  // namespace detail

template <class T>
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::CommandChannelState<T>> st) : st_(std::move(st)) { ++st_->senders; }
  CommandSender(const CommandSender& o) : st_(o.st_) {
    if (st_) ++st_->senders;
  }
  CommandSender(CommandSender&& o) noexcept : st_(std::move(o.st_)) {}
  CommandSender& operator=(CommandSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~CommandSender() {
    if (st_) --st_->senders;
  }

  // Queues `value`, waiting while the queue is full. False when the receiver
  // is gone (or goes while waiting) or the wait is cancelled; `value` is then dropped.
  boost::asio::awaitable<bool> send(T value) {
    auto st = st_;
    if (!st) co_return false;
    while (!st->receiver_gone && st->queue.size() >= st->capacity) {
      boost::asio::steady_timer room(st->ex, boost::asio::steady_timer::time_point::max());
      RoomWaiter waiter(*st, room);  // leaves the list however the wait ends
      co_await room.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        // Pass on a wake-up this waiter may have taken from another.
        st->wake_room_waiters();
        co_return false;
      }
    }
    if (st->receiver_gone) co_return false;
    st->queue.push_back(std::move(value));
    if (st->notify) st->notify();
    co_return true;
  }

  const boost::asio::any_io_executor& executor() const { return st_->ex; }

 private:
  struct RoomWaiter {
    RoomWaiter(detail::CommandChannelState<T>& s, boost::asio::steady_timer& t)
        : st(s), it(s.room_waiters.insert(s.room_waiters.end(), &t)) {}
    ~RoomWaiter() { st.room_waiters.erase(it); }
    RoomWaiter(const RoomWaiter&) = delete;
    RoomWaiter& operator=(const RoomWaiter&) = delete;
    detail::CommandChannelState<T>& st;
    std::list<boost::asio::steady_timer*>::iterator it;
  };
  std::shared_ptr<detail::CommandChannelState<T>> st_;
};

template <class T>
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandChannelState<T>> st) : st_(std::move(st)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver() { release(); }

  // The oldest queued command, if any; makes room for one waiting sender.
  std::optional<T> try_receive() {
    if (!st_ || st_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->queue.front()));
    st_->queue.pop_front();
    st_->wake_room_waiters();
    return out;
  }
  bool ready() const { return st_ && !st_->queue.empty(); }
  // True once every sender is gone and nothing is queued: no command will come.
  bool closed() const { return !st_ || (st_->senders == 0 && st_->queue.empty()); }
  std::size_t size() const { return st_ ? st_->queue.size() : 0; }

  // `f` runs inside every successful send(), after the command is queued.
  void set_notify(std::function<void()> f) {
    if (st_) st_->notify = std::move(f);
  }

 private:
  void release() {
    if (!st_) return;
    auto st = std::exchange(st_, nullptr);
    st->receiver_gone = true;
    st->notify = nullptr;
    auto dropped = std::move(st->queue);  // destroyed here: every queued reply sender with it
    st->queue.clear();
    st->wake_room_waiters();
  }
  std::shared_ptr<detail::CommandChannelState<T>> st_;
};

template <class T>
std::pair<CommandSender<T>, CommandReceiver<T>> make_command_channel(boost::asio::any_io_executor ex,
                                                                     std::size_t capacity) {
  auto st = std::make_shared<detail::CommandChannelState<T>>(std::move(ex), capacity);
  return {CommandSender<T>(st), CommandReceiver<T>(st)};
}

}  // namespace velquin::daemon
