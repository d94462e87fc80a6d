/*
 * Checks that VELQUIN_MISSING_PREREQUISITE skips a test unless CI is exactly "true", and fails it
 * when CI is "true". The macro runs inside a helper function, under a fake result reporter that
 * captures its one result instead of letting it decide this test. The fixture saves CI before the
 * test and restores it afterwards, since each case overwrites it.
 */
#include "tests/support/prerequisite.hpp"

#include <gtest/gtest-spi.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// Restores CI as it was when the test started.
class CiVariable : public ::testing::Test {
 protected:
  // Remembers whether CI was set at all; an empty optional means it was unset.
  void SetUp() override {
    if (const char* v = std::getenv("CI")) saved_ = v;
  }
  // Puts the variable back exactly as SetUp found it, unsetting it if it was absent.
  void TearDown() override {
    if (saved_) ::setenv("CI", saved_->c_str(), 1);
    else ::unsetenv("CI");
  }

 private:
  std::optional<std::string> saved_;
};

// The macro's skip or fail returns from this helper, not from the test, so the loop goes on to the
// next case.
void lacks_widget() { VELQUIN_MISSING_PREREQUISITE("no widget here (apt-get install widget)"); }

// What lacks_widget() reports to the test framework: exactly one result.
std::optional<::testing::TestPartResult> outcome() {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    lacks_widget();
  }
  // Zero results or more than one both count as a mismatch.
  if (results.size() != 1) return std::nullopt;
  return results.GetTestPartResult(0);
}

TEST_F(CiVariable, MissingPrerequisiteSkipsOutsideCiAndFailsUnderCi) {
  struct Case {
    const char* ci;  // nullptr: unset
    ::testing::TestPartResult::Type expected;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip, "no CI variable: a developer's machine"},
      {"false", ::testing::TestPartResult::kSkip, "CI set to something other than true"},
      {"1", ::testing::TestPartResult::kSkip, "only the exact value true counts"},
      {"true", ::testing::TestPartResult::kFatalFailure, "CI=true: nothing may be left out"},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets CI before calling outcome(); TearDown undoes the last one.
    if (c.ci) ::setenv("CI", c.ci, 1);
    else ::unsetenv("CI");
    const auto r = outcome();
    ASSERT_TRUE(r) << c.why << ": not exactly one result";
    EXPECT_EQ(r->type(), c.expected) << c.why;
    EXPECT_NE(std::string(r->message()).find("no widget here (apt-get install widget)"), std::string::npos)
        << c.why << ": " << r->message();
  }
}

}  // namespace
