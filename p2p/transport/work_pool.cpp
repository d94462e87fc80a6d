#include "p2p/transport/work_pool.hpp"

#include <cerrno>

namespace p2p {

WorkPool::WorkPool(std::size_t threads) {
  ::sem_init(&wake_, 0, 0);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  join();
  // The services first (as asio's own contexts do), then what was never run.
  shutdown();
  for (Node* n = posted_.exchange(nullptr); n;) delete std::exchange(n, n->next);
  for (Node* n = ready_; n;) delete std::exchange(n, n->next);
  ::sem_destroy(&wake_);
}

void WorkPool::join() {
  std::call_once(joined_, [this] {
    stopping_.store(true);
    for (std::size_t i = 0; i < threads_.size(); ++i) ::sem_post(&wake_);
    for (auto& t : threads_) t.join();
  });
}

void WorkPool::push(std::move_only_function<void()> job) {
  auto* n = new Node{std::move(job)};
  n->next = posted_.load(std::memory_order_relaxed);
  while (!posted_.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
  }
  ::sem_post(&wake_);
}

WorkPool::Node* WorkPool::take() {
  std::lock_guard lock(taking_);
  if (!ready_) {
    // The posted list, newest first, turned around.
    Node* n = posted_.exchange(nullptr, std::memory_order_acquire);
    while (n) {
      Node* next = n->next;
      n->next = ready_;
      ready_ = n;
      n = next;
    }
  }
  Node* n = ready_;
  if (n) ready_ = n->next;
  return n;
}

void WorkPool::run() {
  for (;;) {
    // Every count stands for a job or for the stop: a thread whose count
    // finds no job left ends once the pool stops.
    while (::sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    if (Node* n = take()) {
      auto job = std::move(n->job);
      delete n;
      job();
      continue;
    }
    if (stopping_.load()) return;
  }
}

}  // namespace p2p
