// Tar reader behaviour on small archives built in the test: header
// dialects, special headers, pax records, Solaris ACLs, sparse maps and
// damaged input.  Each archive is also read in 1- and 300-byte blocks.
#include <gtest/gtest.h>

#include <string>

#include "tar_read_support.h"

using namespace tar_test;

namespace {

// Reads the archive whole, in 1-byte and in 300-byte blocks, checks that
// all three agree and returns the first.
Archive read_all_ways(const std::string &archive, int retries = 0) {
  Archive whole = read_tar(archive, 0, true, retries);
  // With 300-byte blocks a 512-byte header straddles a boundary, its last 212 bytes coming from
  // the second block; with 1-byte blocks each multi-byte field is split.
  for (size_t block : {size_t(1), size_t(300)}) {
    Archive part = read_tar(archive, block, true, retries);
    EXPECT_EQ(part.final_status, whole.final_status) << "block " << block;
    EXPECT_EQ(part.final_error, whole.final_error) << "block " << block;
    EXPECT_EQ(part.entries.size(), whole.entries.size()) << "block " << block;
    // The count check above does not stop the test, so the loop is held to the shorter list to
    // keep both indexes in range.
    for (size_t i = 0; i < std::min(part.entries.size(), whole.entries.size()); ++i) {
      EXPECT_EQ(part.entries[i].pathname, whole.entries[i].pathname);
      EXPECT_EQ(part.entries[i].data, whole.entries[i].data) << whole.entries[i].pathname;
      EXPECT_EQ(part.entries[i].size, whole.entries[i].size);
      EXPECT_EQ(part.entries[i].data_status, whole.entries[i].data_status);
    }
  }
  return whole;
}

// Takes the header's size from the data, so header and body agree. Tests that need them to
// disagree build a Header themselves.
std::string file_entry(const std::string &name, const std::string &data, char type = '0') {
  Header h;
  h.name = name;
  h.size = static_cast<int64_t>(data.size());
  h.type = type;
  return header(h) + padded(data);
}

std::string pax_entry(const std::string &records, Header real, const std::string &data,
                      char type = 'x') {
  // `type` belongs to the header that carries the records, not to the member. The size in `real`
  // is used as given, so the caller sets it to match `data` or adds a size record.
  return special(type, records, "PaxHeaders/x") + header(real) + padded(data);
}

// ---- Dialects and names ----------------------------------------------------

TEST(TarFixture, UstarPrefixAndDirectories) {
  Header a;
  a.prefix = "usr/share";
  a.name = "doc/x";
  Header b;
  // This prefix already ends in a slash, and the expected path shows that no second one is put
  // before the name.
  b.prefix = "usr/share/";
  b.name = "doc/y";
  Header dir;
  dir.name = "somedir/";  // regular type, name ends in '/'
  Archive r = read_all_ways(header(a) + header(b) + header(dir) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].pathname, "usr/share/doc/x");
  EXPECT_EQ(r.entries[1].pathname, "usr/share/doc/y");
  EXPECT_EQ(r.entries[2].filetype, AE_IFDIR);
  EXPECT_EQ(r.final_status, TOTE_EOF);
  EXPECT_EQ(r.format_name, "POSIX ustar format");
}

TEST(TarFixture, TypesAndMetadata) {
  Header sym;
  sym.name = "link";
  sym.type = '2';
  sym.linkname = std::string(100, 't');  // full field, no NUL
  Header chr;
  chr.name = "dev";
  chr.type = '3';
  // Each raw pair is a header offset and the bytes to place there. Offsets 329 and 337 are the
  // ustar device number fields, written in octal, so "0000010" is read back as major 8.
  chr.raw = {{329, "0000010"}, {337, "0000003"}};
  Header fifo;
  fifo.name = "fifo";
  fifo.type = '6';
  Header reg;
  reg.name = "f";
  reg.mode = 04755;
  reg.uid = 0;
  reg.gid = 5;
  reg.mtime = 1234567890;
  reg.size = 3;
  Archive r = read_all_ways(header(sym) + header(chr) + header(fifo) + header(reg) +
                            padded("abc") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].filetype, AE_IFLNK);
  EXPECT_EQ(r.entries[0].symlink, std::string(100, 't'));
  EXPECT_EQ(r.entries[1].filetype, AE_IFCHR);
  EXPECT_EQ(r.entries[1].rdevmajor, 8u);
  EXPECT_EQ(r.entries[1].rdevminor, 3u);
  EXPECT_EQ(r.entries[2].filetype, AE_IFIFO);
  const Entry &f = r.entries[3];
  // The entry's mode joins the file type with the permission bits, and the set-uid bit in 04755
  // has to come through.
  EXPECT_EQ(f.mode, AE_IFREG | 04755);
  EXPECT_EQ(f.uid, 0);
  EXPECT_EQ(f.gid, 5);
  EXPECT_EQ(f.mtime, 1234567890);
  EXPECT_EQ(f.uname, "user");
  EXPECT_EQ(f.data, "abc");
}

