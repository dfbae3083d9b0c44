// Fuzz target for get_date. Input: eight bytes of "now" (little-endian),
// then the expression text. Runs in a zone with summer time.
#include "getdate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > 4096) return 0;
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | data[i];
  int64_t now;
  std::memcpy(&now, &bits, sizeof now);
  const std::string text(reinterpret_cast<const char *>(data + 8), size - 8);
  (void)get_date(now, text.c_str());
  // A plausible "now" as well, so that the calendar code is reached.
  (void)get_date(1231977600 + static_cast<int64_t>(bits % 100000000), text.c_str());
  return 0;
}
