// Cpio reader and writers at the library level: header dialects, resync,
// hard-link pairing, hostile sizes, and the exact bytes the odc and newc
// writers produce.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace {

// ---- Archive generators ---------------------------------------------------

struct Member {
  // Tests fill this struct by position, as in {"b", "y", 0100644, 1, 2}, so the order of the
  // fields must stay. The generators add a NUL to the name and count it in the name size.
  std::string name;
  // For a symbolic link this is the target, which cpio stores as the member's body.
  std::string data;
  // Type bits and permissions together, in octal: 0100644 is a regular file, 0120777 a symbolic
  // link and 040755 a directory.
  unsigned mode = 0100644;
  unsigned nlink = 1;
  unsigned ino = 1;
  unsigned dev = 0;
  int64_t mtime = 1000;
  // Any value from 0 up goes into the header in place of the real length, so a test can claim more
  // data than it supplies.
  int64_t size = -1;  // -1: data.size()
};

// The width is only a minimum. A value with more digits would lengthen its field and shift all
// later ones, so callers must pass numbers that fit: at most 0777777 for six digits.
std::string octal(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
  return buf;
}

std::string hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string odc_member(const Member& m) {
  int64_t size = m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size());
  // Eight fields of six digits, the time of eleven, the name size of six and the file size of
  // eleven make 76 bytes. The name size therefore starts at offset 59 and the file size at 65,
  // offsets that other tests use directly.
  std::string h = "070707" + octal(m.dev, 6) + octal(m.ino, 6) + octal(m.mode, 6) + octal(0, 6) +
                  octal(0, 6) + octal(m.nlink, 6) + octal(0, 6) + octal(m.mtime, 11) +
                  octal(static_cast<int64_t>(m.name.size()) + 1, 6) + octal(size, 11);
  // This dialect has no padding after name or data, so the next header may start at any offset.
  return h + m.name + std::string(1, '\0') + m.data;
}

// The CRC dialect is built by changing the magic alone; its checksum field, the last one, stays
// zero as well.
std::string newc_member(const Member& m, const char* magic = "070701") {
  int64_t size = m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size());
  int64_t namesize = static_cast<int64_t>(m.name.size()) + 1;
  // A six-character magic and thirteen fields of eight digits make 110 bytes, with the file size
  // at offset 54 and the name size at 94. The device number goes into the second field of its pair
  // and the first is zero.
  std::string h = std::string(magic) + hex(m.ino) + hex(m.mode) + hex(0) + hex(0) + hex(m.nlink) +
                  hex(m.mtime) + hex(size) + hex(0) + hex(m.dev) + hex(0) + hex(0) +
                  hex(namesize) + hex(0);
  std::string out = h + m.name + std::string(1, '\0');
  // Header and name are padded together to a multiple of 4. For "abcd" that is 110 + 5 = 115 and
  // one zero byte. The outer modulo turns a pad of 4 into none when the length already fits.
  out.append((4 - out.size() % 4) % 4, '\0');
  out += m.data;
  // The data starts on a multiple of 4, so its own length decides the padding: 5 bytes get 3
  // zeros. The real length counts here, not a claimed size.
  out.append((4 - m.data.size() % 4) % 4, '\0');
  return out;
}

std::string bin_member(const Member& m, bool big_endian) {
  std::string out;
  auto word = [&](unsigned v) {
    unsigned char b[2] = {static_cast<unsigned char>(v & 0xff),
                          static_cast<unsigned char>((v >> 8) & 0xff)};
    // The bytes are laid out low first and swapped for big-endian archives, so the result does not
    // depend on the host. Bits above the lowest 16 are dropped.
    if (big_endian) std::swap(b[0], b[1]);
    out.append(reinterpret_cast<char*>(b), 2);
  };
  uint32_t size = static_cast<uint32_t>(m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size()));
  uint32_t mtime = static_cast<uint32_t>(m.mtime);
  // Thirteen 16-bit words make a 26-byte header. Time and size take two words each, the high one
  // first in both byte orders: a size of 65536 is written as 0x0001, 0x0000.
  word(070707); word(m.dev); word(m.ino); word(m.mode); word(0); word(0); word(m.nlink); word(0);
  word(mtime >> 16); word(mtime & 0xffff);
  word(static_cast<unsigned>(m.name.size() + 1));
  word(size >> 16); word(size & 0xffff);
  out += m.name;
  out += '\0';
  // The header length is even, so the name with its NUL decides the padding: "dir/file.txt" takes
  // 13 bytes and gets one more, while "odd" takes 4 and gets none.
  if ((m.name.size() + 1) % 2) out += '\0';
  out += m.data;
  if (m.data.size() % 2) out += '\0';
  return out;
}

