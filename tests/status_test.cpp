// Every status has one text, and the text names it back.
#include "base/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Each status is cast from its index and must survive a round trip through its text, so each text
// must be unique and must parse back to the same value.
TEST(Status, EachTextNamesItsStatusBack) {
  std::set<std::string> texts;
  // The loop covers the values 0 through kAnalysisFailed, so it treats that enumerator as the last
  // one.
  for (int i = 0; i <= static_cast<int>(Status::kAnalysisFailed); ++i) {
    const Status status = static_cast<Status>(i);
    const std::string text = status_text(status);
    EXPECT_TRUE(text == "ok" || text.rfind("ERROR: ", 0) == 0) << text;
    EXPECT_TRUE(texts.insert(text).second) << text << " names two statuses";
    Status parsed = Status::kOk;
    ASSERT_TRUE(parse_status(text, parsed)) << text;
    EXPECT_EQ(parsed, status) << text;
  }
  Status parsed = Status::kOk;
  // Parsing matches whole texts exactly, so the empty string, another case, a bare prefix or a
  // trailing space are all refused.
  for (const char* other :
       {"", "OK", "ERROR:", "ERROR: FACE NOT FOUND ", "ERROR: face not found"}) {
    EXPECT_FALSE(parse_status(other, parsed)) << other;
  }
}