TEST(TarFixture, OldTarAndGnuDialects) {
  Header v7;
  v7.magic = Header::v7;
  v7.name = "old";
  v7.size = 2;
  std::string old_archive = header(v7) + padded("hi") + end_of_archive();
  Archive r = read_all_ways(old_archive);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, "hi");
  // The old header form has no user name field, so the name stays empty here, while the ustar
  // member in the test above reports "user" without having set it.
  EXPECT_EQ(r.entries[0].uname, "");
  EXPECT_EQ(r.format_name, "tar (non-POSIX)");

  Header gnu;
  gnu.magic = Header::gnu;
  gnu.name = "g";
  Header gnu_times = gnu;
  gnu_times.name = "t";
  // In a GNU header offset 345 holds the access time and 357 the change time, both as octal text.
  // The expected values are octal literals as well: 012 is 10 seconds and 013 is 11.
  gnu_times.raw = {{345, "00000000012"}, {357, "00000000013"}};
  r = read_all_ways(header(gnu) + header(gnu_times) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.format_name, "GNU tar format");
  // Empty GNU time fields mean "not recorded".
  EXPECT_FALSE(r.entries[0].atime_set);
  EXPECT_FALSE(r.entries[0].ctime_set);
  EXPECT_TRUE(r.entries[1].atime_set);
  EXPECT_EQ(r.entries[1].atime, 012);
  EXPECT_EQ(r.entries[1].ctime, 013);
}

TEST(TarFixture, EndOfArchive) {
  std::string one = file_entry("a", "x");
  // One zero block is enough; no zero block at all also ends cleanly.
  for (const std::string &archive : {one + std::string(512, '\0'), one}) {
    Archive r = read_all_ways(archive);
    EXPECT_EQ(r.final_status, TOTE_EOF);
    EXPECT_EQ(r.entries.size(), 1u);
  }
  // Empty input: the reader does not bid.
  Archive empty = read_tar("");
  EXPECT_EQ(empty.final_status, TOTE_FATAL);
  EXPECT_EQ(empty.final_error, "Unrecognized archive format");
}

TEST(TarFixture, LongNamesAndLinks) {
  std::string long_name(300, 'n');
  std::string long_target(250, 'k');
  Header real;
  real.magic = Header::gnu;
  // The member's own header holds just the first 100 characters of the name. The full 300 must
  // come from the 'L' header in front of it, and the 250-character target from the 'K' header.
  real.name = long_name.substr(0, 100);
  real.type = '2';
  std::string archive = special('L', long_name + '\0', "././@LongLink") +
                        special('K', long_target + '\0', "././@LongLink") + header(real) +
                        end_of_archive();
  Archive r = read_all_ways(archive);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].pathname, long_name);
  EXPECT_EQ(r.entries[0].symlink, long_target);
  EXPECT_FALSE(r.entries[0].has_hardlink);

  Header hard = real;
  hard.type = '1';
  // The target has no closing NUL this time and must still be read in full. As the member is now
  // of type '1', the same kind of special header fills the hard link instead of the symbolic link.
  r = read_all_ways(special('K', long_target, "././@LongLink") + header(hard) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].hardlink, long_target);
}

TEST(TarFixture, SpecialHeaderNesting) {
  std::string ls;
  // Each special header is followed directly by the next, so all of them nest ahead of one member.
  // A chain of 31 is accepted, and the 32nd added below makes the reader give up before it returns
  // an entry.
  for (int i = 0; i < 31; ++i) ls += special('L', "name" + std::to_string(i));
  Archive ok = read_all_ways(ls + file_entry("f", "") + end_of_archive());
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_EQ(ok.entries[0].pathname, "name0");  // the outermost applies last
  Archive too_many =
      read_all_ways(ls + special('L', "one more") + file_entry("f", "") + end_of_archive());
  EXPECT_TRUE(too_many.entries.empty());
  EXPECT_EQ(too_many.final_status, TOTE_FATAL);
  EXPECT_EQ(too_many.final_error, "Too many special headers");

  // A special header with nothing behind it, or with an oversized body.
  Archive dangling = read_all_ways(special('L', "x") + end_of_archive());
  EXPECT_EQ(dangling.final_status, TOTE_FATAL);
  EXPECT_EQ(dangling.final_error, "Damaged tar archive");
  Header big;
  big.type = 'x';
  // One byte more than 1 MiB. The 511 extra bytes added to the body below bring it to 2049 full
  // blocks of 512, so the input is complete and the failure has to come from the size, not from
  // truncation.
  big.size = 1048577;
  Archive oversized = read_tar(header(big) + std::string(1048577 + 511, ' '));
  EXPECT_EQ(oversized.final_error, "Special header too large");
  EXPECT_EQ(oversized.final_status, TOTE_FATAL);
}

