#include "p2p/transport/work_pool.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

ContextError work_refused() {
  return ContextError(velquin::ErrorKind::Cancelled, "work refused: its thread pool has been joined");
}

WorkPool::WorkPool(std::size_t threads) {
  if (::sem_init(&wake_, 0, 0) != 0) {
    // Only a count above SEM_VALUE_MAX or a system without semaphores fails here.
    std::fprintf(stderr, "work pool: sem_init failed: %s\n", std::strerror(errno));
    std::abort();
  }
  const std::size_t n = std::max<std::size_t>(threads, 1);
  running_ = n;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  join();
  // The services last, as asio's own contexts do. No job is left: every
  // accepted job has run.
  shutdown();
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
  auto n = std::make_unique<Node>(Node{std::move(job)});
  Node* head = posted_.load(std::memory_order_relaxed);
  do {
    // Refused: `n` and its job go here, on the poster's thread.
    if (head == &closed_) return;
    n->next = head;
  } while (!posted_.compare_exchange_weak(head, n.get(), std::memory_order_release, std::memory_order_relaxed));
  n.release();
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

void WorkPool::run_job(Node* n) {
  auto job = std::move(n->job);
  delete n;
  try {
    job();
  } catch (...) {
    // A job broke its contract: whoever awaits it would wait for ever, and
    // what it left half done is unknown.
    VQ_LOG(Error, "p2p::transport", "work_job_threw",
           {"error", velquin::log_debug(exception_text(std::current_exception()))});
    std::abort();
  }
}

void WorkPool::run() {
  for (;;) {
    // Every count stands for a job or for the stop: a thread whose count
    // finds no job left ends once the pool stops.
    while (::sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    if (Node* n = take()) {
      run_job(n);
      continue;
    }
    if (!stopping_.load()) continue;
    if (running_.fetch_sub(1) > 1) return;
    // The last thread: no job runs anywhere, so none can post another. It
    // closes the list, running first what was posted from outside since.
    for (;;) {
      Node* empty = nullptr;
      if (posted_.compare_exchange_strong(empty, &closed_, std::memory_order_acq_rel)) return;
      while (Node* n = take()) run_job(n);
    }
  }
}

}  // namespace p2p
