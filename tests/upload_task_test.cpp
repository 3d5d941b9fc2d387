// The service's upload task: which of a worker's answers it believes.
#include "serve/upload_task.h"

#include <gtest/gtest.h>

#include <string>

// A worker's answer is believed only in the shape a worker makes it.
TEST(UploadAnswer, OnlyAWorkersShapeIsBelieved) {
  const struct {
    std::string answer;
    bool believed;
  } cases[] = {
      {"ok\n{\"status\":\"ok\"}\n", true},
      {"ERROR: FACE NOT FOUND\n{\"status\":\"ERROR: FACE NOT FOUND\"}\n", true},
      {"ERROR: EXCEPTION THROWN!\n{}\n", true},
      {"ok\n\n", false},                    // no answer
      {"ok {\"status\":\"ok\"}\n", false},  // no status line
      {"ok\n{\"status\":\"ok\"}", false},   // no line break at the end
      {"ok\n[1]\n", false},                 // not an object
      {"error\n{\"a\":1}\n", false},
      {"ERROR: face\n{\"a\":1}\n", false},
      {"ERROR: A\"}\n{\"a\":1}\n", false},  // would break a metrics label
      {"ERROR: " + std::string(60, 'A') + "\n{\"a\":1}\n", false},
  };
  for (const auto& c : cases) {
    std::string status, json;
    EXPECT_EQ(split_upload_answer(c.answer, status, json), c.believed) << c.answer;
    if (c.believed) {
      EXPECT_EQ(status + "\n" + json, c.answer);
    }
  }
}