// ---- Hard links -------------------------------------------------------------

TEST(TarFixture, HardLinkSizes) {
  Header link;
  link.name = "hl";
  link.type = '1';
  link.linkname = "target";
  // The header claims 1000 bytes in all three archives of this test. In the plain ones the size
  // alone does not settle whether data is stored, so the reader has to judge by what follows the
  // header.
  link.size = 1000;
  // Followed by a header: no data belongs to the link.
  Archive r = read_all_ways(header(link) + file_entry("next", "z") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].size, 0);
  EXPECT_EQ(r.entries[0].hardlink, "target");
  EXPECT_EQ(r.entries[1].pathname, "next");
  // Followed by data: the data belongs to it.
  std::string data(1000, 'd');
  r = read_all_ways(header(link) + padded(data) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, 1000);
  EXPECT_EQ(r.entries[0].data, data);
  // In a pax archive the size always holds.
  r = read_all_ways(pax_entry(pax_record("mtime", "1"), link, data) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, data);
}

// ---- Damaged input ----------------------------------------------------------

TEST(TarFixture, DamagedArchives) {
  // This archive is 1024 bytes long: one header block, then the three data bytes padded to a
  // second block. The cuts below are measured against that layout.
  std::string good = file_entry("a", "abc");
  // A header cut in the middle.
  Archive r = read_all_ways(good + std::string(good.substr(0, 200)));
  EXPECT_EQ(r.final_status, TOTE_FATAL);
  EXPECT_EQ(r.final_error, "Truncated tar archive");
  EXPECT_EQ(r.entries.size(), 1u);
  // Data cut short.
  r = read_all_ways(good.substr(0, 514));
  // The cut at 514 keeps the whole header and two of the three data bytes. The entry is therefore
  // still returned, and the error appears only when its data is read.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_FATAL);
  EXPECT_EQ(r.entries[0].error, "Truncated tar archive");

  // A bad checksum is a retry that goes on with the next block.
  Header bad;
  bad.break_checksum = true;
  std::string archive = good + header(bad) + file_entry("b", "") + end_of_archive();
  // With one retry allowed, reading goes on after the bad header and finds "b". The call below
  // allows none, so it ends at the retry status with only "a" read.
  Archive retried = read_all_ways(archive, 1);
  ASSERT_EQ(retried.entries.size(), 2u);
  EXPECT_EQ(retried.entries[1].pathname, "b");
  Archive stopped = read_tar(archive);
  EXPECT_EQ(stopped.entries.size(), 1u);
  EXPECT_EQ(stopped.final_status, TOTE_RETRY);
  EXPECT_EQ(stopped.final_error, "Damaged tar archive");
}

TEST(TarFixture, NegativeSizesAreRefused) {
  Header minus;
  // Offset 124 is the 12-byte size field. The octal text -100 means -64; the explicit length of 12
  // keeps the NUL at the end of the literal.
  minus.raw = {{124, std::string("-0000000100\0", 12)}};
  Header base256;
  // The same field in base-256 form, a big-endian two's complement number. The leading ff bytes
  // extend the sign and the final fe 00 makes the value -512.
  base256.raw = {{124, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\x00", 12)}};
  Header gnu_realsize;
  gnu_realsize.magic = Header::gnu;
  gnu_realsize.type = 'S';
  // Offset 483 is the real size field of an old GNU sparse header, and all bits set there mean -1.
  gnu_realsize.raw = {{483, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)}};
  Header real;
  const std::string cases[] = {
      header(minus) + end_of_archive(),
      header(base256) + end_of_archive(),
      header(gnu_realsize) + end_of_archive(),
      pax_entry(pax_record("size", "-5"), real, "") + end_of_archive(),
      pax_entry(pax_record("GNU.sparse.realsize", "-5"), real, "") + end_of_archive(),
      pax_entry(pax_record("GNU.sparse.offset", "-5") + pax_record("GNU.sparse.numbytes", "1"),
                real, "") + end_of_archive(),
      // offset + length past the largest file offset
      pax_entry(pax_record("GNU.sparse.map", "9223372036854775807,2"), real, "") +
          end_of_archive(),
  };
  // Each of these must be refused while the header is being read, so no entry is handed out with a
  // size or offset that later code would have to distrust.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Archive r = read_tar(cases[i]);
    EXPECT_TRUE(r.entries.empty()) << "case " << i;
    EXPECT_EQ(r.final_status, TOTE_FATAL) << "case " << i;
    EXPECT_EQ(r.final_error, "Damaged tar archive") << "case " << i;
  }
  // A special header's size is checked too.
  Header special_minus;
  special_minus.type = 'L';
  // The size is -1 here, yet the expected message is the one for oversized bodies, not the one for
  // damaged archives that members get.
  special_minus.raw = {{124, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)}};
  Archive r = read_tar(header(special_minus) + end_of_archive());
  EXPECT_EQ(r.final_error, "Special header too large");
}

