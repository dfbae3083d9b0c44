// Libraries opened on first use: libxml2 and libcrypto are not linked into
// the programs or the shared library, are loaded only by the archives and
// options that need them, and a library that cannot be loaded is reported
// through the handle.
#include <gtest/gtest.h>

#include <string>

#include "core/tote_crypto.h"
#include "core/tote_dynlib.h"
#include "core/tote_private.h"
#include "test_support.h"

using tote_test::TempDir;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

// Two approaches are used here. In process, a tote_dynlib is filled by __tote_dynlib_load and then
// queried by __tote_dynlib_require, which turns the recorded outcome into a status and puts the
// message on the handle if it gets one. From outside, the built programs run through the shell,
// and the tests search what readelf or the dynamic loader prints. The directory of the quill
// program is also where libtote.so is looked up.
std::string build_dir() {
  std::string quill = tote_test::quill_path();
  return quill.substr(0, quill.rfind('/'));
}

TEST(Dynlib, MissingLibraryOrFunctionIsReportedThroughTheHandle) {
  struct Case {
    const char* soname;
    const char* function;
    const char* expected;
  };
  // The first row fails because no such file exists, the second because libz opens but lacks the
  // function. The first text stops after the soname, since the rest is the system loader's own
  // wording.
  const Case cases[] = {
      {"libtote-no-such-library.so.7", "anything",
       "Can't load testlib (libtote-no-such-library.so.7): libtote-no-such-library.so.7: "},
      {"libz.so.1", "tote_no_such_function", "Can't load testlib (libz.so.1): no function "
                                             "tote_no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    void* resolved = reinterpret_cast<void*>(&build_dir);  // must be cleared
    void* other = nullptr;
    // zlibVersion comes first and does exist in libz, so the second row also shows that a pointer
    // is null after a load that failed on a later function.
    const tote_dynlib_symbol symbols[] = {{"zlibVersion", &other}, {c.function, &resolved}};
    tote_dynlib library;
    __tote_dynlib_load(library, "testlib", c.soname, symbols, 2);
    EXPECT_FALSE(library.loaded);
    EXPECT_EQ(nullptr, resolved);
    EXPECT_EQ(nullptr, other);
    tote* a = tote_write_new();
    ASSERT_NE(nullptr, a);
    // The load takes no handle, so a failure can only reach the user here, when an operation asks
    // for the library.
    EXPECT_EQ(TOTE_FATAL, __tote_dynlib_require(library, a));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(0, std::string(tote_error_string(a)).rfind(c.expected, 0)) << tote_error_string(a);
    EXPECT_EQ(TOTE_FATAL, __tote_dynlib_require(library, nullptr));
    tote_write_finish(a);
  }
  void* version = nullptr;
  const tote_dynlib_symbol zlib[] = {{"zlibVersion", &version}};
  tote_dynlib library;
  __tote_dynlib_load(library, "zlib", "libz.so.1", zlib, 1);
  EXPECT_TRUE(library.loaded);
  EXPECT_NE(nullptr, version);
  EXPECT_EQ(TOTE_OK, __tote_dynlib_require(library, nullptr));
}

TEST(Dynlib, DigestsThroughTheLoadedLibcrypto) {
  // This has to succeed before any of the digest calls below, because libcrypto is not linked in
  // and must first be loaded.
  ASSERT_EQ(TOTE_OK, __tote_crypto_require(nullptr));
  EVP_MD_CTX* context = __tote_EVP_MD_CTX_new();
  ASSERT_NE(nullptr, context);
  // The expected values are the digests of the three bytes "abc".
  const struct {
    const EVP_MD* md;
    const char* hex;
  } cases[] = {
      {__tote_EVP_sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {__tote_EVP_md5(), "900150983cd24fb0d6963f7d28e17f72"},
      {__tote_EVP_get_digestbyname("SHA256"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(nullptr, c.md);
    // One context serves all rows; each init starts a new digest on it with that row's algorithm.
    ASSERT_EQ(1, __tote_EVP_DigestInit_ex(context, c.md, nullptr));
    ASSERT_EQ(1, __tote_EVP_DigestUpdate(context, "abc", 3));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(1, __tote_EVP_DigestFinal_ex(context, digest, &length));
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      static const char kDigits[] = "0123456789abcdef";
      // High half first: byte 0xa9 gives digit 10, 'a', and then digit 9, '9'.
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    EXPECT_EQ(c.hex, hex);
  }
  __tote_EVP_MD_CTX_free(context);
}

TEST(Dynlib, ProgramsAndSharedLibraryDoNotLinkThem) {
  TOTE_REQUIRE_PEER_OR_SKIP("readelf");
  for (const std::string& binary :
       {tote_test::quill_path(), tote_test::wren_path(), build_dir() + "/libtote.so"}) {
    SCOPED_TRACE(binary);
    // readelf -d lists direct dependencies only, so a library pulled in by another library would
    // not appear in this output.
    auto r = sh("readelf -d " + shell_quote(binary));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("libz.so")) << r.out;  // the check sees NEEDED
    EXPECT_EQ(std::string::npos, r.out.find("libxml2")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("libcrypto")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("libicu")) << r.out;
  }
}

// The dynamic loader's file trace shows what a run loaded: a tar listing
// and --version nothing of the two; digests libcrypto; xar libxml2.
TEST(Dynlib, LoadedOnlyWhenAFormatOrDigestNeedsThem) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  TempDir dir;
  write_file(dir / "f", "data\n");
  const std::string quill = shell_quote(tote_test::quill_path());
  const std::string in_dir = "cd " + shell_quote(dir.path()) + " && ";
  ASSERT_EQ(0, sh(in_dir + quill + " -cf small.tar f").status);
  // The smallest xar: its header and an empty zlib-compressed table of
  // contents without a checksum.
  auto xar = sh(in_dir + "python3 -c " + shell_quote(
                             "import struct, sys, zlib\n"
                             "toc = b'<?xml version=\"1.0\"?><xar><toc></toc></xar>'\n"
                             "z = zlib.compress(toc)\n"
                             "sys.stdout.buffer.write(b'xar!' + struct.pack('>HHQQI', 28, 1, "
                             "len(z), len(toc), 0) + z)\n") +
                " > empty.xar");
  ASSERT_EQ(0, xar.status) << xar.err;
  struct Case {
    std::string command;
    bool crypto, xml;
  };
  // The flags say whether libcrypto and libxml2 must show up in the trace. The xar row expects
  // both, even though its table of contents has no checksum.
  const Case cases[] = {
      {quill + " --version", false, false},
      {quill + " -tf small.tar", false, false},
      {quill + " -tzf small.tar.gz", false, false},
      {quill + " -cf - --format mtree --options mtree:sha256 f", true, false},
      {quill + " -tf empty.xar", true, true},
  };
  // The -tzf row reads this file, so it must exist before the loop starts.
  ASSERT_EQ(0, sh(in_dir + "gzip -c small.tar > small.tar.gz").status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // LD_DEBUG=files makes the glibc loader write its trace to stderr, hence the searches in
    // r.err. Comparing with the flag checks absence as strictly as presence.
    auto r = sh(in_dir + "LD_DEBUG=files " + c.command);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.crypto, r.err.find("file=libcrypto") != std::string::npos) << r.err;
    EXPECT_EQ(c.xml, r.err.find("file=libxml2") != std::string::npos) << r.err;
  }
}

}  // namespace
