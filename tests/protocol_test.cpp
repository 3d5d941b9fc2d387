// The messages between a front end and its worker processes: what each side
// sends comes back whole, and an answer is believed only in the shape a
// worker's own code gives it.
#include "workers/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A field as the protocol frames it: 8 bytes of length, then the bytes.
std::string field(const std::string& bytes) {
  // The length goes in 8 bytes with the low byte first. The 70005-byte photo below is framed as 75
  // 11 01 00 00 00 00 00 in hex.
  std::string framed(8, '\0');
  for (size_t i = 0, n = bytes.size(); i < 8; ++i, n >>= 8) framed[i] = static_cast<char>(n & 0xFF);
  return framed + bytes;
}

// Framed fields are joined in order with no separator, as a message is laid out.
std::string fields(std::initializer_list<std::string> list) {
  std::string message;
  for (const std::string& one : list) message += field(one);
  return message;
}

TEST(Protocol, RequestsComeBackWhole) {
  AnalysisRequest batch;
  batch.photo_path = "photos/a b\tc.jpg";
  batch.output_path = "out/a b\tc_resize.jpg";
  batch.annotated_path = "drawn/a.jpg";
  AnalysisRequest upload;
  // The two-argument constructor keeps the embedded NUL, and 70000 bytes make the length need
  // three bytes.
  upload.photo = std::string("\xFF\xD8\0\x01\n", 5) + std::string(70000, 'x');
  upload.with_normalised = true;
  for (const AnalysisRequest& sent : {batch, upload, AnalysisRequest{}}) {
    AnalysisRequest got;
    // Starting from the opposite flag shows that decoding sets it rather than leaving it
    // unchanged.
    got.with_normalised = !sent.with_normalised;
    ASSERT_TRUE(decode_request(encode_request(sent), got));
    EXPECT_EQ(got.photo_path, sent.photo_path);
    EXPECT_EQ(got.output_path, sent.output_path);
    EXPECT_EQ(got.annotated_path, sent.annotated_path);
    EXPECT_EQ(got.photo, sent.photo);
    EXPECT_EQ(got.with_normalised, sent.with_normalised);
  }
}

TEST(Protocol, AnswersComeBackWhole) {
  // The fields are status, text, write error, then the normalised and annotated flags. The text
  // holds tabs and a line break, which must survive.
  const AnalysisAnswer sent{Status::kFaceNotFound, "a.jpg\tERROR: FACE NOT FOUND\t\n",
                            "out/a_resize.jpg: No space left on device", true, false};
  AnalysisAnswer got;
  ASSERT_TRUE(decode_answer(encode_answer(sent), got));
  EXPECT_EQ(got.status, sent.status);
  EXPECT_EQ(got.text, sent.text);
  EXPECT_EQ(got.write_error, sent.write_error);
  EXPECT_TRUE(got.normalised_written);
  EXPECT_FALSE(got.annotated_written);
}

// The rows show the accepted shape: exactly five fields, and text that is one line ending in a
// line break. Each flag must be "" or "1", and the status must be "ok" or a known upper-case
// error. A field cut short in its length or its bytes is refused.
TEST(Protocol, OnlyAWorkersShapeOfAnswerIsBelieved) {
  const std::string json = "{\"status\":\"ok\"}\n";
  const struct {
    const char* what;
    std::string message;
    bool believed;
  } cases[] = {
      {"an ok answer", fields({"ok", json, "", "1", ""}), true},
      {"an error line", fields({"ERROR: FACE NOT FOUND", "{}\n", "", "", ""}), true},
      {"the exception's", fields({"ERROR: EXCEPTION THROWN!", "x\n", "", "", "1"}), true},
      {"nothing", "", false},
      {"a field short", fields({"ok", json, "", ""}), false},
      {"a field over", fields({"ok", json, "", "", "", ""}), false},
      {"a length past the end", fields({"ok", json, "", ""}) + field("1").substr(0, 8), false},
      {"a torn length", fields({"ok", json, "", "", ""}) + "\x01", false},
      {"no text", fields({"ok", "", "", "", ""}), false},
      {"no line break", fields({"ok", "{}", "", "", ""}), false},
      {"two lines", fields({"ok", "{}\n{}\n", "", "", ""}), false},
      {"a flag that is no flag", fields({"ok", json, "", "yes", ""}), false},
      {"the batch's own status", fields({"ERROR: ANALYSIS FAILED", "x\n", "", "", ""}), true},
      {"a lower-case status", fields({"ERROR: face not found", json, "", "", ""}), false},
      {"a status that would break a label", fields({"ERROR: A\"}", json, "", "", ""}), false},
      {"a status no analysis gives", fields({"ERROR: " + std::string(57, 'A'), json, "", "", ""}),
       false},
      {"a status with a line break", fields({"ok\n", json, "", "", ""}), false},
      {"an old-style answer", "ok\n" + json, false},
  };
  // A fresh answer for each row, so one row's decoding cannot affect the next.
  for (const auto& c : cases) {
    AnalysisAnswer answer;
    EXPECT_EQ(decode_answer(c.message, answer), c.believed) << c.what;
  }
}

TEST(Protocol, AGreetingNamesTheWorkerOrSaysWhyItRefused) {
  const struct {
    std::string message;
    pid_t pid;  // 0: not believed
    const char* error;
  } cases[] = {
      {greeting(4321), 4321, ""},
      {refusal("seccomp_load: Invalid argument"), 0,
       "a worker could not confine itself: seccomp_load: Invalid argument"},
      {"ok ", 0, "a worker did not start"},
      {"ok 12x", 0, "a worker did not start"},
      {"ok -5", 0, "a worker did not start"},
      {"ok 0", 0, "a worker did not start"},
      {"ok 99999999999", 0, "a worker did not start"},
      {"ok 9999999999", 0, "a worker did not start"},  // past any pid: it would wrap
      {"ok 2147483647", 2147483647, ""},
      {"", 0, "a worker did not start"},
  };
  // The pid starts at 0 and the error empty, so a believed greeting must set the one and leave the
  // other empty. Only positive decimals that fit the pid are accepted, as "ok 2147483647" is and
  // "ok 9999999999" is not.
  for (const auto& c : cases) {
    pid_t pid = 0;
    std::string error;
    EXPECT_EQ(read_greeting(c.message, pid, error), c.pid != 0) << c.message;
    if (c.pid != 0) {
      EXPECT_EQ(pid, c.pid);
    }
    EXPECT_EQ(error, c.error) << c.message;
  }
}

}  // namespace
