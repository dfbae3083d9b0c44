// Fuzz target for tofe_pathmatch. Input: one flags byte, then the pattern,
// a NUL, and the name. Every input must finish quickly; on small inputs the
// result must agree with the plain recursive matcher.
#include "../tests/fe/pathmatch_reference.h"
#include "tofe.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const int flags = data[0] & 3;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t split = rest.find('\0');
  const std::string pattern = rest.substr(0, split);
  const std::string name = split == std::string::npos ? std::string() : rest.substr(split + 1);
  const char *name_text = name.c_str();   // stops at any further NUL

  const int result = tofe_pathmatch(pattern.c_str(), name_text, flags);
  if (result != 0 && result != 1) std::abort();

  const size_t stars = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
  if (pattern.size() <= 16 && stars <= 4 && std::char_traits<char>::length(name_text) <= 32) {
    if (result != pathmatch_reference::pathmatch(pattern.c_str(), name_text, flags)) std::abort();
  }
  return 0;
}
