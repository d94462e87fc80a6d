// How the owners of the service's shares and downloads (Shares, Downloads)
// give a failure its kind when they pass it on, and say at which step of an
// operation it came.
#pragma once

#include <expected>
#include <utility>

#include "base/error.hpp"

namespace velquin::daemon {

// The node's own fault (Internal); a wait or work that was cancelled stays Cancelled.
[[nodiscard]] inline ContextError internal(ContextError error) {
  if (error.kind() == ErrorKind::Cancelled) return error;
  return std::move(error).with_kind(ErrorKind::Internal);
}

// Whether a step failed because its wait for the runtime's lock was cancelled
// (the service stopping), not because of what it did under the lock.
[[nodiscard]] inline bool lock_not_had(const ContextError& error) { return error.kind() == ErrorKind::Cancelled; }

// A failure of an operation made of steps, with the step it failed at: the
// control interface answers the steps of one route with statuses of their
// own, whatever the error's kind.
template <class Step>
struct StepFailure {
  Step step;
  ContextError error;
};

template <class T, class Step>
using StepResult = std::expected<T, StepFailure<Step>>;

}  // namespace velquin::daemon