enum class Kind { odc, newc, crc, bin_le, bin_be };

std::string member(Kind k, const Member& m) {
  switch (k) {
    case Kind::odc: return odc_member(m);
    case Kind::newc: return newc_member(m);
    case Kind::crc: return newc_member(m, "070702");
    case Kind::bin_le: return bin_member(m, false);
    case Kind::bin_be: return bin_member(m, true);
  }
  return "";
}

// The end marker is an ordinary member with a reserved name and no data, so it gets the same
// header and padding as any other member of its dialect.
std::string trailer(Kind k) {
  Member t;
  t.name = "TRAILER!!!";
  t.mode = 0;
  t.ino = 0;
  return member(k, t);
}

// ---- Reading ---------------------------------------------------------------

struct ReadResult {
  struct Item {
    // TOTE_OK or TOTE_WARN from the header call. Other codes create no item and end up in
    // final_status.
    int status;
    std::string name, hardlink, symlink, data, error;
    int64_t size;
    int64_t mtime;
  };
  std::vector<Item> items;
  // The code that ended the read, from a header or a data call. TOTE_EOF is the normal end.
  int final_status = 0;
  int format = 0;
  std::string format_name;
  std::string final_error;
};

// The block size sets how much input the reader gets at a time. Small values such as 1 or 3 split
// magics, headers and names across reads.
ReadResult read_all(const std::string& archive, size_t block = 10240) {
  ReadResult result;
  tote* a = tote_read_new();
  tote_read_support_format_all(a);
  tote_read_support_compression_all(a);
  EXPECT_EQ(TOTE_OK, tote_read_open_memory2(a, archive.data(), archive.size(), block));
  // The limit keeps a reader that never reports an end from hanging the test; final_status then
  // stays 0 instead of becoming TOTE_EOF.
  for (int guard = 0; guard < 100; ++guard) {
    tote_entry* e = nullptr;
    int r = tote_read_next_header(a, &e);
    if (r != TOTE_OK && r != TOTE_WARN) {
      result.final_status = r;
      result.final_error = tote_error_string(a);
      break;
    }
    ReadResult::Item item;
    item.status = r;
    // The warning is copied before the data is read, since a later call on the same handle may
    // replace the message.
    item.error = r == TOTE_WARN ? tote_error_string(a) : "";
    item.name = tote_entry_pathname(e);
    item.size = tote_entry_size(e);
    item.mtime = tote_entry_mtime(e);
    if (tote_entry_hardlink(e)) item.hardlink = tote_entry_hardlink(e);
    if (tote_entry_symlink(e)) item.symlink = tote_entry_symlink(e);
    char buf[4096];
    ssize_t n;
    while ((n = tote_read_data(a, buf, sizeof buf)) > 0) item.data.append(buf, n);
    if (n < 0) {
      result.final_status = static_cast<int>(n);
      result.final_error = tote_error_string(a);
      // The item is kept even though its data failed, so a test can still check the name and size
      // from its header.
      result.items.push_back(item);
      break;
    }
    result.items.push_back(item);
  }
  // The format is detected from the input, so it is asked for after reading, and before the handle
  // is released.
  result.format = tote_format(a);
  result.format_name = tote_format_name(a) ? tote_format_name(a) : "";
  tote_read_finish(a);
  return result;
}

