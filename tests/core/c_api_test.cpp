// The public headers compile as C and the library links from C code.
#include <gtest/gtest.h>

#include <cstddef>

extern "C" int c_api_probe(char *version, size_t capacity);

namespace {

TEST(CApi, CallableFromC) {
  char version[32];
  EXPECT_EQ(c_api_probe(version, sizeof version), 2008004);
  EXPECT_STREQ(version, "libtote 2.8.4");
}

}  // namespace
