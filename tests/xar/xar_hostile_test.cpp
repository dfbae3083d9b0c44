// Xar reader on hostile and unusual archives: data that decodes past its
// declared size, large and damaged attribute values, digests that are
// not hexadecimal, hard links that come before their original, files
// without a mode, and names that would step outside the tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"
#include "xar_test_util.h"

using namespace xar_test;

namespace {

// Not one byte past the declared size is delivered.
TEST(XarHostile, DataLargerThanDeclaredStopsAtOnce) {
  const struct {
    const char* label;
    const char* data;
  } cases[] = {
      {"zlib", "h.data_xml(b'a' * 5000000, enc='gzip', size=10, sums=None)"},
      {"xz", "h.data_xml(b'a' * 5000000, enc='xz', size=10, sums=None)"},
      {"stored", "h.data_xml(b'a' * 100000, size=10, sums=None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(std::string("h = Heap()\nd = ") + c.data +
                                     "\nout = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)"));
    ASSERT_EQ(r.entries.size(), 1u) << r.final_error;
    EXPECT_LE(r.entries[0].data.size(), 10u);
    EXPECT_EQ(r.entries[0].data_status, TOTE_FATAL);
    EXPECT_EQ(r.entries[0].data_error, "Decompressed size error");
  }
}

// Attribute values of any size up to the per-entry bound are decoded
// whole, at every block size; their digests are checked like data's.
TEST(XarHostile, AttributeValues) {
  const std::string archive = make_xar(R"PY(
h = Heap()
big = bytes(range(256)) * 160
x1 = h.ea_xml('user.big', big, ea_id=1, enc='gzip')
x2 = h.ea_xml('user.stored', big, ea_id=2)
x3 = h.ea_xml('user.bad', b'value', ea_id=3, sums='md5', extracted='00' * 16)
x4 = h.ea_xml('user.small', b'small', ea_id=4, enc='bzip2')
d = h.data_xml(b'file data', enc='gzip')
out = archive("<file id='1'><name>f</name>" + x1 + x2 + x3 + x4 + d + "</file>"
              "<file id='2'><name>g</name></file>", h)
)PY");
  std::string big;
  for (int i = 0; i < 160; ++i)
    for (int b = 0; b < 256; ++b) big.push_back(static_cast<char>(b));
  for (size_t block : {size_t{7}, size_t{10240}, size_t{1} << 20}) {
    SCOPED_TRACE(block);
    ReadResult r = read_all(archive, block);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    const ReadEntry& f = r.entries[0];
    // The value that fails its digest is left out with a warning; the
    // other values and the data are kept.
    EXPECT_EQ(f.header_status, TOTE_WARN);
    EXPECT_EQ(f.header_error, "Sumcheck error");
    EXPECT_EQ(f.data, "file data");
    EXPECT_EQ(f.data_status, 0) << f.data_error;
    ASSERT_EQ(f.xattrs.size(), 3u);
    EXPECT_EQ(f.xattrs[0].first, "user.big");
    EXPECT_TRUE(f.xattrs[0].second == big);
    EXPECT_EQ(f.xattrs[1].first, "user.stored");
    EXPECT_TRUE(f.xattrs[1].second == big);
    EXPECT_EQ(f.xattrs[2], std::make_pair(std::string("user.small"), std::string("small")));
    EXPECT_EQ(r.entries[1].name, "g");
  }

  const struct {
    const char* label;
    const char* ea;
    const char* error;
  } refused[] = {
      {"value larger than declared", "h.ea_xml('user.a', b'v' * 40000, enc='gzip', size=100)",
       "Decompressed size error"},
      {"value smaller than declared", "h.ea_xml('user.a', b'v' * 400, enc='gzip', size=1000)",
       "Decompressed size error"},
      {"value beyond the bound", "h.ea_xml('user.a', b'v', size=2**40)", "Extended attributes are too large"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(std::string("h = Heap()\nx = ") + c.ea +
                                     "\nout = archive(\"<file id='1'><name>f</name>\" + x + '</file>', h)"));
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_EQ(r.final_error, c.error);
  }
}

