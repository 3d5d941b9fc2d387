/*
 * Turns the worker protocol's messages into strings and back. Requests and answers are built by
 * appending length-prefixed fields with put_field, and they are read back with split_fields, which
 * must find exactly the expected number of fields before anything is moved into the struct.
 * Greetings and refusals are plain text prefixes. Decoding an answer also checks its status, its
 * one-line text and its flags, since a worker may send anything.
 */
#include "workers/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Writes the length low byte first: a 300-byte field gets 2C 01 and six zero bytes, then its
// bytes.
void put_field(std::string& message, const std::string& field) {
  uint64_t size = field.size();
  char length[8];
  for (char& byte : length) {
    byte = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  message.append(length, sizeof length);
  message += field;
}

// The fields of `message`; false when it does not split into exactly `count`.
bool split_fields(const std::string& message, size_t count, std::vector<std::string>& fields) {
  fields.clear();
  size_t at = 0;
  while (at < message.size()) {
    if (message.size() - at < 8) return false;
    uint64_t size = 0;
    // Rebuilds the little-endian length from the highest byte down.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(message[at + i]);
    at += 8;
    // Checking the size against what is left keeps substr within the message. A field beyond
    // `count` fails here, before it is copied.
    if (size > message.size() - at || fields.size() == count) return false;
    fields.push_back(message.substr(at, size));
    at += size;
  }
  return fields.size() == count;
}

// Only "1" (true) and "" (false) are accepted; any other text leaves the flag false and returns
// false.
bool read_flag(const std::string& field, bool& flag) {
  flag = field == "1";
  return field.empty() || flag;
}

}  // namespace

std::string greeting(pid_t pid) { return "ok " + std::to_string(pid); }

std::string refusal(const std::string& why) { return "error " + why; }

bool read_greeting(const std::string& message, pid_t& pid, std::string& error) {
  const std::string digits = message.rfind("ok ", 0) == 0 ? message.substr(3) : "";
  // At most ten digits keeps stoll from overflowing. "ok 0" passes this test but fails the check
  // that the value is above zero.
  if (!digits.empty() && digits.size() < 11 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const long long value = std::stoll(digits);
    if (value > 0 && value <= std::numeric_limits<pid_t>::max()) {
      pid = static_cast<pid_t>(value);
      return true;
    }
  }
  error = message.rfind("error ", 0) == 0
              ? "a worker could not confine itself: " + message.substr(6)
              : "a worker did not start";
  return false;
}

std::string encode_request(const AnalysisRequest& request) {
  std::string message;
  // Five 8-byte lengths take 40 of the 80 spare bytes; a larger message still grows as needed.
  message.reserve(request.photo.size() + request.photo_path.size() + 80);
  for (const std::string* field :
       {&request.photo_path, &request.output_path, &request.annotated_path, &request.photo}) {
    put_field(message, *field);
  }
  put_field(message, request.with_normalised ? "1" : "");
  return message;
}

bool decode_request(const std::string& message, AnalysisRequest& request) {
  std::vector<std::string> fields;
  if (!split_fields(message, 5, fields)) return false;
  request.photo_path = std::move(fields[0]);
  request.output_path = std::move(fields[1]);
  request.annotated_path = std::move(fields[2]);
  request.photo = std::move(fields[3]);
  return read_flag(fields[4], request.with_normalised);
}

std::string encode_answer(const AnalysisAnswer& answer) {
  std::string message;
  put_field(message, status_text(answer.status));
  put_field(message, answer.text);
  put_field(message, answer.write_error);
  put_field(message, answer.normalised_written ? "1" : "");
  put_field(message, answer.annotated_written ? "1" : "");
  return message;
}

bool decode_answer(const std::string& message, AnalysisAnswer& answer) {
  std::vector<std::string> fields;
  if (!split_fields(message, 5, fields)) return false;
  answer.text = std::move(fields[1]);
  answer.write_error = std::move(fields[2]);
  const std::string& text = answer.text;
  // The text needs at least two characters and its only line break at the end: "x\n" passes, but
  // "\n" and "a\nb\n" fail. The fields are already moved in even when this returns false.
  return parse_status(fields[0], answer.status) && text.size() > 1 &&
         text.find('\n') == text.size() - 1 && read_flag(fields[3], answer.normalised_written) &&
         read_flag(fields[4], answer.annotated_written);
}
