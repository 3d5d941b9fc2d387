// The form parser on bodies it did not make. The input's first byte picks:
// - even: the rest is the body, after a first line that is the boundary
//   (its characters outside RFC 2046's, space aside, dropped; quoted when the
//   byte is 2 mod 4). Two calls agree; a refusal says why; a photo found is
//   the body of one part: it follows the first blank line after a delimiter
//   whose headers name a part, and the next delimiter follows it at once.
// - odd: a well-formed form of up to four parts is built from the rest
//   (names, file names, header case and order, contents). The parser must
//   return the first part named photo, else the first with a file name, else
//   refuse; contents holding the delimiter are left out of that check.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "serve/multipart.h"

namespace {

// Up to `most` bytes off the front of the input.
std::string take_bytes(FuzzInput& in, size_t most) {
  const size_t n = std::min<size_t>(in.take<uint8_t>() % (most + 1), in.size);
  std::string bytes(reinterpret_cast<const char*>(in.data), n);
  in.data += n;
  in.size -= n;
  return bytes;
}

bool starts_with_at(const std::string& text, size_t at, const std::string& prefix) {
  return at <= text.size() && text.compare(at, prefix.size(), prefix) == 0;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Whether `photo` is, somewhere in `body`, a part's body as the comment
// above says.
bool is_a_part_body(const std::string& body, const std::string& photo,
                    const std::string& boundary) {
  const std::string delimiter = "\r\n--" + boundary;
  if (photo.find(delimiter) != std::string::npos) return false;
  for (size_t at = body.find(photo); at != std::string::npos; at = body.find(photo, at + 1)) {
    if (at < 4 || !starts_with_at(body, at + photo.size(), delimiter)) continue;
    size_t part = body.rfind(delimiter, at - 4);
    if (part != std::string::npos) {
      part += delimiter.size();
    } else if (starts_with_at(body, 0, "--" + boundary)) {
      part = boundary.size() + 2;
    } else {
      continue;
    }
    if (part > at - 4) continue;
    const std::string headers = body.substr(part, at - part);
    if (headers.rfind("\r\n", 0) == 0 && headers.find("\r\n\r\n") == headers.size() - 4 &&
        lower(headers).find("name=") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void check_arbitrary(bool quoted, const std::string& input) {
  const size_t line_end = std::min(input.find('\n'), input.size());
  const std::string allowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  std::string boundary;
  for (char c : input.substr(0, line_end)) {
    if (allowed.find(c) != std::string::npos) boundary += c;
  }
  const std::string body = line_end < input.size() ? input.substr(line_end + 1) : "";
  const std::string type =
      "multipart/form-data; boundary=" + (quoted ? "\"" + boundary + "\"" : boundary);
  std::string photo, error, again, error_again;
  const bool found = form_photo(type, body, photo, error);
  if (found != form_photo(type, body, again, error_again) || photo != again ||
      error != error_again) {
    __builtin_trap();
  }
  if (!found && error.empty()) __builtin_trap();
  if (found && !is_a_part_body(body, photo, boundary)) __builtin_trap();
}

struct Part {
  std::string name, content;
  bool has_file;
};

// A part's header lines, in either order and case, `name=` before or after
// `filename=`, quoted or not.
std::string part_headers(const Part& part, uint8_t flags) {
  const std::string name = flags & 8 ? "name=\"" + part.name + "\"" : "name=" + part.name;
  const std::string file = flags & 16 ? "filename=\"photo\"" : "filename=\"a.jpg\"";
  std::string disposition =
      flags & 32 ? "content-disposition: form-data; " : "Content-Disposition: form-data; ";
  disposition += !part.has_file ? name : flags & 64 ? file + "; " + name : name + "; " + file;
  if (!(flags & 128)) return disposition;
  return flags & 16 ? "Content-Type: image/jpeg\r\n" + disposition
                    : disposition + "\r\nContent-Type: image/jpeg";
}

void check_built(FuzzInput in) {
  std::string boundary = take_bytes(in, 40);
  for (char& c : boundary) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  boundary += "B";
  const std::string delimiter = "\r\n--" + boundary;
  const uint8_t layout = in.take<uint8_t>();
  std::string body = layout & 1 ? "a preamble" + delimiter : "--" + boundary;
  std::vector<Part> parts(in.take<uint8_t>() % 5);
  bool ambiguous = false;  // a content holds the delimiter
  for (Part& part : parts) {
    const uint8_t flags = in.take<uint8_t>();
    const char* const names[] = {"photo", "photos", "PHOTO", "note"};
    part.name = names[flags & 3];
    part.has_file = flags & 4;
    part.content = take_bytes(in, 200);
    ambiguous = ambiguous || part.content.find(delimiter) != std::string::npos;
    body += "\r\n" + part_headers(part, flags) + "\r\n\r\n" + part.content + delimiter;
  }
  body += layout & 2 ? "--\r\nan epilogue" : "--\r\n";
  const Part* expected = nullptr;
  for (const Part& part : parts) {
    if (!expected && part.name == "photo") expected = &part;
  }
  for (const Part& part : parts) {
    if (!expected && part.has_file) expected = &part;
  }
  std::string photo, error;
  const bool found = form_photo("multipart/form-data; boundary=" + boundary, body, photo, error);
  if (ambiguous) return;
  if (found != (expected != nullptr) || (expected && photo != expected->content)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  const uint8_t mode = in.take<uint8_t>();
  if (mode % 2 == 0) {
    check_arbitrary(mode % 4 == 2, std::string(reinterpret_cast<const char*>(in.data), in.size));
  } else {
    check_built(in);
  }
  return 0;
}
