// The X-Request-Id on any header value: echoed exactly when it is 1 to 128
// visible ASCII characters, else replaced by 16 lower-case hexadecimal digits
// that differ from one request to the next; never anything that could break
// a log line or a response header.
#include <string>

#include "serve/request_id.h"

namespace {

bool visible(const std::string& text) {
  for (char c : text) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string given(reinterpret_cast<const char*>(data), size);
  const std::string id = request_id_from(given);
  if (id.empty() || id.size() > 128 || !visible(id)) __builtin_trap();
  const bool within = !given.empty() && given.size() <= 128 && visible(given);
  if (within) {
    if (id != given) __builtin_trap();
    return 0;
  }
  if (id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    __builtin_trap();
  }
  // Two made-up ids agree once in 2^64 pairs.
  if (request_id_from(given) == id) __builtin_trap();
  return 0;
}