TEST(TarFixture, Base256Sizes) {
  // 8 GiB in base-256; only the header is present, so the data is short.
  Header big;
  // The first byte, 0x80, marks a positive base-256 number. The byte 02 has four bytes after it,
  // so the size is 2 times 2 to the 32nd, or 8589934592.
  big.raw = {{124, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)}};
  // Passing false leaves the member's data unread, so the reader has to skip it to look for the
  // next header.
  Archive r = read_tar(header(big) + padded("abc") + end_of_archive(), 0, false);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, INT64_C(8589934592));
  // Skipping the missing data fails instead of running away.
  EXPECT_EQ(r.final_status, TOTE_FATAL);
}

// ---- Pax records --------------------------------------------------------------

TEST(TarFixture, PaxRecords) {
  Header real;
  real.name = "short";
  // The header says 0 while the size record says 5. Reading "hello" below proves that the record
  // wins, since the five bytes would otherwise be taken for the next header. The gid record of
  // 2097152 is 8 to the 7th, the first value too big for seven octal digits.
  real.size = 0;
  std::string records = pax_record("mtime", "1234567890.123456789") +
                        pax_record("path", "a/very/long/" + std::string(200, 'p')) +
                        pax_record("linkpath", "tgt") + pax_record("uid", "3000000000") +
                        pax_record("gid", "2097152") + pax_record("uname", "someone") +
                        pax_record("gname", "crew") + pax_record("size", "5") +
                        pax_record("comment", "ignored") + pax_record("SCHILY.devmajor", "7") +
                        pax_record("LIBTOTE.xattr.user%2Ename", "dGVzdA==");
  // The type decides where linkpath goes: for a hard link member the record has to appear as the
  // hard link target. The member also carries data, which its size record allows.
  real.type = '1';
  Archive r = read_all_ways(pax_entry(records, real, "hello") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry &e = r.entries[0];
  EXPECT_EQ(e.header_status, TOTE_OK);
  EXPECT_EQ(e.mtime, 1234567890);
  EXPECT_EQ(e.mtime_nsec, 123456789);
  EXPECT_EQ(e.pathname, "a/very/long/" + std::string(200, 'p'));
  EXPECT_EQ(e.hardlink, "tgt");
  EXPECT_EQ(e.uid, INT64_C(3000000000));
  EXPECT_EQ(e.gid, 2097152);
  EXPECT_EQ(e.uname, "someone");
  EXPECT_EQ(e.gname, "crew");
  EXPECT_EQ(e.size, 5);
  EXPECT_EQ(e.data, "hello");
  EXPECT_EQ(r.format_name, "POSIX pax interchange format");
}

TEST(TarFixture, PaxTimesNamesAndAttributes) {
  Header real;
  tote *a = tote_read_new();
  tote_read_support_format_tar(a);
  std::string archive =
      pax_entry(pax_record("mtime", "-5.5") + pax_record("path", "p") +
                    pax_record("GNU.sparse.name", "sparse-name") +
                    pax_record("LIBTOTE.xattr.user%2Ename", "dGVzdA==") +
                    pax_record("LIBTOTE.xattr.security%2Eselinux", "AAEC") +
                    pax_record("SCHILY.acl.access", "user::rw-,user:bob:r--,group::r--,mask::r--,other::---"),
                real, "") +
      end_of_archive();
  ASSERT_EQ(tote_read_open_memory(a, archive.data(), archive.size()), TOTE_OK);
  tote_entry *e = nullptr;
  ASSERT_EQ(tote_read_next_header(a, &e), TOTE_OK);
  // A time of -5.5 is stored as whole seconds rounded down plus a fraction that is never negative:
  // -6 seconds and 500000000 nanoseconds.
  EXPECT_EQ(tote_entry_mtime(e), -6);
  EXPECT_EQ(tote_entry_mtime_nsec(e), 500000000);
  // Both path and GNU.sparse.name are present, and the sparse name is the one that holds.
  EXPECT_STREQ(tote_entry_pathname(e), "sparse-name");
  // The reset returns the number of attributes and goes back to the first, so it must come before
  // the calls to next. In the names, %2E stands for a dot.
  ASSERT_EQ(tote_entry_xattr_reset(e), 2);
  const char *name = nullptr;
  const void *value = nullptr;
  size_t size = 0;
  ASSERT_EQ(tote_entry_xattr_next(e, &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "user.name");
  EXPECT_EQ(std::string(static_cast<const char *>(value), size), "test");
  // Security attributes are carried as data like any other.
  ASSERT_EQ(tote_entry_xattr_next(e, &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "security.selinux");
  EXPECT_EQ(std::string(static_cast<const char *>(value), size), std::string("\0\1\2", 3));
  // The ACL sets the permission bits: rw- for the owner gives 6, r-- for the group gives 4 and ---
  // for others gives 0. The count below covers all five clauses, with the named user and the mask
  // among them.
  EXPECT_EQ(tote_entry_mode(e) & 0777, 0640u);
  EXPECT_EQ(tote_entry_acl_count(e, TOTE_ENTRY_ACL_TYPE_ACCESS), 5);
  tote_read_finish(a);
}

TEST(TarFixture, PaxMalformedRecordsWarn) {
  Header real;
  real.name = "real";
  // A record's leading number counts the whole record: its own digits, the space and the newline.
  // "99 path=short" claims more than the body holds, whereas "9 pathab" and "6 =ab" have correct
  // lengths but lack an equals sign or a key.
  struct Case {
    std::string body;
    std::string message;
  } const cases[] = {
      {"99 path=short\n", "Ignoring malformed pax extended attribute"},
      {"1x path=a\n", "Ignoring malformed pax extended attributes"},
      {"1000000 a=b\n", "Rejecting pax extended attribute > 1MB"},
      {"9 pathab\n", "Invalid pax extended attributes"},
      {pax_record("path", "applied") + "6 =ab\n",
       "Ignoring pax extended attribute with an empty key"},
      {pax_record("LIBTOTE.xattr.a%00b", "dGVzdA=="),
       "Ignoring extended attribute with a NUL in its name"},
      {pax_record("GNU.sparse.map", "0,1,zz"), "Malformed GNU.sparse.map"},
  };
  for (const auto &c : cases) {
    Archive r = read_tar(pax_entry(c.body, real, "") + file_entry("next", "n") + end_of_archive());
    ASSERT_EQ(r.entries.size(), 2u) << c.body;
    // A bad record costs only a warning. The special header's own size still tells where its body
    // ends, so the member and the one after it are found.
    EXPECT_EQ(r.entries[0].header_status, TOTE_WARN) << c.body;
    EXPECT_EQ(r.entries[0].error, c.message) << c.body;
    EXPECT_EQ(r.entries[1].pathname, "next");
    EXPECT_EQ(r.final_status, TOTE_EOF);
  }
  // Records before the bad one stay applied.
  Archive r = read_tar(pax_entry(cases[4].body, real, "") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  // cases[4] is the body that opens with a valid path record, so the index has to follow any
  // change in the table's order.
  EXPECT_EQ(r.entries[0].pathname, "applied");
}

TEST(TarFixture, PaxHeaderCharset) {
  Header real;
  // The byte e9 at the end is not valid UTF-8 by itself. With hdrcharset set to BINARY the path is
  // passed on as raw bytes; without it the name has to be converted, which fails with a warning
  // but still yields the entry.
  std::string latin1 = "caf\xe9";
  Archive r = read_tar(pax_entry(pax_record("hdrcharset", "BINARY") + pax_record("path", latin1),
                                 real, "") +
                       end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].header_status, TOTE_OK);
  EXPECT_EQ(r.entries[0].pathname, latin1);
  r = read_tar(pax_entry(pax_record("path", latin1), real, "") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].header_status, TOTE_WARN);
  EXPECT_EQ(r.entries[0].error, "Pathname in pax header can't be converted to current locale.");
}

TEST(TarFixture, GlobalAndSunHeaders) {
  Header real;
  real.name = "plain";
  // The path in the global 'g' header must not rename the member, whereas the 'X' header is
  // handled like 'x' and its mtime applies. The 'X' type also shows in the reported format name.
  std::string archive = special('g', pax_record("path", "not-applied")) +
                        pax_entry(pax_record("mtime", "7"), real, "", 'X') + end_of_archive();
  Archive r = read_all_ways(archive);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].pathname, "plain");
  EXPECT_EQ(r.entries[0].mtime, 7);
  EXPECT_EQ(r.format_name, "POSIX pax interchange format (Sun variant)");
}

