// HeldRecords: the failures that an owner (Downloads, Shares) could not
// record because the database refused the write (its disk full, another
// program holding its lock), kept in memory by the id of what failed until
// the database takes them. While one is held, what the user sees shows it in
// place of the row's state, so that nothing claims work that no longer runs;
// write_held_record writes it once the database lets it.
//
//   const auto generation = held->hold(task_id, "download failed: ...");
//   co_await write_held_record(runtime, held, task_id, generation,
//                              [](AppRuntime& rt, std::int64_t id, const std::string& text) { ... });
//
// Each record held has a generation: a newer record of the same id replaces
// it, and a writer writes and forgets only the generation it was given.
// Thread: any; the mutex keeps the map itself whole. The writes are ordered
// by the runtime's lock.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/daemon/node/owners/owner_errors.hpp"
#include "core/app/shared_runtime.hpp"

namespace velquin::daemon {

// How often a held record is offered to the database again.
inline constexpr std::chrono::seconds kHeldRecordRetry{1};

template <class Id>
class HeldRecords {
 public:
  // Holds the record `text` of `id`; its generation.
  std::uint64_t hold(const Id& id, std::string text) {
    std::lock_guard lock(mutex_);
    const std::uint64_t generation = next_generation_++;
    entries_[id] = Entry{generation, std::move(text)};
    return generation;
  }
  // The text held by that generation, none once it is gone.
  std::optional<std::string> held(const Id& id, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
    return it->second.text;
  }
  // Drops whatever is held for `id` (or only `generation`).
  void forget(const Id& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  void forget(const Id& id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.generation == generation) entries_.erase(it);
  }

 protected:
  struct Entry {
    std::uint64_t generation = 0;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::map<Id, Entry> entries_;

 private:
  std::uint64_t next_generation_ = 1;
};

// Writes the record of `id` held as `generation` once the database takes it:
// `write(rt, id, text)` (a Result<bool>: whether the write changed the row)
// under the runtime's lock, tried every kHeldRecordRetry. Ends when written (and then
// forgotten), when it is no longer held (something took its place), when the
// lock is not had (the service stopping) or when cancelled; true only when
// written and the write said it changed the row. A write that fails is tried
// again; nothing is logged here.
template <class Id, class Write>
boost::asio::awaitable<bool> write_held_record(std::shared_ptr<SharedRuntime> runtime,
                                               std::shared_ptr<HeldRecords<Id>> held, Id id, std::uint64_t generation,
                                               Write write) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kHeldRecordRetry);
    if (auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec) co_return false;
    auto record = [&](AppRuntime& rt) -> Result<bool> {
      auto text = held->held(id, generation);
      if (!text) return false;
      auto changed = write(rt, id, *text);
      if (!changed) return std::unexpected(std::move(changed.error()));
      held->forget(id, generation);
      return *changed;
    };
    auto r = co_await runtime->with_lock(std::move(record));
    if (r) co_return *r;
    if (lock_not_had(r.error())) co_return false;
  }
}

}  // namespace velquin::daemon
