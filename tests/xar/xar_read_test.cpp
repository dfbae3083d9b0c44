// Xar reader: generated archives with every kind of entry, encoding and
// metadata field, read at several block sizes; damaged and hostile
// archives; the TOC's text conversions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "read/tote_read_format_xar_private.h"
#include "test_support.h"
#include "xar_test_util.h"

using namespace xar_test;

namespace {

// A tree with one entry of each kind.  Files are listed in the TOC in an
// order unlike their ids, and the heap holds the data in id order.
const char* kTreeScript = R"PY(
h = Heap()
big = b''.join(b'line %d of a long and repetitive text\n' % i for i in range(20000))
x2 = h.ea_xml('user.second', b'value-two', ea_id=2, enc='gzip')
x5 = h.ea_xml('user.fifth', b'value-five', ea_id=5)
d_gz = h.data_xml(b'hello gzip\n', enc='gzip')
d_bz = h.data_xml(big, enc='bzip2', sums='md5')
d_xz = h.data_xml(big, enc='xz')
d_lz = h.data_xml(b'lzma alone\n' * 1000, enc='lzma')
d_orig = h.data_xml(b'linked\n')
d_st = h.data_xml(b'stored bytes\n' * 5000, enc='none')
meta = ('<user>alice</user><uid>1001</uid><group>staff</group><gid>20</gid>'
        '<mtime>2000-03-01T00:00:00Z</mtime><atime>2000-03-02T00:00:00Z</atime>'
        '<ctime>2000-03-03T00:00:00Z</ctime>')
files = (
 '<file id="1"><name>top</name><type>directory</type><mode>0750</mode>' + meta +
   '<file id="12"><name>sub</name><type>directory</type>'
     '<file id="13"><name>deep.txt</name><type>file</type>' + d_st + '</file>'
   '</file>'
   '<file id="11"><name>other</name><type>directory</type><mode>755</mode></file>'
   '<file id="3"><name>gz.txt</name><type>file</type><mode>0644</mode><inode>77</inode>' +
      meta + x5 + x2 + d_gz +
      '<flags><UserNoDump/><SystemAppend/></flags></file>'
 '</file>'
 '<file id="4"><name>big.bz2</name><type>file</type>' + d_bz + '</file>'
 '<file id="5"><name>big.xz</name><type>file</type>' + d_xz + '</file>'
 '<file id="6"><name>alone.lzma</name><type>file</type>' + d_lz + '</file>'
 '<file id="7"><name>orig</name><type link="original">file</type>' + d_orig + '</file>'
 '<file id="8"><name>member1</name><type link="7">hardlink</type></file>'
 '<file id="9"><name>member2</name><type link="7">hardlink</type></file>'
 '<file id="10"><name>lonely</name><type link="99">hardlink</type></file>'
 '<file id="14"><name>sym</name><type>symlink</type><link>top/gz.txt</link></file>'
 '<file id="15"><name>tty</name><type>character special</type><mode>0620</mode>'
   '<device><major>4</major><minor>64</minor></device></file>'
 '<file id="16"><name>pipe</name><type>fifo</type><mode>0600</mode></file>'
 '<file id="17"><name enctype="base64">w6l0w6k=</name><type>file</type></file>'
 '<file id="2"><name>implied</name><type>directory</type></file>'
)
out = archive(files, h)
)PY";

// Builds in C++ the text that kTreeScript builds in Python as `big`, so the two formats must stay
// in step. Each line has 36 fixed bytes plus the digits of its number, which makes 20000 * 36 +
// 88890 = 808890 bytes.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + " of a long and repetitive text\n";
  return s;
}

// Mirrors Python's `piece * count`, so expected data can be written the way the scripts write it.
// A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