// ---- Solaris ACLs ---------------------------------------------------------------

TEST(TarFixture, SolarisAcl) {
  Header real;
  real.name = "acl-file";
  // The header's mode differs from what the ACL gives, so the check for 0754 below can pass only
  // if the ACL was applied: rwx is 7, r-x is 5 and r-- is 4.
  real.mode = 0600;
  auto acl = [&](const std::string &body) {
    return read_tar(special('A', body) + header(real) + end_of_archive());
  };
  // The body is an octal number, a NUL and then the ACL text. Lengths are spelled out because a
  // plain literal would stop at that first NUL.
  Archive r = acl(std::string("01000000\0user::rwx,group::r-x,other::r--\0", 41));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].header_status, TOTE_OK);
  EXPECT_EQ(r.entries[0].mode & 0777, 0754u);
  EXPECT_EQ(r.format_name, "Solaris tar");

  // These bodies fail at different points: a 9 is no octal digit, nine sevens are too large, and
  // "01000000" alone ends before any NUL or text. The last three have a readable number but an
  // unusable text or type.
  const std::pair<std::string, std::string> warnings[] = {
      {std::string("01000009\0user::rwx\0", 19), "Malformed Solaris ACL attribute (invalid digit)"},
      {std::string("777777777\0x", 11), "Malformed Solaris ACL attribute (count too large)"},
      {std::string("01000000", 8), "Malformed Solaris ACL attribute (body overflow)"},
      {std::string("01000000\0bogus::\0", 17), "Malformed Solaris ACL attribute (unparsable)"},
      {std::string("03000000\0owner@:rw\0", 19), "Solaris NFSv4 ACLs not supported"},
      {std::string("02000000\0x\0", 11), "Malformed Solaris ACL attribute (unsupported type 2000000)"},
  };
  for (const auto &[body, message] : warnings) {
    r = acl(body);
    ASSERT_EQ(r.entries.size(), 1u) << message;
    EXPECT_EQ(r.entries[0].header_status, TOTE_WARN) << message;
    EXPECT_EQ(r.entries[0].error, message);
    // The member behind a rejected ACL must still be delivered under its own name.
    EXPECT_EQ(r.entries[0].pathname, "acl-file");
  }
}

