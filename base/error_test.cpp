// The kind of an error travels with it: every way the code adds context or
// passes an error on keeps the kind the error was made with.
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velquin {
namespace {

// Makes a failed Result whose one text is "root", so each case below can check that root()
// outlives every context added on top.
Result<int> failing(ErrorKind kind) { return fail(kind, "root"); }

Result<int> passed_on_with_try(ErrorKind kind) {
  // VQ_TRY adds nothing, so what() stays "root"; the kind check shows that moving the error out
  // keeps kind_.
  VQ_TRY(failing(kind));
  return 0;
}

Result<int> passed_on_with_try_ctx(ErrorKind kind) {
  VQ_TRY_CTX(failing(kind), "outer");
  return 0;
}

TEST(ErrorKindTest, NoAddedContextChangesTheKind) {
  const struct {
    const char* why;
    std::function<ContextError(ErrorKind)> pass_on;
    const char* want_what;
  } kCases[] = {
      {"context on a temporary", [](ErrorKind k) { return ContextError(k, "root").context("outer"); }, "outer"},
      {"context on a kept error",
       [](ErrorKind k) {
         const ContextError kept(k, "root");
         // The const& overload copies the kept error, so kept stays unchanged while the copy gains
         // "middle" and then "outer".
         return kept.context("middle").context("outer");
       },
       "outer"},
      {"fail_with", [](ErrorKind k) { return fail_with(failing(k), "outer").error(); }, "outer"},
      {"VQ_TRY", [](ErrorKind k) { return passed_on_with_try(k).error(); }, "root"},
      {"VQ_TRY_CTX", [](ErrorKind k) { return passed_on_with_try_ctx(k).error(); }, "outer"},
  };
  for (const auto& c : kCases) {
    // Unknown is left out because it is the default: a case that dropped the kind would fall back
    // to Unknown and still pass.
    for (ErrorKind kind : {ErrorKind::NotFound, ErrorKind::InvalidArgument, ErrorKind::Unavailable,
                           ErrorKind::Cancelled, ErrorKind::Internal}) {
      const ContextError e = c.pass_on(kind);
      EXPECT_EQ(e.kind(), kind) << c.why;
      EXPECT_EQ(e.what(), c.want_what) << c.why;
      EXPECT_EQ(e.root(), "root") << c.why;
    }
  }
}

TEST(ErrorKindTest, AnErrorMadeWithoutAKindIsUnknownUntilALayerGivesOne) {
  EXPECT_EQ(ContextError("text").kind(), ErrorKind::Unknown);
  EXPECT_EQ(fail("text").error().kind(), ErrorKind::Unknown);
  // with_kind binds to the temporary returned by context; it sets the kind and leaves the chain as
  // it was.
  const ContextError given = ContextError("text").context("outer").with_kind(ErrorKind::Internal);
  EXPECT_EQ(given.kind(), ErrorKind::Internal);
  EXPECT_EQ(given.full(), "outer: text") << "with_kind keeps the texts";
}

}  // namespace
}  // namespace velquin