// Reads one archive five times and expects identical results. One-byte blocks split each
// multi-byte header field, digest and compressed stream across reads, while 1 MiB blocks hand over
// long stretches at once, so a reader that relied on block boundaries would differ between rounds.
TEST(XarRead, TreeWithEveryKindOfEntryAtEveryBlockSize) {
  const std::string archive = make_xar(kTreeScript);
  // An empty archive would fail at each block size below and hide that the generator was the
  // cause.
  ASSERT_FALSE(archive.empty());
  // Spelling out size_t gives the braced list a single element type, which the range loop needs to
  // deduce it.
  for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{10240}, size_t{1} << 20}) {
    SCOPED_TRACE("block size " + std::to_string(block));
    ReadResult r = read_all(archive, block);
    // Fatal, and so ends the whole test rather than this round: after a broken read the checks
    // below would only repeat the same failure.
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    EXPECT_EQ(r.format, TOTE_FORMAT_XAR);
    EXPECT_EQ(r.format_name, "xar");
    std::vector<std::string> names;
    // Statuses are checked while the names are collected, so an unexpected warning is reported
    // with the entry it belongs to.
    for (const ReadEntry& e : r.entries) {
      names.push_back(e.name);
      EXPECT_EQ(e.header_status, TOTE_OK) << e.name << ": " << e.header_error;
      EXPECT_EQ(e.data_status, 0) << e.name << ": " << e.data_error;
    }
    // Ascending id; directories given only a name and a type are left out.
    const std::vector<std::string> expected_order = {
        "top",         "top/gz.txt", "big.bz2",   "big.xz",     "alone.lzma", "orig",
        "member1",     "member2",    "lonely",    "top/other",  "top/sub/deep.txt",
        "sym",         "tty",        "pipe",      "\xc3\xa9t\xc3\xa9"};
    // By id the list runs 1, 3 to 11, then 13 to 17. Ids 2 ("implied") and 12 ("sub") are the
    // directories left out, yet "sub" still appears in the path of its child, id 13. "top/other"
    // has a mode as well, and that is enough to keep it.
    EXPECT_EQ(names, expected_order);

    const ReadEntry* top = find(r, "top");
    // The checks that follow dereference the pointer, so a missing entry has to stop the test
    // here.
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->mode, AE_IFDIR | 0750u);
    // "sub" is counted although it is never returned as an entry of its own. The file gz.txt adds
    // nothing to the count.
    EXPECT_EQ(top->nlink, 4u);  // 2 + "sub" and "other"
    EXPECT_EQ(top->uname, "alice");
    EXPECT_EQ(top->gname, "staff");
    EXPECT_EQ(top->uid, 1001);
    EXPECT_EQ(top->gid, 20);
    // 2000-03-01 is day 11017 after the epoch, and 11017 * 86400 = 951868800. The script puts
    // atime one day later and ctime two, so a mix-up between the three fields shows.
    EXPECT_EQ(top->mtime, 951868800);
    EXPECT_EQ(top->atime, 951868800 + 86400);
    EXPECT_EQ(top->ctime, 951868800 + 2 * 86400);

    const ReadEntry* gz = find(r, "top/gz.txt");
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(gz->mode, AE_IFREG | 0644u);
    EXPECT_EQ(gz->data, "hello gzip\n");
    // The size is that of the decoded text, 11 bytes with its newline, not the length of the gzip
    // stream in the heap.
    EXPECT_EQ(gz->size, 11);
    EXPECT_EQ(gz->ino, 77);
    // The two flags come from elements placed after the data element in the script, so metadata
    // that follows the data description must still reach the entry.
    EXPECT_EQ(gz->fflags, "nodump,sappend");
    // Attribute ids 5 and 2: 2 first.
    ASSERT_EQ(gz->xattrs.size(), 2u);
    EXPECT_EQ(gz->xattrs[0], std::make_pair(std::string("user.second"), std::string("value-two")));
    EXPECT_EQ(gz->xattrs[1], std::make_pair(std::string("user.fifth"), std::string("value-five")));

    // The list comparison above is not fatal, but the lookups below dereference what find returns,
    // so a wrong count stops the test first.
    ASSERT_EQ(r.entries.size(), expected_order.size());
    // Compares with == inside EXPECT_TRUE, so that a mismatch prints the name and the length
    // instead of up to 808890 bytes of text.
    auto same = [&](const char* name, const std::string& want) {
      const ReadEntry* e = find(r, name);
      EXPECT_TRUE(e->data == want) << name << ": " << e->data.size() << " bytes";
    };
    same("big.bz2", big_text());
    same("big.xz", big_text());
    // 11 bytes repeated 1000 times, 11000 in all, in the older lzma container rather than xz.
    same("alone.lzma", repeat("lzma alone\n", 1000));
    // Stored without compression: 13 * 5000 = 65000 bytes, more than the 10240-byte block, so the
    // data has to be put together from several reads at all but the largest block size.
    same("top/sub/deep.txt", repeat("stored bytes\n", 5000));
    // A directory without subdirectories keeps the base count of 2.
    EXPECT_EQ(find(r, "top/other")->nlink, 2u);

    // Hard links: the original and both members count three links; a
    // member without its original is an ordinary file.
    EXPECT_EQ(find(r, "orig")->nlink, 3u);
    // The original carries the data and counts the whole group, but is not itself reported as a
    // link. Only the members point at it, by its path.
    EXPECT_FALSE(find(r, "orig")->has_hardlink);
    EXPECT_EQ(find(r, "orig")->data, "linked\n");
    for (const char* member : {"member1", "member2"}) {
      const ReadEntry* m = find(r, member);
      EXPECT_EQ(m->nlink, 3u) << member;
      EXPECT_EQ(m->hardlink, "orig") << member;
    }
    // Its type names id 99, which no file in the TOC has, so no group forms and the count stays at
    // one.
    EXPECT_EQ(find(r, "lonely")->nlink, 1u);
    EXPECT_FALSE(find(r, "lonely")->has_hardlink);

    const ReadEntry* sym = find(r, "sym");
    // Only the type bits are compared, because the script gives the symlink no mode and the test
    // does not fix its permissions.
    EXPECT_EQ(sym->mode & AE_IFMT, static_cast<unsigned>(AE_IFLNK));
    EXPECT_EQ(sym->symlink, "top/gz.txt");
    const ReadEntry* tty = find(r, "tty");
    EXPECT_EQ(tty->mode, AE_IFCHR | 0620u);
    EXPECT_EQ(tty->devmajor, 4);
    EXPECT_EQ(tty->devminor, 64);
    EXPECT_EQ(find(r, "pipe")->mode, AE_IFIFO | 0600u);
    // A file without a mode element is a regular file readable by all.
    EXPECT_EQ(find(r, "\xc3\xa9t\xc3\xa9")->mode, AE_IFREG | 0644u);
  }
}