// ---- Sparse maps --------------------------------------------------------------------

// The expected file: data blocks at the given offsets, zeros elsewhere.
std::string sparse_image(int64_t realsize, const std::vector<std::pair<int64_t, std::string>> &blocks) {
  std::string image(static_cast<size_t>(realsize), '\0');
  // Each replacement is as long as the data it puts in, so the image keeps its size only if the
  // block ends within `realsize`. An offset past the end makes replace throw.
  for (const auto &[offset, data] : blocks) image.replace(static_cast<size_t>(offset), data.size(), data);
  return image;
}

TEST(TarFixture, PaxSparseVersions) {
  std::string one(10, 'A'), two(5, 'B');
  std::string expected = sparse_image(2000, {{0, one}, {1000, two}});
  Header real;
  real.name = "GNUSparseFile.0/s";
  // Only the stored bytes count here, 10 and 5; the size of 2000 that the reader reports comes
  // from the sparse records. The name above is likewise replaced by GNU.sparse.name.
  real.size = 15;

  // 0.0: numbytes before offset still pairs up.
  std::string v00 = pax_record("GNU.sparse.size", "2000") + pax_record("GNU.sparse.numblocks", "2") +
                    pax_record("GNU.sparse.numbytes", "10") + pax_record("GNU.sparse.offset", "0") +
                    pax_record("GNU.sparse.offset", "1000") + pax_record("GNU.sparse.numbytes", "5") +
                    pax_record("GNU.sparse.name", "s");
  // 0.1: one list.
  std::string v01 = pax_record("GNU.sparse.size", "2000") + pax_record("GNU.sparse.map", "0,10,1000,5") +
                    pax_record("GNU.sparse.name", "s");
  for (const std::string &records : {v00, v01}) {
    Archive r = read_all_ways(pax_entry(records, real, one + two) + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].pathname, "s");
    EXPECT_EQ(r.entries[0].size, 2000);
    EXPECT_EQ(r.entries[0].data, expected);
    EXPECT_EQ(r.entries[0].data_status, TOTE_EOF);
  }

  // 1.0: the map is at the start of the data, padded to 512 bytes.
  std::string map = "2\n0\n10\n1000\n5\n";
  std::string v10 = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                    pax_record("GNU.sparse.name", "s") + pax_record("GNU.sparse.realsize", "2000");
  Header real10 = real;
  // In this version the map is part of the member's data, so the size covers its 512-byte block as
  // well as the 15 stored bytes.
  real10.size = 512 + 15;
  Archive r = read_all_ways(pax_entry(v10, real10, padded(map) + one + two) +
                            file_entry("after", "z") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].size, 2000);
  EXPECT_EQ(r.entries[0].data, expected);
  EXPECT_EQ(r.entries[1].pathname, "after");
  EXPECT_EQ(r.entries[1].data, "z");

  // Skipping a 1.0 member without reading it lands on the next header.
  Archive skipped = read_tar(pax_entry(v10, real10, padded(map) + one + two) +
                                 file_entry("after", "z") + end_of_archive(),
                             0, false);
  ASSERT_EQ(skipped.entries.size(), 2u);
  EXPECT_EQ(skipped.entries[1].pathname, "after");

  // Comment lines before numbers are skipped.
  r = read_tar(pax_entry(v10, real10, padded("# map\n1\n# off\n0\n15\n") + one + two) +
               end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  // This map has a single block of 15 bytes at offset 0, so both pieces end up side by side at the
  // start of the file.
  EXPECT_EQ(r.entries[0].data.substr(0, 15), one + two);

  // Other versions are not understood.
  std::string v20 = pax_record("GNU.sparse.major", "2") + pax_record("GNU.sparse.minor", "0");
  r = read_tar(pax_entry(v20, real10, padded(map) + one + two) + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  // An unknown version does not stop the header from being read; the warning arrives with the
  // data.
  EXPECT_EQ(r.entries[0].data_status, TOTE_WARN);
  EXPECT_EQ(r.entries[0].error, "Unrecognized GNU sparse file format");
}

TEST(TarFixture, SparseMapFaults) {
  Header real;
  // One full block, the length of each map in the table, so these maps fail on their content and
  // not for lack of input.
  real.size = 512;
  std::string v10 = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0");
  struct Case {
    std::string data;
    std::string message;
  } const cases[] = {
      {padded(std::string(200, '1') + "\n"), "Line too long"},
      {padded("2\n0\nten\n"), "Malformed GNU sparse map"},
      {padded("-1\n"), "Malformed GNU sparse map"},
      {std::string(512, '#'), "Line too long"},
  };
  for (const auto &c : cases) {
    Archive r = read_all_ways(pax_entry(v10, real, c.data) + end_of_archive());
    ASSERT_EQ(r.entries.size(), 1u) << c.message;
    EXPECT_EQ(r.entries[0].data_status, TOTE_FATAL) << c.message;
    EXPECT_EQ(r.entries[0].error, c.message);
  }
  // A map that runs past the member's data.
  Header small;
  // The map announces nine blocks, which takes eighteen numbers, but the member ends after eight
  // bytes. The padding behind them is not part of the data, so the reader must report truncation
  // there.
  small.size = 8;
  Archive r = read_all_ways(pax_entry(v10, small, "9\n0\n1\n2\n") + end_of_archive());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data_status, TOTE_FATAL);
  EXPECT_EQ(r.entries[0].error, "Truncated tar archive");
}

