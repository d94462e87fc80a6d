// Prerequisites a test needs from the machine (a second file system, a
// capability) that a developer's machine may lack.
//
//   if (!have_second_file_system()) {
//     VELQUIN_MISSING_PREREQUISITE("no second file system at /dev/shm (mount a tmpfs there)");
//   }
//
// Outside CI a missing prerequisite skips the test with the text. Under the
// environment variable CI=true it fails the test with the same text instead:
// CI must never pass by leaving a test out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velquin::test {

// Whether missing prerequisites fail tests: CI=true in the environment.
inline bool prerequisites_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace velquin::test

// Skips the current test with `text`, or fails it under CI=true. Returns from
// the test function like GTEST_SKIP; usable as a single statement.
#define VELQUIN_MISSING_PREREQUISITE(text)                                           \
  switch (0)                                                                         \
  case 0:                                                                            \
  default:                                                                           \
    if (::velquin::test::prerequisites_required())                                   \
      GTEST_FAIL() << "missing prerequisite (required because CI=true): " << (text); \
    else GTEST_SKIP() << (text)
