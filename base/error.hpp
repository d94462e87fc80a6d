// ContextError and Result: the error value of every fallible operation.
//
// A ContextError is a chain of context texts, outermost first. Its plain text
// (`what()`) is the outermost context alone; `chain()` gives every text and
// `full()` joins them for printing ("outer: inner: root"). A cause that has a
// system or library code keeps it in `code()` through every added context, so
// that callers tell cases apart by the code and never by the text.
//
// Every error also has a kind (ErrorKind, after Abseil's StatusCode): what a
// caller may do about it. The kind is given where the error is made (or
// where a layer knows better, with_kind) and no added context changes it, so
// that a caller tells cases apart by it and never by a side flag or the text
// (a wait cancelled by the service's stop, a node service that cannot be
// reached). The control interface's statuses are its routes' own, not kinds.
//
//   Result<Share> load(const std::string& id) {
//     auto row = db.query(id);
//     if (!row) return std::unexpected(row.error().context("failed to load share " + id));
//     ...
//   }
//
// Header-only so that the p2p layer and the core share it without a link cycle.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velquin {

// What a caller may do about an error.
enum class ErrorKind {
  // No kind was given where the error was made. Nothing says that the
  // caller is at fault, so it counts as the node's own; every error that
  // can reach a caller is given a kind where it is made.
  Unknown,
  // The thing asked for does not exist (a task, a share, a manifest).
  NotFound,
  // The request itself is wrong: retrying it unchanged fails again.
  InvalidArgument,
  // Nobody can serve it now (no peer connected, the swarm gone): a later
  // retry may succeed.
  Unavailable,
  // The wait or work was ended before its end (a lock wait cancelled, the
  // service stopping); nothing is wrong with the request.
  Cancelled,
  // The node's own fault (a statement that failed, a broken invariant).
  Internal,
};

class ContextError {
 public:
  ContextError() = default;
  explicit ContextError(std::string text) { chain_.push_back(std::move(text)); }
  ContextError(ErrorKind kind, std::string text) : kind_(kind) { chain_.push_back(std::move(text)); }
  // A root cause with its code (errno as std::generic_category(), or a library's own category).
  ContextError(std::string text, std::error_code code) : code_(code) { chain_.push_back(std::move(text)); }

  // The same error, of kind `kind` (a layer that knows better than the root cause).
  [[nodiscard]] ContextError with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // Adds `text` as the new outermost context.
  [[nodiscard]] ContextError context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  [[nodiscard]] ContextError context(std::string text) const& {
    ContextError copy = *this;
    return std::move(copy).context(std::move(text));
  }

  // The outermost context text.
  [[nodiscard]] const std::string& what() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // Every text, outermost first, joined by ": ".
  [[nodiscard]] std::string full() const {
    std::string out;
    for (const auto& t : chain_) {
      if (!out.empty()) out += ": ";
      out += t;
    }
    return out;
  }
  // The innermost text (the root cause).
  [[nodiscard]] const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }

  // The root cause's code; empty (value 0) when the cause has none.
  [[nodiscard]] const std::error_code& code() const { return code_; }

  friend bool operator==(const ContextError&, const ContextError&) = default;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
  ErrorKind kind_ = ErrorKind::Unknown;
};

template <class T>
using Result = std::expected<T, ContextError>;

// A failed Result with one text.
[[nodiscard]] inline std::unexpected<ContextError> fail(std::string text) {
  return std::unexpected(ContextError(std::move(text)));
}

// A failed Result of kind `kind` with one text.
[[nodiscard]] inline std::unexpected<ContextError> fail(ErrorKind kind, std::string text) {
  return std::unexpected(ContextError(kind, std::move(text)));
}

// Passes on a failed Result's error with `text` added as its outermost context.
template <class T>
[[nodiscard]] std::unexpected<ContextError> fail_with(Result<T>&& r, std::string text) {
  return std::unexpected(std::move(r.error()).context(std::move(text)));
}

}  // namespace velquin

// VQ_TRY(expr): returns the error of a failed Result unchanged.
#define VQ_TRY(expr)                                                      \
  do {                                                                    \
    auto&& vq_try_r_ = (expr);                                            \
    if (!vq_try_r_) return std::unexpected(std::move(vq_try_r_.error())); \
  } while (0)

// VQ_TRY_CTX(expr, text): returns the error of a failed Result with `text` as its outer context.
#define VQ_TRY_CTX(expr, text)                                                          \
  do {                                                                                  \
    auto&& vq_try_r_ = (expr);                                                          \
    if (!vq_try_r_) return std::unexpected(std::move(vq_try_r_.error()).context(text)); \
  } while (0)
