/*
 * Checks form_photo and is_form from serve/multipart.h against a table of hand-built multipart
 * bodies that all use the boundary B. Each case gives a content type, a body, the bytes the photo
 * must come out as and a fragment the refusal's message must hold. An empty expected photo marks a
 * refusal, so no case can expect an empty file to be found.
 */
#include "serve/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds one part: the delimiter line, a single Content-Disposition header, the blank line, the
// bytes, and the CRLF that belongs to the next delimiter. Bodies built from it therefore end with
// a closing "--B--" added by hand.
std::string part(const std::string& disposition, const std::string& bytes) {
  return "--B\r\nContent-Disposition: " + disposition + "\r\n\r\n" + bytes + "\r\n";
}

// Which bytes a form upload yields, or why none: the part named photo
// first, else the first file part; `name=` never matched inside
// `filename=`; malformed bodies refused, not read past their end, and a
// part's headers never read past the next delimiter.
TEST(FormPhoto, TakesThePhotoPartElseTheFirstFileAndRefusesTheRest) {
  const std::string type = "multipart/form-data; boundary=B";
  const struct {
    const char* what;
    std::string content_type;
    std::string body;
    std::string photo;  // "" when refused
    std::string error;  // part of the refusal
  } cases[] = {
      {"photo part after a field", type,
       part("form-data; name=\"note\"", "hi") +
           part("form-data; name=\"photo\"; filename=\"a.jpg\"", "JPEG") + "--B--\r\n",
       "JPEG", ""},
      {"photo part before another file", type,
       part("form-data; name=\"upload\"; filename=\"b.jpg\"", "OTHER") +
           part("form-data; name=photo", "JPEG") + "--B--\r\n",
       "JPEG", ""},
      {"first file part when none is named photo", type,
       part("form-data; name=\"x\"", "hi") +
           part("form-data; name=\"f\"; filename=\"c.png\"", "PNG") +
           part("form-data; name=\"g\"; filename=\"d.png\"", "PNG2") + "--B--\r\n",
       "PNG", ""},
      {"filename=\"photo\" is not the name photo", type,
       part("form-data; filename=\"photo\"; name=\"x\"", "FILE") +
           part("form-data; name=\"photo\"", "REAL") + "--B--\r\n",
       "REAL", ""},
      {"bytes that look like the boundary inside the photo", type,
       part("form-data; name=\"photo\"", "a--B b\r\n-B c") + "--B--\r\n", "a--B b\r\n-B c", ""},
      {"quoted boundary, upper-case header names", "Multipart/Form-Data; boundary=\"B\"",
       "--B\r\nCONTENT-DISPOSITION: form-data; name=\"photo\"\r\n\r\nX\r\n--B--\r\n", "X", ""},
      {"no file at all", type, part("form-data; name=\"x\"", "hi") + "--B--\r\n", "", "no file"},
      {"no boundary", "multipart/form-data", part("form-data; name=\"photo\"", "X"), "",
       "boundary"},
      {"body without its boundary", type, "just bytes", "", "boundary"},
      {"body cut inside a part", type,
       "--B\r\nContent-Disposition: form-data; name=\"photo\"\r\n\r\nXYZ", "", "ends inside"},
      {"empty body", type, "", "", "boundary"},
      {"only the boundary", type, "--B", "", "not well formed"},
      {"headers that run past a delimiter", type,
       "--B\r\nContent-Disposition: form-data; name=\"photo\"\r\n--B\r\nX: y\r\n\r\nDATA\r\n--B--",
       "", "no blank line"},
      {"a part without headers before the file", type,
       "--B\r\n\r\nDATA\r\n" + part("form-data; name=\"f\"; filename=\"a.jpg\"", "FILE") + "--B--",
       "FILE", ""},
      {"a photo that starts like the boundary", type,
       part("form-data; name=\"photo\"", "--B x") + "--B--\r\n", "--B x", ""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each case, so a photo or message left by an earlier case cannot make a
    // later one pass.
    std::string photo, error;
    const bool found = form_photo(c.content_type, c.body, photo, error);
    // Found must be true exactly when a photo is expected; the streamed error explains an
    // unexpected refusal.
    EXPECT_EQ(found, !c.photo.empty()) << c.what << ": " << error;
    EXPECT_EQ(photo, c.photo) << c.what;
    // The message is matched by substring and only for refusals; a successful case does not
    // require the error to stay empty.
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
  }
  // is_form judges the content type alone, with no body.
  EXPECT_TRUE(is_form("multipart/form-data; boundary=x"));
  EXPECT_FALSE(is_form("image/jpeg"));
}

}  // namespace
