// Option-string parser under arbitrary input.  The first line of the input
// names the module; the rest is the option string.  Every option returned
// must be terminated within its buffer and the cursor must never pass the
// end of the string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tote_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string module = "gzip";
  size_t newline = input.find('\n');
  if (newline != std::string::npos) {
    module = input.substr(0, newline);
    input.erase(0, newline + 1);
  }
  // The callers hand over C strings: stop at an embedded NUL.
  input = std::string(input.c_str());
  module = std::string(module.c_str());

  for (int capacity : {64, 2, 5}) {
    const char *cursor = input.c_str();
    const char *end = cursor + input.size();
    for (int rounds = 0;; ++rounds) {
      char key[64], value[64];
      std::memset(key, 'K', sizeof key);
      std::memset(value, 'V', sizeof value);
      int r = __tote_parse_options(cursor, module.c_str(), capacity, key, capacity, value);
      if (r <= 0) break;
      if (std::memchr(key, '\0', static_cast<size_t>(capacity)) == nullptr) std::abort();
      if (std::memchr(value, '\0', static_cast<size_t>(capacity)) == nullptr) std::abort();
      if (key[0] < 'a' || key[0] > 'z') std::abort();
      if (r > end - cursor) std::abort();
      cursor += r;
      if (rounds > static_cast<int>(input.size())) std::abort();
    }
  }
  return 0;
}
