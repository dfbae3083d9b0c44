// The library as a C program sees it: the public headers compile as strict
// C and C++, every declared function links, and C clients get sound
// results from write/read round trips, unusual call orders and long runs of
// handles.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"
#include "tote.h"

extern "C" {
int capi_negative_size(const char *format, int *header_status, long *bytes_written);
int capi_roundtrip(const char *format, const char *compression, size_t read_size);
int capi_handle_churn(int handles);
int capi_unusual_orders(void);
void capi_set_option_after_open(void);
}

namespace {

using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

const std::string kInclude = std::string(TOTE_SOURCE_DIR) + "/libtote/include";

int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

std::string build_dir() {
  std::string quill = tote_test::quill_path();
  return quill.substr(0, quill.rfind('/'));
}

// The public headers, and the version header the build generates.
std::string include_flags() {
  return "-I" + shell_quote(kInclude) + " -I" + shell_quote(build_dir() + "/generated");
}

TEST(CApiHeaders, CompileAsStrictCAndOldCxx) {
  TempDir dir;
  write_file(dir / "h.c", "#include <tote.h>\n#include <tote_entry.h>\nint main(void) { return 0; }\n");
  write_file(dir / "h2.c", "#include <tote_entry.h>\n#include <tote.h>\nint main(void) { return 0; }\n");
  const std::string inc = " " + include_flags() + " ";
  for (const char *compiler : {"gcc -std=c99 -pedantic", "gcc -std=c89 -pedantic", "g++ -x c++ -std=c++11 -pedantic"}) {
    for (const char *file : {"h.c", "h2.c"}) {
      auto r = sh(std::string(compiler) + " -Wall -Wextra -Werror" + inc + "-c " + shell_quote(dir / file) +
                  " -o " + shell_quote(dir / "h.o"));
      EXPECT_EQ(r.status, 0) << compiler << " " << file << "\n" << r.err;
    }
  }
}

// A program that takes the address of every function the headers declare
// links against the shared library, so none is declared without a body.
TEST(CApiHeaders, EveryDeclaredFunctionIsDefined) {
  TempDir dir;
  auto pre = sh("cat " + shell_quote(kInclude + "/tote.h") + " " + shell_quote(kInclude + "/tote_entry.h") +
                " | gcc -E -P " + include_flags() + " -x c -");
  ASSERT_EQ(pre.status, 0) << pre.err;
  std::set<std::string> names;
  std::regex call(R"(\b(tote_[a-z0-9_]+)\s*\()");
  for (std::sregex_iterator it(pre.out.begin(), pre.out.end(), call), end; it != end; ++it) {
    std::string name = (*it)[1];
    if (name.size() > 9 && name.compare(name.size() - 9, 9, "_callback") == 0) continue;  // typedefs
    names.insert(name);
  }
  ASSERT_GT(names.size(), 200u);
  std::string program = "#include <tote.h>\n#include <tote_entry.h>\n#include <stdio.h>\n"
                        "typedef void (*any)(void);\nstatic any table[] = {\n";
  for (const auto &name : names) program += "  (any)&" + name + ",\n";
  program += "};\nint main(void) { printf(\"%u\\n\", (unsigned)(sizeof table / sizeof table[0])); return 0; }\n";
  write_file(dir / "all.c", program);
  std::string lib = build_dir() + "/libtote.so";
  ASSERT_TRUE(std::ifstream(lib).good()) << lib;
  // The sanitizer runtime is linked in case the library was built with it.
  auto r = sh("gcc -std=c99 -fsanitize=address,undefined " + include_flags() + " " + shell_quote(dir / "all.c") +
              " " + shell_quote(lib) + " -Wl,-rpath," + shell_quote(build_dir()) + " -o " + shell_quote(dir / "all") +
              " && " + shell_quote(dir / "all"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(names.size()) + "\n");
}

// An entry of negative size used to be accepted by the pax and cpio writers,
// which then padded it at close with an endless run of zero bytes.
TEST(CApiWrite, NegativeSizeIsRefusedNotPaddedForever) {
  for (const char *format : {"pax", "posix", "ustar", "cpio", "odc", "newc", "zip"}) {
    int header = 0;
    long written = 0;
    int closed = capi_negative_size(format, &header, &written);
    EXPECT_EQ(header, TOTE_FAILED) << format;
    EXPECT_EQ(closed, TOTE_OK) << format;
    EXPECT_LT(written, 65536) << format;
  }
}

TEST(CApiWrite, RoundTripEveryFormatAndCompression) {
  for (const char *format : {"ustar", "pax", "posix", "cpio", "odc", "newc", "zip", "ar", "arbsd", "argnu", "arsvr4"}) {
    for (const char *compression : {"none", "gzip", "bzip2", "compress", "lzma", "xz"}) {
      for (size_t read_size : {size_t{1} << 20, size_t{333}}) {
        EXPECT_EQ(capi_roundtrip(format, compression, read_size), 0)
            << format << "/" << compression << " read in blocks of " << read_size;
      }
    }
  }
}

TEST(CApiRead, UnusualButLegalCallOrders) { EXPECT_EQ(capi_unusual_orders(), 0); }

TEST(CApiRead, ThousandsOfHandlesLeaveNoDescriptorsBehind) {
  int before = open_descriptors();
  EXPECT_EQ(capi_handle_churn(3000), 3000);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(CApiDeathTest, OptionsAfterOpenEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(capi_set_option_after_open(),
               "INTERNAL ERROR: Function 'tote_read_set_options' invoked with archive structure in state 'header', "
               "should be in state 'new'");
}

}  // namespace