// With no data read, each step to the next header has to get past the unread bytes by itself. The
// 15 entries are the same ones the full read returns. The attributes of gz.txt are still there,
// since they arrive with the header and not through the data calls.
TEST(XarRead, SkippingDataLeavesLaterEntriesIntact) {
  const std::string archive = make_xar(kTreeScript);
  ReadResult r = read_all(archive, 10240, /*read_data=*/false);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  EXPECT_EQ(r.entries.size(), 15u);
  EXPECT_EQ(find(r, "top/gz.txt")->xattrs.size(), 2u);
}

// Small TOC features, each checked on one entry.
struct TocCase {
  const char* label;
  const char* file_xml;  // inside <toc>
  // Full path to look up, with the parents joined in, as in "a/b/c".
  std::string name;
  // Type bits and permissions together, as the entry reports them.
  unsigned mode;
  // Empty where no flags are expected.
  std::string fflags;
};

// The first two cases differ only in the order of mode and type and must agree: an explicit 644
// wins over the directory default wherever it stands. The "extra" case nests a second name and a
// file inside an unknown element, and neither may disturb the entry "real". In the ext2 case the
// unknown Bogus flag is dropped without a warning being needed for the read to succeed.
TEST(XarRead, TocElementsAndTheirQuirks) {
  const TocCase cases[] = {
      {"mode before directory type", "<file id='1'><name>d</name><mode>644</mode><type>directory</type></file>",
       "d", AE_IFDIR | 0644u, ""},
      {"mode after directory type", "<file id='1'><name>d</name><type>directory</type><mode>644</mode></file>",
       "d", AE_IFDIR | 0644u, ""},
      {"prefix s is socket", "<file id='1'><name>s</name><type>s</type></file>", "s",
       AE_IFSOCK | 0644u, ""},
      {"unknown element skipped whole",
       "<file id='1'><name>real</name><extra><name>fake</name><file id='9'/></extra>"
       "<mode>600</mode></file>",
       "real", AE_IFREG | 0600u, ""},
      {"acl children skipped", "<file id='1'><name>f</name><acl><appleextended>x</appleextended>"
       "<access>y</access></acl><mode>640</mode></file>", "f", AE_IFREG | 0640u, ""},
      {"ext2 flags", "<file id='1'><name>f</name><ext2><NoDump/><Immutable/><Bogus/></ext2></file>",
       "f", AE_IFREG | 0644u, "nodump,simmutable"},
      {"three levels", "<file id='1'><name>a</name><type>directory</type><mode>700</mode>"
       "<file id='2'><name>b</name><type>directory</type><mode>700</mode>"
       "<file id='3'><name>c</name></file></file></file>", "a/b/c", AE_IFREG | 0644u, ""},
      {"namespaced names", "<x:file xmlns:x='urn:x' id='1'><x:name>ns</x:name></x:file>", "ns",
       AE_IFREG | 0644u, ""},
  };
  for (const TocCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The XML lands inside a double-quoted Python string, so the cases must use single quotes for
    // their attributes and stay on one line.
    std::string script = "h = Heap('none')\nout = archive(\"" + std::string(c.file_xml) + "\", h)\n";
    ReadResult r = read_all(make_xar(script));
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    // Looked up by path rather than taken as the first entry: "three levels" also returns "a" and
    // "a/b" ahead of "a/b/c".
    const ReadEntry* e = find(r, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(e->fflags, c.fflags);
  }
}

// The files are listed as 3, none, 2 and must come back as none, 2, 3. A file without an id sorts
// ahead of the numbered ones instead of being refused.
TEST(XarRead, IdsOrderTheEntries) {
  ReadResult r = read_all(make_xar(R"PY(
h = Heap('md5')
out = archive("<file id='3'><name>c</name></file><file><name>noid</name></file>"
              "<file id='2'><name>b</name></file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].name, "noid");
  EXPECT_EQ(r.entries[1].name, "b");
  EXPECT_EQ(r.entries[2].name, "c");

  // No file at all: end of archive at once.
  ReadResult empty = read_all(make_xar("h = Heap()\nout = archive('', h)\n"));
  // An empty TOC is a valid archive, so the first header call reports the end and not an error.
  EXPECT_EQ(empty.final_status, TOTE_EOF) << empty.final_error;
  EXPECT_TRUE(empty.entries.empty());
}

// The style attribute is rewritten after the digests were computed, so the values stay right and
// only the letter case of the algorithm name changes.
TEST(XarRead, ChecksumStylesInAnyCase) {
  ReadResult r = read_all(make_xar(R"PY(
h = Heap()
d = h.data_xml(b'abc', enc='gzip').replace('style="sha1"', 'style="ShA1"')
out = archive("<file id='1'><name>f</name>" + d + "</file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  // at() throws when there is no entry, which the framework reports as a failure, where operator[]
  // would be undefined.
  EXPECT_EQ(r.entries.at(0).data, "abc");
  EXPECT_EQ(r.entries.at(0).data_status, 0);
}

// ---- Damage ------------------------------------------------------------------

struct DamageCase {
  const char* label;
  const char* script;      // assigns `out`
  // TOTE_FATAL here means that no entry is returned at all; the error text is then looked up in
  // the final error.
  int header_status;       // of the first (and only) entry, or of the first header call
  // Not looked at when header_status is TOTE_FATAL.
  int data_status;         // 0 for success
  const char* error_part;  // expected in the error text
};

// Digest mismatches give TOTE_FAILED, which spoils one entry, while broken streams and a truncated
// heap give TOTE_FATAL. The script arguments lie about one thing at a time: size=5 for six bytes
// of text, or length=40 with 40 filler bytes added to the heap so that the bytes exist but the
// gzip stream ends before them. An offset of 2**64 - 1 is already refused at the header.
TEST(XarRead, DamagedEntriesFailClearly) {
  const DamageCase cases[] = {
      {"archived digest wrong",
       "h = Heap()\nd = h.data_xml(b'abc', enc='gzip', archived='00'*20)\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FAILED, "Sumcheck error"},
      {"extracted digest wrong",
       "h = Heap()\nd = h.data_xml(b'abc', sums='md5', extracted='11'*16)\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FAILED, "Sumcheck error"},
      {"digest not hexadecimal",
       "h = Heap()\nd = h.data_xml(b'abc', extracted='zz!!')\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FAILED, "Sumcheck error"},
      {"decoded size differs",
       "h = Heap()\nd = h.data_xml(b'abcdef', enc='gzip', size=5)\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FATAL, "Decompressed size error"},
      {"stored length runs past the end of the stream",
       "h = Heap()\nd = h.data_xml(b'abcdef', enc='gzip', length=40)\nh.data += b'x' * 40\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FATAL, "Decompressed size error"},
      {"corrupt bzip2 data",
       "h = Heap()\nd = h.data_xml(b'abcdef' * 100, enc='bzip2', sums=None)\n"
       "h.data[-10] ^= 0xff\nout = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FATAL, "bzip decompression failed"},
      {"heap cut short",
       "h = Heap()\nd = h.data_xml(b'abcdef' * 1000)\ndel h.data[-100:]\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FATAL, "Truncated archive file"},
      {"declared bytes never stored",
       "h = Heap()\nd = '<data><length>0</length><offset>0</offset><size>10</size></data>'\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_OK, TOTE_FAILED, "Decompressed size error"},
      {"heap offset out of range",
       "h = Heap()\nd = h.data_xml(b'abc', offset=2**64 - 1)\n"
       "out = archive(\"<file id='1'><name>f</name>\" + d + '</file>', h)",
       TOTE_FATAL, 0, "Invalid heap offset"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(c.script));
    // No entry exists in this case, so the error is taken from the final status, and `continue`
    // keeps entries[0] below from being touched.
    if (c.header_status == TOTE_FATAL) {
      EXPECT_TRUE(r.entries.empty());
      EXPECT_EQ(r.final_status, TOTE_FATAL);
      EXPECT_NE(r.final_error.find(c.error_part), std::string::npos) << r.final_error;
      continue;
    }
    ASSERT_FALSE(r.entries.empty()) << r.final_error;
    const ReadEntry& e = r.entries[0];
    EXPECT_EQ(e.header_status, c.header_status) << e.header_error;
    EXPECT_EQ(e.data_status, c.data_status) << e.data_error;
    // Matches a part of the text only, since messages may carry further detail around it.
    EXPECT_NE(e.data_error.find(c.error_part), std::string::npos) << e.data_error;
  }
}

// Twenty zero bytes have the length of a SHA-1 digest but the wrong value, so the comparison
// itself fails and not the parsing. The second entry uses another encoding and must decode in
// full, which shows that neither the failed digest nor the gzip or stored state of the first leaks
// into it.
TEST(XarRead, MismatchDeliversNoBlockAndTheNextEntryFollows) {
  ReadResult r = read_all(make_xar(R"PY(
h = Heap()
d1 = h.data_xml(b'first file', archived='00' * 20)
d2 = h.data_xml(b'second file', enc='xz')
out = archive("<file id='1'><name>a</name>" + d1 + "</file><file id='2'><name>b</name>" + d2 + "</file>", h)
)PY"));
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_FAILED);
  EXPECT_EQ(r.entries[0].data, "");  // the only block held the whole file
  EXPECT_EQ(r.entries[1].data, "second file");
  EXPECT_EQ(r.entries[1].data_status, 0);
}

// Entries come in id order, so "a" is read first, and its bytes lie behind the 13 bytes of "b".
// Going back for "b" is not possible on this input. That costs only "b": its name is still
// reported, and "c", which has no data, needs no move in the heap.
TEST(XarRead, DataBehindTheReadingPointCannotBeReached) {
  // File 2's data lies before file 1's in the heap.
  ReadResult r = read_all(make_xar(R"PY(
h = Heap()
d2 = h.data_xml(b'written first')
d1 = h.data_xml(b'written second')
out = archive("<file id='1'><name>a</name>" + d1 + "</file><file id='2'><name>b</name>" + d2 +
              "</file><file id='3'><name>c</name></file>", h)
)PY"));
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].data, "written second");
  EXPECT_EQ(r.entries[1].header_status, TOTE_FAILED);
  EXPECT_EQ(r.entries[1].header_error, "Cannot seek.");
  EXPECT_EQ(r.entries[1].name, "b");
  EXPECT_EQ(r.entries[2].name, "c");
  EXPECT_EQ(r.final_status, TOTE_EOF);
}

// After a failed header the caller may read or skip the entry, as the
// programs do, and go on: reads fail with the header's error, a skip does
// nothing, and the next entry follows.  Extraction leaves an empty file.
TEST(XarRead, AFailedHeaderLeavesTheEntrySkippableAndReadable) {
  const std::string archive = make_xar(R"PY(
h = Heap()
d2 = h.data_xml(b'written first')
d1 = h.data_xml(b'written second')
out = archive("<file id='1'><name>a</name>" + d1 + "</file><file id='2'><name>b</name>" + d2 +
              "</file><file id='3'><name>c</name></file>", h)
)PY");
  // Variant 0 reads the failed entry, variant 1 skips it, and variant 2 goes straight to the next
  // header. Each opens its own handle, so no state carries over.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    struct tote *a = tote_read_new();
    tote_read_support_format_xar(a);
    ASSERT_EQ(tote_read_open_memory(a, archive.data(), archive.size()), TOTE_OK);
    struct tote_entry *e = nullptr;
    ASSERT_EQ(tote_read_next_header(a, &e), TOTE_OK);
    // The data of "a" is left unread, and "b" fails all the same: moving on from "a" has already
    // passed the place where the data of "b" lies.
    ASSERT_EQ(tote_read_next_header(a, &e), TOTE_FAILED);
    EXPECT_STREQ(tote_entry_pathname(e), "b");
    char buffer[64];
    if (variant == 0) {
      EXPECT_EQ(tote_read_data(a, buffer, sizeof buffer), TOTE_FAILED);
      // The read repeats the header's message, so a caller that reports only data errors still
      // shows the real cause.
      EXPECT_STREQ(tote_error_string(a), "Cannot seek.");
    } else if (variant == 1) {
      EXPECT_EQ(tote_read_data_skip(a), TOTE_OK);
    }
    ASSERT_EQ(tote_read_next_header(a, &e), TOTE_OK);
    EXPECT_STREQ(tote_entry_pathname(e), "c");
    EXPECT_EQ(tote_read_next_header(a, &e), TOTE_EOF);
    tote_read_finish(a);
  }

  tote_test::TempDir dir;
  tote_test::write_file(dir / "behind.xar", archive);
  // Listing writes no files, so the checks after the loop see only what the "-xf" round extracted.
  for (const char *mode : {"-tvf", "-xf"}) {
    SCOPED_TRACE(mode);
    tote_test::RunOptions options;
    options.cwd = dir.path();
    tote_test::RunResult r = tote_test::run({tote_test::quill_path(), mode, "behind.xar"}, options);
    // The programs report the unreachable entry and exit with 1, but carry on: "c" comes after it
    // and is still created.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot seek."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("INTERNAL ERROR"), std::string::npos) << r.err;
  }
  EXPECT_EQ(tote_test::read_file(dir / "a"), "written second");
  EXPECT_EQ(tote_test::read_file(dir / "b"), "");
  // "c" has neither data nor size, so its existence is all there is to check.
  struct stat st {};
  EXPECT_EQ(lstat((dir / "c").c_str(), &st), 0);
}

// The TOC is judged as a whole before any entry is returned: with duplicate ids even the first,
// well-formed "a" is withheld. In the entity case each of b to j repeats the one before ten times,
// so &j; would grow to 10^10 characters; the document type declaration is refused instead of
// expanded. The 5000 nested files are well-formed XML, yet still end as a parsing error.
TEST(XarRead, BadArchivesAreRefusedAtTheToc) {
  const struct {
    const char* label;
    const char* script;
    const char* error_part;
  } cases[] = {
      {"TOC digest wrong", "h = Heap()\nout = archive(\"<file id='1'><name>f</name></file>\", h, bad_toc_sum=True)",
       "Sumcheck error"},
      {"TOC size wrong", "h = Heap()\nout = archive(\"<file id='1'><name>f</name></file>\", h, declared=10)",
       "TOC uncompressed size error"},
      {"TOC size absurd", "h = Heap()\nout = archive('', h, declared=2**62)", "TOC is too large"},
      {"TOC not XML", "h = Heap('none')\nout = archive('', h, raw_toc=b'<xar><toc><file>')",
       "XML Parsing error"},
      {"TOC stream cut", "h = Heap('none')\nout = archive(\"<file id='1'><name>f</name></file>\", h)[:40]",
       "Truncated"},
      {"duplicate ids",
       "h = Heap()\nout = archive(\"<file id='4'><name>a</name></file><file id='4'><name>b</name></file>\", h)",
       "Duplicate file id 4"},
      {"entity expansion",
       "h = Heap('none')\n"
       "t = b'<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">' + b''.join("
       "b'<!ENTITY %c \"%s\">' % (98 + i, (b'&%c;' % (97 + i)) * 10) for i in range(9)) + "
       "b']><xar><toc><file id=\"1\"><name>&j;</name></file></toc></xar>'\n"
       "out = archive('', h, raw_toc=t)",
       "document type declarations are not allowed"},
      {"external entity",
       "h = Heap('none')\n"
       "t = b'<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
       "<xar><toc><file id=\"1\"><name>&e;</name></file></toc></xar>'\n"
       "out = archive('', h, raw_toc=t)",
       "document type declarations are not allowed"},
      {"deep nesting",
       "h = Heap('none')\nout = archive('<file><name>x</name>' * 5000 + '</file>' * 5000, h)",
       "XML Parsing error"},
      {"TOC digest of the wrong length",
       "h = Heap()\nout = archive(\"<file id='1'><name>f</name></file>\", h, toc_algorithm=2)",
       "Sumcheck error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(c.script));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_NE(r.final_error.find(c.error_part), std::string::npos) << r.final_error;
  }
}

// The first three cases each change one header field. The expected message says that no format
// claimed the input, which differs from a xar archive that was recognised and then failed. The
// last case holds the magic but ends after six bytes, too short for a header.
TEST(XarRead, BiddingNeedsAnExactHeader) {
  const struct {
    const char* label;
    const char* script;
  } refused[] = {
      {"checksum algorithm 3", "h = Heap('none')\nout = archive('', h, toc_algorithm=3)"},
      {"header size 32", "h = Heap('none')\nout = archive('', h, header_size=32)"},
      {"version 2", "h = Heap('none')\nout = archive('', h, version=2)"},
      {"short", "out = b'xar!\\0\\x1c'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_all(make_xar(c.script));
    EXPECT_EQ(r.final_status, TOTE_FATAL);
    EXPECT_NE(r.final_error.find("Unrecognized archive format"), std::string::npos) << r.final_error;
  }
}

// ---- Conversions -------------------------------------------------------------

TEST(XarToc, TimeTexts) {
  // Text that does not fit the pattern gives 0, which is also the value of a valid 1970-01-01.
  // Month, hour and second are range-checked, but a day up to 31 is taken in any month: 2001-02-31
  // becomes 3 March, day 11384, and 11384 * 86400 = 983577600. The 2040 value is above the 32-bit
  // limit of 2147483647.
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"2000-03-01T00:00:00Z", 951868800},
      {"1970-01-01T00:00:00Z", 0},
      {"2040-01-01T00:00:00Z", INT64_C(2208988800)},  // past 2038 without wrapping
      {"2001-02-31T00:00:00Z", 983577600},            // rolls into March
      {"2000-03-01T00:00:00", 0},                     // 19 characters
      {"2000/03/01T00:00:00Z", 0},
      {"1899-12-31T00:00:00Z", 0},
      {"2000-13-01T00:00:00Z", 0},
      {"2000-03-01T24:00:00Z", 0},
      {"2000-03-01T00:00:61Z", 0},
      {"20x0-03-01T00:00:00Z", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xar_reader::parse_time(c.text, strlen(c.text)), c.seconds) << c.text;
}

// The number parsers take an explicit length and stop at the first character that is not a digit
// of their base: "789" in octal gives 7, as 8 ends it, and "x1" gives 0. A value too large for 64
// bits is held at UINT64_MAX instead of wrapping to a small number.
TEST(XarToc, NumbersAndDigests) {
  EXPECT_EQ(xar_reader::atol10("1234xyz", 7), 1234u);
  EXPECT_EQ(xar_reader::atol10("12345", 3), 123u);
  EXPECT_EQ(xar_reader::atol10("x1", 2), 0u);
  EXPECT_EQ(xar_reader::atol10("99999999999999999999999", 23), UINT64_MAX);
  EXPECT_EQ(xar_reader::atol8("0755", 4), 0755u);
  EXPECT_EQ(xar_reader::atol8("789", 3), 07u);

  unsigned char out[20] = {};
  // Only whole pairs are decoded: "0a" and "Ff" give two bytes, and the odd "7" at the end is
  // dropped. The result is the number of bytes written.
  EXPECT_EQ(xar_reader::atohex(out, 20, "0aFf7", 5), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0xff);
  // One bad character makes the whole text invalid, even after a good first pair; -1 keeps this
  // apart from a count of zero.
  EXPECT_EQ(xar_reader::atohex(out, 20, "0a-1", 4), -1);
  const std::string long_hex(60, 'a');
  // Sixty digits would make 30 bytes, but writing stops at the 20 the buffer holds.
  EXPECT_EQ(xar_reader::atohex(out, 20, long_hex.data(), long_hex.size()), 20);
}

}  // namespace

namespace {

// quill reads xar archives like any other: listing and extraction.
TEST(XarCli, QuillListsAndExtracts) {
  // Takes one archive through the program itself, with a nested file, a hard link across
  // directories, a symlink and a restricted mode, then checks the results on disk.
  tote_test::TempDir dir;
  tote_test::write_file(dir / "a.xar", make_xar(R"PY(
h = Heap()
d1 = h.data_xml(b'alpha\n', enc='gzip')
d2 = h.data_xml(b'beta\n' * 10000, enc='bzip2')
out = archive("<file id='1'><name>d</name><type>directory</type><mode>755</mode>"
              "<file id='2'><name>a.txt</name><type link='original'>file</type><mode>644</mode>" + d1 +
              "</file></file><file id='3'><name>b.txt</name><mode>600</mode>" + d2 + "</file>"
              "<file id='4'><name>hard</name><type link='2'>hardlink</type></file>"
              "<file id='5'><name>sym</name><type>symlink</type><link>d/a.txt</link></file>", h)
)PY"));
  tote_test::RunResult list = tote_test::run({tote_test::quill_path(), "-tf", dir / "a.xar"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The order is that of the ids 1 to 5, and each path is printed as stored, without a mark for
  // links or directories.
  EXPECT_EQ(list.out, "d\nd/a.txt\nb.txt\nhard\nsym\n");

  // The program runs inside this directory, so it has to exist first. It also keeps the extracted
  // files apart from the archive.
  mkdir((dir / "out").c_str(), 0755);
  tote_test::RunOptions in_out;
  in_out.cwd = dir / "out";
  tote_test::RunResult extract =
      tote_test::run({tote_test::quill_path(), "-xf", dir / "a.xar"}, in_out);
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(tote_test::read_file(dir / "out/d/a.txt"), "alpha\n");
  EXPECT_EQ(tote_test::read_file(dir / "out/b.txt"), repeat("beta\n", 10000));
  struct stat a {}, hard {}, b {};
  ASSERT_EQ(stat((dir / "out/d/a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "out/hard").c_str(), &hard), 0);
  ASSERT_EQ(stat((dir / "out/b.txt").c_str(), &b), 0);
  // Equal inode numbers show a true hard link; a copy with the same contents would have its own.
  EXPECT_EQ(a.st_ino, hard.st_ino);
  // The mask drops the file type bits. 0600 has no group or other bits, so a usual umask cannot
  // change the result.
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  // readlink does not write a terminating NUL. The zeroed buffer and the length of one less than
  // its size leave one in place for the string comparison.
  char target[64] = {};
  ASSERT_GT(readlink((dir / "out/sym").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "d/a.txt");
}

}  // namespace