// A digest written with letters past "f" is not hexadecimal, even where
// reading such letters as values would give the right bytes.
TEST(XarHostile, DigestsMustBeHexadecimal) {
  ReadResult r = read_all(make_xar(R"PY(
def alias(hexdigest):
    for i in range(0, len(hexdigest), 2):
        b = int(hexdigest[i:i + 2], 16)
        if b >= 16:
            return hexdigest[:i] + '%x%s' % (b // 16 - 1, chr(ord('g') + b % 16)) + hexdigest[i + 2:]
h = Heap()
d = h.data_xml(b'abc', extracted=alias(digest('sha1', b'abc')))
x = h.ea_xml('user.a', b'v', archived=alias(digest('sha1', b'v')))
out = archive("<file id='1'><name>f</name>" + d + "</file><file id='2'><name>g</name>" + x + "</file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_FAILED);
  EXPECT_EQ(r.entries[0].data_error, "Sumcheck error");
  EXPECT_EQ(r.entries[1].header_status, TOTE_WARN);
  EXPECT_EQ(r.entries[1].header_error, "Sumcheck error");
  EXPECT_TRUE(r.entries[1].xattrs.empty());
}

// Members of a link group with ids below their original's come after it.
TEST(XarHostile, HardLinkBeforeItsOriginalWaitsForIt) {
  const std::string archive = make_xar(R"PY(
h = Heap()
e = h.data_xml(b'other\n')
d = h.data_xml(b'shared\n')
out = archive("<file id='2'><name>m1</name><type link='9'>hardlink</type></file>"
              "<file id='3'><name>m2</name><type link='9'>hardlink</type></file>"
              "<file id='5'><name>plain</name><mode>644</mode>" + e + "</file>"
              "<file id='9'><name>orig</name><type link='original'>file</type><mode>644</mode>" + d + "</file>"
              "<file id='12'><name>last</name><mode>644</mode></file>", h)
)PY");
  ReadResult r = read_all(archive);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  std::vector<std::string> names;
  for (const ReadEntry& e : r.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "orig", "m1", "m2", "last"}));
  EXPECT_EQ(find(r, "m1")->hardlink, "orig");
  EXPECT_EQ(find(r, "orig")->data, "shared\n");

  tote_test::TempDir dir;
  tote_test::write_file(dir / "l.xar", archive);
  tote_test::RunOptions options;
  options.cwd = dir.path();
  tote_test::RunResult x = tote_test::run({tote_test::quill_path(), "-xf", "l.xar"}, options);
  EXPECT_EQ(x.status, 0) << x.err;
  struct stat orig {}, m2 {};
  ASSERT_EQ(stat((dir / "orig").c_str(), &orig), 0);
  ASSERT_EQ(stat((dir / "m2").c_str(), &m2), 0);
  EXPECT_EQ(orig.st_ino, m2.st_ino);
}

TEST(XarHostile, MissingModeIsNotWorldWritable) {
  ReadResult r = read_all(make_xar(R"PY(
h = Heap('none')
out = archive("<file id='1'><name>f</name></file>"
              "<file id='2'><name>d</name><type>directory</type><uid>0</uid></file>"
              "<file id='3'><name>x</name><mode>0777</mode></file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0644u);
  EXPECT_EQ(r.entries[1].mode, AE_IFDIR | 0755u);
  EXPECT_EQ(r.entries[2].mode, AE_IFREG | 0777u);
}

// Each name is one step under its parent: pieces that climb, start at the
// root, or hide a NUL are dropped with a warning; a name with nothing
// left gives an empty pathname (which callers skip).
TEST(XarHostile, UnsafeNamesAreDropped) {
  const struct {
    const char* label;
    const char* name_xml;
    const char* path;
    bool warned;
  } cases[] = {
      {"plain", "<name>plain</name>", "plain", false},
      {"climbing", "<name>../../etc/passwd</name>", "etc/passwd", true},
      {"absolute", "<name>/etc/x</name>", "etc/x", true},
      {"dot dot", "<name>..</name>", "", true},
      {"dot", "<name>.</name>", "", true},
      {"base64 climbing", "<name enctype='base64'>Li4vZXZpbA==</name>", "evil", true},  // ../evil
      {"base64 NUL", "<name enctype='base64'>YQBi</name>", "", true},                  // a NUL b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(std::string("h = Heap('none')\nout = archive(\"<file id='1'>") + c.name_xml +
                                     "<mode>644</mode></file>\", h)"));
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].name, c.path);
    EXPECT_EQ(r.entries[0].header_status, c.warned ? TOTE_WARN : TOTE_OK) << r.entries[0].header_error;
    if (c.warned) {
      EXPECT_EQ(r.entries[0].header_error.rfind("Dropped unsafe components of name '", 0), 0u);
    }
  }

  // Children of a parent without a name, or with a dropped one, stay at
  // the top instead of becoming absolute or climbing.
  ReadResult r = read_all(make_xar(R"PY(
h = Heap('none')
out = archive("<file id='1'><type>directory</type><mode>755</mode>"
              "<file id='2'><name>b.txt</name><mode>644</mode></file></file>"
              "<file id='3'><name>..</name><type>directory</type><mode>755</mode>"
              "<file id='4'><name>c.txt</name><mode>644</mode></file></file>"
              "<file id='5'><name>top</name><type>directory</type><mode>755</mode>"
              "<file id='6'><name>..</name><type>directory</type><mode>755</mode>"
              "<file id='7'><name>d.txt</name><mode>644</mode></file></file></file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  std::vector<std::string> names;
  for (const ReadEntry& e : r.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "b.txt", "", "c.txt", "top", "", "top/d.txt"}));
}

}  // namespace
