// A one-shot channel: one value, sent once, from one task to another on the
// same executor.
//
//   auto [tx, rx] = make_oneshot<SwarmInfo>(ex);
//   ... hand `tx` to the other task, which calls tx.send(info) ...
//   std::optional<SwarmInfo> info = co_await rx.receive();   // nullopt: sender dropped
//
// The sender learns that the receiver stopped waiting (dropped or cancelled)
// through is_closed(); that is how a caller cancels an operation: it drops
// its receiver. A sender dropped without sending ends the receive with
// nullopt.
//
// Thread: both ends on the one executor given to make_oneshot (the node's
// single event-loop thread). Cancel: a receive() whose wait is cancelled ends
// with nullopt and closes the channel from the receiving side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace velquin::daemon {

namespace detail {
template <class T>
struct OneshotState {
  explicit OneshotState(boost::asio::any_io_executor ex)
      : wake(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
  std::optional<T> value;
  bool sender_done = false;        // sent, or dropped without sending
  bool receiver_gone = false;      // dropped, or its wait was cancelled
  boost::asio::steady_timer wake;  // the receiver sleeps on it; the sender cancels it
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers `value`; false (the value dropped) when the receiver is gone or
  // this sender was used already.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::exchange(st_, nullptr);
    st->sender_done = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    st->wake.cancel();
    return true;
  }
  // True when no receiver waits any more (or this sender was used).
  bool is_closed() const { return !st_ || st_->receiver_gone; }

 private:
  void finish() {
    if (!st_) return;
    auto st = std::exchange(st_, nullptr);
    st->sender_done = true;
    st->wake.cancel();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // Waits for the value; nullopt when the sender was dropped without
  // sending, when the wait is cancelled, or on a second call.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    while (!st->sender_done) {
      st->wake.expires_at(boost::asio::steady_timer::time_point::max());
      co_await st->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!st->sender_done) {  // not woken by the sender: the wait was cancelled
        close();
        co_return std::nullopt;
      }
    }
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    st_.reset();
    co_return out;
  }

  // Stops waiting: the sender sees is_closed().
  void close() {
    if (st_) std::exchange(st_, nullptr)->receiver_gone = true;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(boost::asio::any_io_executor ex) {
  auto st = std::make_shared<detail::OneshotState<T>>(std::move(ex));
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace velquin::daemon