TEST(TarFixture, SparseNodesOfNoLengthAndUncoveredData) {
  Header real;
  // The map covers four of the eight stored bytes: "ab" goes to offset 0 and "cd" to offset 20.
  // The node at 10 consumes nothing and must not appear as a block, so two blocks are expected.
  real.size = 8;
  // A zero-length node between two data nodes carries nothing; data past
  // the map is skipped so the next header is still found.
  std::string records = pax_record("GNU.sparse.size", "100") +
                        pax_record("GNU.sparse.map", "0,2,10,0,20,2");
  Archive r = read_all_ways(pax_entry(records, real, "abcdXXXX") + file_entry("next", "n") +
                            end_of_archive());
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data, sparse_image(100, {{0, "ab"}, {20, "cd"}}));
  ASSERT_EQ(r.entries[0].blocks.size(), 2u);
  EXPECT_EQ(r.entries[1].pathname, "next");
}

// Old GNU sparse header with one extension block.
std::string gnu_old_sparse(const std::vector<std::pair<int64_t, int64_t>> &map, int64_t realsize,
                           const std::string &data, bool cut_extension = false) {
  Header h;
  h.magic = Header::gnu;
  h.name = "oldsparse";
  h.type = 'S';
  h.size = static_cast<int64_t>(data.size());
  auto octal = [](int64_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(v));
    // Eleven octal digits and the terminating NUL that snprintf wrote fill a 12-byte field. A
    // value must fit in eleven digits for that NUL to be there.
    return std::string(text, 12);
  };
  h.raw.emplace_back(483, octal(realsize));
  std::string extension(512, '\0');
  // A descriptor is two 12-byte fields, offset and length. Four fit in the header from 386 on,
  // ending at 482; the rest go to the extension block, where 21 fit before byte 504. A map may
  // therefore have at most 25 blocks, as just one extension block is written.
  for (size_t i = 0; i < map.size(); ++i) {
    std::string descriptor = octal(map[i].first) + octal(map[i].second);
    if (i < 4)
      h.raw.emplace_back(386 + 24 * i, descriptor);
    else
      extension.replace(24 * (i - 4), 24, descriptor);
  }
  bool extended = map.size() > 4;
  // The byte at 482, right behind the fourth descriptor, tells the reader that an extension block
  // follows the header.
  if (extended) h.raw.emplace_back(482, "\1");
  std::string out = header(h);
  // A cut archive stops 100 bytes into the extension block, with neither data nor end marker after
  // it.
  if (extended) out += cut_extension ? extension.substr(0, 100) : extension;
  if (!cut_extension) out += padded(data) + end_of_archive();
  return out;
}

