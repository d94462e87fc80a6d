/*
 * Checks the layout of the standard-error report. Each case builds a cause chain from a plain list
 * of texts and compares the whole formatted report, covering a bare headline, one unnumbered
 * cause, numbered causes, an escaped line break and multi-line causes.
 */
#include "apps/daemon/cli/error_output.hpp"

#include <gtest/gtest.h>

namespace velquin::daemon {
namespace {

// Makes the first text the outermost message. The last text becomes the root and each earlier one
// wraps it in turn, so {"outer","middle","root"} reads outer, then middle, then root. Needs at
// least one text.
ContextError chain(std::vector<std::string> texts) {
  ContextError e(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorOutput, ChainLayouts) {
  const struct {
    const char* why;
    std::vector<std::string> texts;
    const char* want;
  } kCases[] = {
      {"one text", {"invalid CID"}, "Error: invalid CID\n"},
      {"one cause: indented, not numbered",
       {"error decoding response body", "missing field `cid` at line 1 column 2"},
       "Error: error decoding response body\n\nCaused by:\n    missing field `cid` at line 1 column 2\n"},
      {"two causes: numbered from 0 in a field of five",
       {"outer", "middle", "root"},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {"a line break in the headline stays escaped on its line",
       {"source path is not a file: /x/evil\nshare_id=FAKE"},
       "Error: source path is not a file: /x/evil\\nshare_id=FAKE\n"},
      {"multi-line cause, unnumbered", {"outer", "a\nb"}, "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {"multi-line cause, numbered",
       {"outer", "a\nb", "c"},
       "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_error_report(chain(c.texts)), c.want) << c.why;
}

TEST(ErrorOutput, IndexesPastNineStayRightAligned) {
  std::vector<std::string> texts{"outer"};
  for (int i = 0; i < 11; ++i) texts.push_back("t" + std::to_string(i));
  const std::string out = format_error_report(chain(texts));
  // Twelve texts give eleven causes, numbered 0 to 10; the five-wide field puts four spaces before
  // 9 and three before 10.
  EXPECT_NE(out.find("\n    9: t9\n   10: t10\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velquin::daemon
