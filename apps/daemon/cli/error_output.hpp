// The program's error exit: what a failed run writes to standard error.
//
//   Error: outermost text
//
//   Caused by:
//       0: next text
//       1: root cause
//
// With a single cause the line is indented by four spaces and not numbered.
// Continuation lines of a multi-line text line up with the text's first line.
#pragma once

#include <string>

#include "base/error.hpp"

namespace velquin::daemon {

// The whole report, ending with a line feed.
std::string format_error_report(const ContextError& error);

}  // namespace velquin::daemon