struct DialectCase {
  Kind kind;
  int format;
  const char* format_name;
};

class CpioDialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(CpioDialect, ReadsEntriesDataAndSymlinks) {
  const DialectCase& c = GetParam();
  Member file{"dir/file.txt", "hello, cpio\n"};
  // Five bytes of data force padding: three bytes in the newc dialects and one in the binary ones.
  // If the reader missed it, the next header would not be found.
  Member odd{"odd", "abcde", 0100600, 1, 2};
  Member link{"sym", "dir/file.txt", 0120777, 1, 3};
  Member dir{"dir", "", 040755, 2, 4};
  std::string archive = member(c.kind, dir) + member(c.kind, file) + member(c.kind, odd) +
                        member(c.kind, link) + trailer(c.kind) + "garbage after trailer";
  // The same archive is read one byte at a time, in sevens and in one piece, and the results must
  // not differ.
  for (size_t block : {size_t{1}, size_t{7}, size_t{10240}}) {
    ReadResult r = read_all(archive, block);
    ASSERT_EQ(TOTE_EOF, r.final_status) << r.final_error;
    EXPECT_EQ("(Empty error message)", r.final_error) << "the trailer leaves no message";
    ASSERT_EQ(4u, r.items.size());
    EXPECT_EQ("dir", r.items[0].name);
    EXPECT_EQ("dir/file.txt", r.items[1].name);
    EXPECT_EQ("hello, cpio\n", r.items[1].data);
    EXPECT_EQ("abcde", r.items[2].data);
    EXPECT_EQ("sym", r.items[3].name);
    EXPECT_EQ("dir/file.txt", r.items[3].symlink);
    // The reader has already taken the body as the link target, so nothing is left to return as
    // data.
    EXPECT_EQ("", r.items[3].data);
    EXPECT_EQ(c.format, r.format);
    EXPECT_EQ(c.format_name, r.format_name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, CpioDialect,
    ::testing::Values(DialectCase{Kind::odc, TOTE_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio"},
                      DialectCase{Kind::newc, TOTE_FORMAT_CPIO_SVR4_NOCRC,
                                  "ASCII cpio (SVR4 with no CRC)"},
                      DialectCase{Kind::crc, TOTE_FORMAT_CPIO_SVR4_CRC,
                                  "ASCII cpio (SVR4 with CRC)"},
                      DialectCase{Kind::bin_le, TOTE_FORMAT_CPIO_BIN_LE,
                                  "cpio (little-endian binary)"},
                      DialectCase{Kind::bin_be, TOTE_FORMAT_CPIO_BIN_BE,
                                  "cpio (big-endian binary)"}));

// Garbage of every length before the second header is skipped with a
// warning, and the entry behind it still arrives whole.
TEST(CpioResync, FindsHeaderAfterAnyAmountOfGarbage) {
  // Each filler ends in a non-digit so that no header can start inside it.
  const std::vector<std::string> fillers = {"x",        "07x",         "0707x",
                                            "07070x",   "070707x",     "070701x",
                                            "7777777x", "0000000000x", "0707070707070x"};
  // The binary dialects are left out because a bad magic there ends the read, as
  // BinaryMagicIsCheckedOnEveryHeader shows.
  for (Kind k : {Kind::odc, Kind::newc, Kind::crc}) {
    for (const std::string& garbage : fillers) {
      for (size_t reps : {size_t{1}, size_t{2}, size_t{5}}) {
        std::string junk;
        for (size_t i = 0; i < reps; ++i) junk += garbage;
        // Junk of most lengths moves the second header off a multiple of 4. Its padding is still
        // built from its own start, so the newc reader must count from where it found the header,
        // not from the start of the archive.
        std::string archive = member(k, {"first", "1"}) + junk +
                              member(k, {"second", "payload", 0100644, 1, 2}) + trailer(k);
        // Three-byte blocks cut the six-character magic, so the search has to work across reads.
        ReadResult r = read_all(archive, 3);
        ASSERT_EQ(TOTE_EOF, r.final_status) << garbage << " x" << reps;
        ASSERT_EQ(2u, r.items.size()) << garbage << " x" << reps;
        EXPECT_EQ(TOTE_WARN, r.items[1].status);
        EXPECT_EQ("second", r.items[1].name);
        EXPECT_EQ("payload", r.items[1].data);
        // newc pads the first member's data to 4, odc does not.
        size_t expected = junk.size();
        EXPECT_EQ("Skipped " + std::to_string(expected) + " bytes before finding valid header",
                  r.items[1].error);
      }
    }
  }
}

TEST(CpioResync, OdcTenBytes) {
  std::string archive = odc_member({"a", "x"}) + "0123456789" +
                        odc_member({"b", "y", 0100644, 1, 2}) + trailer(Kind::odc);
  ReadResult r = read_all(archive);
  ASSERT_EQ(2u, r.items.size());
  EXPECT_EQ("Skipped 10 bytes before finding valid header", r.items[1].error);
}

TEST(CpioRead, HardLinksPairByDeviceAndInode) {
  for (Kind k : {Kind::odc, Kind::newc, Kind::bin_be}) {
    std::string archive;
    // Three links are announced for inode 7 on device 1. The first name seen becomes the target
    // for the next two, and after the third the group is used up.
    archive += member(k, {"one", "", 0100644, 3, 7, 1});
    archive += member(k, {"two", "", 0100644, 3, 7, 1});
    // The same inode number on another device, placed in the middle of the group, must neither
    // join it nor use up one of its links.
    archive += member(k, {"other_dev", "z", 0100644, 2, 7, 2});
    archive += member(k, {"three", "data", 0100644, 3, 7, 1});
    archive += member(k, {"four", "", 0100644, 3, 7, 1});
    // Directories share nothing even with equal numbers.
    archive += member(k, {"d1", "", 040755, 2, 9, 1});
    // Each directory has two links and both have the same numbers, so only the file type keeps
    // "d2" from being reported as a link to "d1".
    archive += member(k, {"d2", "", 040755, 2, 9, 1});
    archive += trailer(k);
    ReadResult r = read_all(archive);
    ASSERT_EQ(TOTE_EOF, r.final_status);
    ASSERT_EQ(7u, r.items.size());
    EXPECT_EQ("", r.items[0].hardlink);
    EXPECT_EQ("one", r.items[1].hardlink);
    EXPECT_EQ("", r.items[2].hardlink);
    EXPECT_EQ("one", r.items[3].hardlink);
    EXPECT_EQ("data", r.items[3].data);
    EXPECT_EQ("", r.items[4].hardlink) << "a fourth link starts a new group";
    EXPECT_EQ("", r.items[5].hardlink);
    EXPECT_EQ("", r.items[6].hardlink);
  }
}

TEST(CpioRead, BinaryMagicIsCheckedOnEveryHeader) {
  std::string second = bin_member({"b", "y"}, false);
  // This damages the first byte of the second member's magic. The first member stays readable, and
  // then the read ends with a fatal error instead of searching for another header.
  second[0] = 'X';
  std::string archive = bin_member({"a", "x"}, false) + second + trailer(Kind::bin_le);
  ReadResult r = read_all(archive);
  EXPECT_EQ(1u, r.items.size());
  EXPECT_EQ(TOTE_FATAL, r.final_status);
}

TEST(CpioRead, BinarySizesAreUnsigned) {
  // Size words 0x0001 0x0000 mean 65536; 0x8000 0x0000 is 2 GiB, not negative.
  Member m{"big", ""};
  m.size = 65536;
  std::string a1 = bin_member(m, false) + std::string(65536, 'q') + trailer(Kind::bin_le);
  ReadResult r = read_all(a1);
  ASSERT_EQ(TOTE_EOF, r.final_status);
  EXPECT_EQ(65536, r.items[0].size);
  EXPECT_EQ(std::string(65536, 'q'), r.items[0].data);

  m.size = INT64_C(0x80000000);
  // Only the header is supplied. It is valid, so the entry and its size arrive, and the failure
  // comes from the data read that follows.
  ReadResult r2 = read_all(bin_member(m, true));
  ASSERT_GE(r2.items.size(), 1u);
  EXPECT_EQ(INT64_C(0x80000000), r2.items[0].size);
  EXPECT_EQ(TOTE_FATAL, r2.final_status) << "the data is missing";
}

TEST(CpioRead, BinaryTimesAreUnsigned) {
  // 2100-01-01 and the largest 32-bit time, in both byte orders.
  for (bool big_endian : {false, true}) {
    // The first two values lie above 0x7FFFFFFF and would turn negative as signed 32-bit numbers;
    // the third is the largest that fits either way.
    for (int64_t mtime : {INT64_C(4102444800), INT64_C(0xFFFFFFFF), INT64_C(0x7FFFFFFF)}) {
      Member m{"t", "x"};
      m.mtime = mtime;
      ReadResult r = read_all(bin_member(m, big_endian) +
                              trailer(big_endian ? Kind::bin_be : Kind::bin_le));
      ASSERT_EQ(1u, r.items.size());
      EXPECT_EQ(mtime, r.items[0].mtime) << (big_endian ? "big" : "little") << "-endian";
    }
  }
}

TEST(CpioRead, BinaryTimesFromGnuCpio) {
  // Reading an archive from another program checks the word order independently: the generator in
  // this file could share a mistake with the reader.
  TOTE_REQUIRE_PEER_OR_SKIP("cpio");
  tote_test::TempDir dir;
  tote_test::write_file(dir / "late", "x");
  tote_test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  // The cpio program takes the names of the files to store from standard input.
  in_dir.input = "late\n";
  ASSERT_EQ(0, tote_test::sh("touch -d @4102444800 late && cpio -o -H bin > a.cpio 2>/dev/null",
                             in_dir).status);
  ReadResult r = read_all(tote_test::read_file(dir / "a.cpio"));
  ASSERT_EQ(1u, r.items.size());
  EXPECT_EQ(INT64_C(4102444800), r.items[0].mtime);
}

TEST(CpioRead, HostileSizesAndTruncation) {
  // A name size beyond the cap.
  std::string h = odc_member({"n", ""});
  // The six digits at offset 59 are replaced by six others, so all other fields stay in place and
  // only the name size is changed.
  std::string huge = h.substr(0, 59) + octal(0777777, 6) + h.substr(65);
  EXPECT_EQ(TOTE_FATAL, read_all(huge).final_status);
  // A symbolic link body of 8 GiB claimed.
  Member link{"l", ""};
  link.mode = 0120777;
  // Eleven octal sevens, 8589934591, are the most the size field can hold. The reader must refuse
  // this before trying to get memory for the target.
  link.size = INT64_C(077777777777);
  EXPECT_EQ(TOTE_FATAL, read_all(odc_member(link)).final_status);
  // Data cut short.
  Member cut{"c", "abc"};
  // The header claims 100 bytes, but only three and one byte of padding follow. The end of input
  // inside the data must be an error, not a short file.
  cut.size = 100;
  ReadResult r = read_all(newc_member(cut));
  EXPECT_EQ(TOTE_FATAL, r.final_status);
  // No trailer at all: the end of input is fatal.
  EXPECT_EQ(TOTE_FATAL, read_all(odc_member({"a", "b"})).final_status);
}

TEST(CpioRead, NewcNamePadding) {
  // A 4-character name: 110 + 5 + 1 = 116.
  std::string archive = newc_member({"abcd", "xy"}) + trailer(Kind::newc);
  EXPECT_EQ('\0', archive[115]);
  EXPECT_EQ('x', archive[116]);
  ReadResult r = read_all(archive);
  ASSERT_EQ(1u, r.items.size());
  EXPECT_EQ("xy", r.items[0].data);
}

// ---- Writing -------------------------------------------------------------------

struct Out {
  std::string bytes;
  size_t limit = 64u << 20;  // a sink that fills up, so huge entries end quickly
};

ssize_t capture(tote* a, void* data, const void* buffer, size_t length) {
  Out* out = static_cast<Out*>(data);
  // The check comes before the append, so the stored bytes stay within the limit and a chunk that
  // does not fit is refused whole.
  if (out->bytes.size() + length > out->limit) {
    // The callback reports a failure by returning -1 and leaves the reason on the handle.
    tote_set_error(a, ENOSPC, "sink full");
    return -1;
  }
  out->bytes.append(static_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

struct Writer {
  // The archive handle keeps the address of this member, so a Writer must not be copied or moved
  // while in use. It outlives the final call in the destructor, because members are destroyed
  // after the destructor body.
  Out out;
  tote* a;
  explicit Writer(const char* format) {
    a = tote_write_new();
    EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a, format));
    // A block size of 0 turns off padding of the output to full blocks, without which the exact
    // archive sizes checked below would not hold.
    tote_write_set_bytes_per_block(a, 0);
    tote_write_open(a, &out, nullptr, capture, nullptr);
  }
  // Releases the handle in tests that never call close as well; what it returns is not checked.
  ~Writer() { tote_write_finish(a); }
  // Closing writes the trailer, so the bytes are complete only after it.
  std::string close() {
    EXPECT_EQ(TOTE_OK, tote_write_close(a));
    return out.bytes;
  }
};

// The caller owns the returned entry and frees it after writing the header. With one link and
// device 5 as defaults, entries are separate files unless a test says otherwise.
tote_entry* file_entry(const char* name, int64_t size, int64_t ino = 100, unsigned nlink = 1,
                       dev_t dev = 5) {
  tote_entry* e = tote_entry_new();
  tote_entry_copy_pathname(e, name);
  tote_entry_set_filetype(e, AE_IFREG);
  tote_entry_set_perm(e, 0644);
  tote_entry_set_size(e, size);
  tote_entry_set_ino(e, ino);
  tote_entry_set_nlink(e, nlink);
  tote_entry_set_dev(e, dev);
  tote_entry_set_mtime(e, 1234567890, 0);
  return e;
}

std::string odc_field(const std::string& header, size_t offset, size_t width) {
  return header.substr(offset, width);
}

TEST(CpioWrite, OdcRenumbersInodesByDeviceAndInode) {
  Writer w("odc");
  const struct {
    const char* name;
    int64_t ino;
    unsigned nlink;
    dev_t dev;
  } files[] = {{"a", 900000, 1, 5}, {"b", 900001, 1, 5}, {"c", 900002, 1, 5},
               {"h1", 777, 2, 5},   {"h2", 777, 2, 5},   {"other", 777, 2, 6}};
  std::vector<std::string> inos;
  size_t offset = 0;
  for (const auto& f : files) {
    tote_entry* e = file_entry(f.name, 0, f.ino, f.nlink, f.dev);
    EXPECT_EQ(TOTE_OK, tote_write_header(w.a, e));
    tote_entry_free(e);
  }
  std::string bytes = w.close();
  // Seven rounds: six files and the trailer, which must also begin with the magic.
  for (size_t i = 0; i <= 6; ++i) {
    ASSERT_EQ("070707", bytes.substr(offset, 6));
    // The inode field follows the magic and the device, six characters each.
    inos.push_back(odc_field(bytes, offset + 12, 6));
    size_t namesize = std::stoul(bytes.substr(offset + 59, 6), nullptr, 8);
    // The files are empty and odc has no padding, so header and name lead straight to the next
    // member.
    offset += 76 + namesize;
  }
  EXPECT_EQ("000001", inos[0]);
  EXPECT_EQ("000002", inos[1]);
  EXPECT_EQ("000003", inos[2]);
  // Both names have two links and the same device and inode, so they must share one new number or
  // the link would be lost.
  EXPECT_EQ(inos[3], inos[4]);
  EXPECT_NE(inos[3], inos[5]) << "same inode on another device is another file";
  EXPECT_EQ("000000", inos[6]) << "trailer";
  EXPECT_EQ(offset, bytes.size());
}

TEST(CpioWrite, TrailerOnlyArchives) {
  {
    Writer w("odc");
    std::string bytes = w.close();
    // A 76-byte header and 11 bytes for the name with its NUL.
    ASSERT_EQ(87u, bytes.size());
    EXPECT_EQ(std::string("TRAILER!!!") + '\0', bytes.substr(76));
    // Octal 13 is 11, the name size.
    EXPECT_EQ("000013", bytes.substr(59, 6));
  }
  {
    Writer w("newc");
    std::string bytes = w.close();
    ASSERT_EQ(124u, bytes.size());  // 110 + 11, padded to 4
    EXPECT_EQ("070701", bytes.substr(0, 6));
    EXPECT_EQ("0000000b", bytes.substr(94, 8));
  }
}

TEST(CpioWrite, NewcPaddingSymlinksAndSaturation) {
  Writer w("newc");
  tote_entry* f = file_entry("ab", 5);  // name "ab": 110 + 3 -> 3 bytes of padding
  tote_entry_set_mtime(f, -1, 0);
  ASSERT_EQ(TOTE_OK, tote_write_header(w.a, f));
  EXPECT_EQ(5, tote_write_data(w.a, "12345", 5));
  tote_entry_free(f);
  tote_entry* l = tote_entry_new();
  tote_entry_copy_pathname(l, "l");
  tote_entry_set_filetype(l, AE_IFLNK);
  tote_entry_set_perm(l, 0777);
  tote_entry_copy_symlink(l, "target");
  // A wrong size on purpose: the writer has to store the length of the target, 6, and not these 99
  // bytes.
  tote_entry_set_size(l, 99);
  ASSERT_EQ(TOTE_OK, tote_write_header(w.a, l));
  EXPECT_EQ(0, tote_entry_size(l)) << "the caller's size is cleared";
  tote_entry_free(l);
  std::string bytes = w.close();
  // A time of -1 does not fit the unsigned field and is written as its largest value.
  EXPECT_EQ("ffffffff", bytes.substr(46, 8));
  EXPECT_EQ("00000005", bytes.substr(54, 8));
  EXPECT_EQ(std::string("ab\0\0\0\0", 6), bytes.substr(110, 6));
  EXPECT_EQ(std::string("12345\0\0\0", 8), bytes.substr(116, 8));
  // The first member takes 110 + 3 + 3 for header, name and padding, then 5 + 3 for the data, 124
  // bytes in all.
  size_t second = 124;
  EXPECT_EQ("00000006", bytes.substr(second + 54, 8));
  // "l" + NUL: 112, no padding; then "target" and 2 zero bytes.
  EXPECT_EQ(std::string("l\0target\0\0", 10), bytes.substr(second + 110, 10));
}

TEST(CpioWrite, OdcFieldsDevicesAndShortData) {
  Writer w("odc");
  tote_entry* c = tote_entry_new();
  tote_entry_copy_pathname(c, "tty");
  tote_entry_set_filetype(c, AE_IFCHR);
  tote_entry_set_perm(c, 0620);
  tote_entry_set_rdev(c, 0x0503);
  tote_entry_set_mtime(c, -1, 0);
  ASSERT_EQ(TOTE_OK, tote_write_header(w.a, c));
  tote_entry_free(c);
  tote_entry* f = file_entry("f", 10);
  ASSERT_EQ(TOTE_OK, tote_write_header(w.a, f));
  // Only 3 of the 10 announced bytes are written. The writer must fill up the other 7 with zeros,
  // or the next header would be taken for file data.
  EXPECT_EQ(3, tote_write_data(w.a, "abc", 3));
  tote_entry_free(f);
  std::string bytes = w.close();
  EXPECT_EQ(octal(0x0503, 6), bytes.substr(42, 6));
  // The time of -1 becomes the largest value of eleven octal digits.
  EXPECT_EQ("77777777777", bytes.substr(48, 11));
  // The device entry has no data, so it ends after its header and the four bytes of "tty" with its
  // NUL.
  size_t second = 76 + 4;
  EXPECT_EQ(std::string("abc") + std::string(7, '\0'), bytes.substr(second + 76 + 2, 10));
}

TEST(CpioWrite, RefusesWhatTheFieldsCannotHold) {
  // Each format is tried with the largest size its field can hold and with the next one: 2^33 - 1
  // for eleven octal digits and 2^32 - 1 for eight hexadecimal ones.
  struct Case {
    const char* format;
    int64_t size;
    bool ok;
  } cases[] = {{"odc", INT64_C(077777777777), true}, {"odc", INT64_C(1) << 33, false},
               {"newc", INT64_C(0xffffffff), true}, {"newc", INT64_C(1) << 32, false}};
  for (const Case& c : cases) {
    Writer w(c.format);
    tote_entry* f = file_entry("big", c.size);
    int r = tote_write_header(w.a, f);
    tote_entry_free(f);
    if (c.ok) {
      EXPECT_EQ(TOTE_OK, r) << c.format << " " << c.size;
    } else {
      EXPECT_EQ(TOTE_FAILED, r) << c.format << " " << c.size;
      // Nothing was written for the refused entry; the archive stays valid.
      std::string bytes = w.close();
      // These are the sizes of archives holding nothing but a trailer, so the refused header left
      // no bytes behind.
      EXPECT_EQ(std::string(c.format) == "odc" ? 87u : 124u, bytes.size());
    }
  }
  Writer w("odc");
  // With its NUL the name takes 262144 bytes, one more than six octal digits can express.
  std::string name(262143, 'n');
  tote_entry* f = file_entry(name.c_str(), 0);
  EXPECT_EQ(TOTE_FAILED, tote_write_header(w.a, f));
  tote_entry_free(f);
}

TEST(CpioWrite, TooManyInodesForOdc) {
  Writer w("odc");
  int r = TOTE_OK;
  int count = 0;
  for (int i = 0; i < 262144 && r == TOTE_OK; ++i) {
    // Each entry has a new inode number and so uses up one of the writer's. At 78 bytes per member
    // the output stays near 20 MB, below the sink's limit, so the failure cannot come from there.
    tote_entry* f = file_entry("f", 0, i + 1);
    r = tote_write_header(w.a, f);
    tote_entry_free(f);
    ++count;
  }
  // The count includes the call that failed, so one less is the number of files accepted: 262143,
  // or octal 777777.
  EXPECT_EQ(262143, count - 1);
  // Running out of numbers is fatal for the archive, unlike an oversized entry, which gives
  // TOTE_FAILED and lets writing go on.
  EXPECT_EQ(TOTE_FATAL, r);
  EXPECT_STREQ("Too many files for this cpio format", tote_error_string(w.a));
}

TEST(CpioWrite, RoundTripThroughTheReader) {
  for (const char* format : {"odc", "newc"}) {
    Writer w(format);
    std::string big(70000, '\0');
    // Because 7 is odd, the pattern runs through all 256 byte values, NUL included, before it
    // repeats, so lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    tote_entry* f = file_entry("data/big.bin", static_cast<int64_t>(big.size()));
    ASSERT_EQ(TOTE_OK, tote_write_header(w.a, f));
    ASSERT_EQ(static_cast<ssize_t>(big.size()), tote_write_data(w.a, big.data(), big.size()));
    tote_entry_free(f);
    std::string bytes = w.close();
    // Blocks of 333 bytes do not line up with headers or padding, and 70000 bytes take many passes
    // through the 4096-byte buffer in read_all.
    ReadResult r = read_all(bytes, 333);
    ASSERT_EQ(TOTE_EOF, r.final_status) << format;
    ASSERT_EQ(1u, r.items.size());
    EXPECT_EQ(big, r.items[0].data);
    EXPECT_EQ("data/big.bin", r.items[0].name);
  }
}

}  // namespace