TEST(TarFixture, GnuOldSparse) {
  std::vector<std::pair<int64_t, int64_t>> map;
  std::string data;
  std::vector<std::pair<int64_t, std::string>> blocks;
  // Six pieces are needed to overflow the header: four descriptors stay there and two move to the
  // extension block. The last piece ends at 20483 and the file at 24576, so it also closes with a
  // hole.
  for (int i = 0; i < 6; ++i) {
    map.emplace_back(i * 4096, 3);
    std::string piece(3, static_cast<char>('a' + i));
    data += piece;
    blocks.emplace_back(i * 4096, piece);
  }
  int64_t realsize = 6 * 4096;
  Archive r = read_all_ways(gnu_old_sparse(map, realsize, data));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, realsize);
  EXPECT_EQ(r.entries[0].data, sparse_image(realsize, blocks));
  EXPECT_EQ(r.entries[0].blocks.size(), 6u);

  r = read_tar(gnu_old_sparse(map, realsize, data, true));
  // The map is read together with the header, so a cut extension block means that no entry is
  // returned at all.
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.final_status, TOTE_FATAL);
  EXPECT_EQ(r.final_error, "Truncated tar archive detected while reading sparse file data");
}

// ---- Identity ---------------------------------------------------------------------

TEST(TarFixture, SynthesizedInodesContinueAcrossArchives) {
  std::string archive = file_entry("a", "") + file_entry("b", "") + end_of_archive();
  auto inodes = [&] {
    std::vector<int64_t> out;
    // Each call opens the same bytes with a new reader, so numbers that go on rising from one call
    // to the next cannot come from state kept in the handle.
    tote *a = tote_read_new();
    tote_read_support_format_tar(a);
    tote_read_open_memory(a, archive.data(), archive.size());
    tote_entry *e = nullptr;
    while (tote_read_next_header(a, &e) == TOTE_OK) out.push_back(tote_entry_ino(e));
    tote_read_finish(a);
    return out;
  };
  auto first = inodes();
  auto second = inodes();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[1], first[0] + 1);
  // Inode numbers must not repeat between archives, or unrelated members could be taken for links
  // to one file. Only a larger number is required, not the very next one.
  EXPECT_GT(second[0], first[1]);
}

}  // namespace

namespace {

TEST(TarFixture, WinsTheBiddingAmongAllFormats) {
  std::string archive = file_entry("a", "abc") + end_of_archive();
  tote *a = tote_read_new();
  // With all formats and filters registered, several readers may bid for the same bytes, and the
  // tar reader has to be the one chosen. The other tests that open a handle themselves register
  // tar alone.
  tote_read_support_format_all(a);
  tote_read_support_filter_all(a);
  ASSERT_EQ(tote_read_open_memory(a, archive.data(), archive.size()), TOTE_OK);
  // read_opened works on a handle that the test opened, and the test releases it afterwards; the
  // checks below use only the returned copy.
  Archive r = read_opened(a);
  tote_read_finish(a);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, "abc");
  EXPECT_EQ(r.format_name, "POSIX ustar format");
  EXPECT_EQ(r.entries[0].format, TOTE_FORMAT_TAR_USTAR);
}

}  // namespace
