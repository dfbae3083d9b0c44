// Zip writer: record layout byte by byte, refusals, and archives checked
// by Info-ZIP unzip and Python's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "test_handles.h"
#include "test_support.h"
#include "zip_test_util.h"

using namespace zip_test;
using tote_test::TempDir;

namespace {

using Entry = tote_test::Entry;

Entry make(const std::string& path, unsigned type, int64_t size = 0, int64_t mtime = 1600000000) {
  Entry e(tote_entry_new());
  tote_entry_copy_pathname(e.get(), path.c_str());
  tote_entry_set_filetype(e.get(), type);
  tote_entry_set_perm(e.get(), type == AE_IFDIR ? 0755 : 0640);
  tote_entry_set_size(e.get(), size);
  tote_entry_set_mtime(e.get(), mtime, 0);
  tote_entry_set_uid(e.get(), 1001);
  tote_entry_set_gid(e.get(), 2002);
  return e;
}

// Writes one file with the given content and returns the archive.
std::string one_file(const std::string& content, const char* options = nullptr,
                     int64_t declared = -1) {
  std::string out;
  struct tote* a = open_zip_writer(out, options);
  Entry e = make("f.txt", AE_IFREG, declared >= 0 ? declared : content.size());
  EXPECT_EQ(tote_write_header(a, e.get()), TOTE_OK);
  if (!content.empty()) {
    EXPECT_EQ(tote_write_data(a, content.data(), content.size()),
              static_cast<ssize_t>(declared >= 0 && declared < static_cast<int64_t>(content.size())
                                       ? declared
                                       : content.size()));
  }
  EXPECT_EQ(tote_write_finish(a), TOTE_OK);
  return out;
}

int64_t local_time(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

TEST(ZipWriteLayout, EmptyArchiveIsTheEndRecordAlone) {
  std::string out;
  struct tote* a = open_zip_writer(out);
  EXPECT_EQ(tote_format(a), TOTE_FORMAT_ZIP);
  EXPECT_STREQ(tote_format_name(a), "ZIP");
  EXPECT_EQ(tote_write_finish(a), TOTE_OK);
  EXPECT_EQ(out, "PK\5\6" + std::string(18, '\0'));
}

TEST(ZipWriteLayout, StoredAndDeflatedHeaders) {
  const std::string content = "zip writer content\n";
  const uint32_t crc = crc_of(content);

  std::string stored = one_file(content, "zip:compression=store");
  EXPECT_EQ(get16(stored, 8), 0u);                    // method
  EXPECT_EQ(get32(stored, 18), content.size());       // compressed size up front
  EXPECT_EQ(get32(stored, 22), content.size());
  EXPECT_EQ(get16(stored, 26), 5u);                    // "f.txt"
  EXPECT_EQ(get16(stored, 28), 25u);
  size_t descriptor = 30 + 5 + 25 + content.size();
  EXPECT_EQ(stored.substr(descriptor, 4), "PK\7\x08");
  EXPECT_EQ(get32(stored, descriptor + 4), crc);
  EXPECT_EQ(get32(stored, descriptor + 8), content.size());
  EXPECT_EQ(get32(stored, descriptor + 12), content.size());
  // Local extra field: times and owner.
  EXPECT_EQ(get16(stored, 35), 0x5455u);
  EXPECT_EQ(get32(stored, 40), 1600000000u);
  EXPECT_EQ(get16(stored, 52), 0x7855u);
  EXPECT_EQ(get16(stored, 56), 1001u);
  EXPECT_EQ(get16(stored, 58), 2002u);
  // Central directory: Unix made-by, mode in the external attributes.
  size_t central = descriptor + 16;
  EXPECT_EQ(stored.substr(central, 4), "PK\1\2");
  EXPECT_EQ(get16(stored, central + 4), 0x0314u);
  EXPECT_EQ(get32(stored, central + 16), crc);
  EXPECT_EQ(get32(stored, central + 38) >> 16, AE_IFREG | 0640);
  EXPECT_EQ(get32(stored, central + 42), 0u);

  std::string deflated = one_file(content);
  EXPECT_EQ(get16(deflated, 8), 8u);
  EXPECT_EQ(get16(deflated, 6), 8u);  // sizes follow in the descriptor
  EXPECT_EQ(get32(deflated, 18), 0u);
  EXPECT_EQ(get32(deflated, 22), content.size());
  size_t end = deflated.size() - 22;
  EXPECT_EQ(deflated.substr(end, 4), "PK\5\6");
  uint32_t cd_offset = get32(deflated, end + 16);
  uint32_t compressed = get32(deflated, cd_offset + 20);
  EXPECT_GT(compressed, 0u);
  EXPECT_EQ(deflated.substr(30 + 5 + 25 + compressed, 4), "PK\7\x08");
  EXPECT_EQ(get32(deflated, 30 + 5 + 25 + compressed + 8), compressed);

  // Even an empty file gets a deflate stream.
  std::string empty = one_file("");
  EXPECT_GT(get32(empty, get32(empty, empty.size() - 22 + 16) + 20), 0u);
}

TEST(ZipWriteLayout, DirectoryGetsSlashAndNoSize) {
  std::string out;
  struct tote* a = open_zip_writer(out);
  Entry d = make("d", AE_IFDIR, 4096);
  ASSERT_EQ(tote_write_header(a, d.get()), TOTE_OK);
  EXPECT_EQ(tote_entry_size(d.get()), 0);
  ASSERT_EQ(tote_write_finish(a), TOTE_OK);
  EXPECT_EQ(get16(out, 26), 2u);
  EXPECT_EQ(out.substr(30, 2), "d/");
  EXPECT_EQ(get32(out, 22), 0u);
  uint32_t cd = get32(out, out.size() - 22 + 16);
  EXPECT_EQ(get16(out, cd + 28), 2u);
  EXPECT_EQ(out.substr(cd + 46, 2), "d/");
}

TEST(ZipWriteLayout, DosTimes) {
  struct Case {
    int64_t mtime;
    uint32_t expected;
  } cases[] = {
      {local_time(1980, 1, 1), 0x00210000u},
      {local_time(2020, 6, 15) + 13 * 3600 + 14 * 60 + 16,
       (40u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (14u << 5) | 8u},
      // Outside what the fields hold: clamped, not wrapped.
      {local_time(1970, 1, 2), 0x00210000u},
  };
  for (const Case& c : cases) {
    std::string out;
    struct tote* a = open_zip_writer(out);
    Entry e = make("t", AE_IFREG, 0, c.mtime);
    ASSERT_EQ(tote_write_header(a, e.get()), TOTE_OK);
    tote_write_finish(a);
    EXPECT_EQ(get32(out, 10), c.expected) << c.mtime;
  }
}

TEST(ZipWriteRefusals, UnsupportedTypes) {
  std::string out;
  struct tote* a = open_zip_writer(out);
  Entry device = make("dev", AE_IFCHR);
  EXPECT_EQ(tote_write_header(a, device.get()), TOTE_FAILED);
  EXPECT_STREQ(tote_error_string(a), "Filetype not supported");
  Entry fifo = make("fifo", AE_IFIFO);
  EXPECT_EQ(tote_write_header(a, fifo.get()), TOTE_FAILED);
  Entry no_target = make("link", AE_IFLNK);
  EXPECT_EQ(tote_write_header(a, no_target.get()), TOTE_FAILED);
  EXPECT_TRUE(out.empty());  // nothing of a refused entry is written

  Entry ok = make("ok", AE_IFREG, 2);
  ASSERT_EQ(tote_write_header(a, ok.get()), TOTE_OK);
  EXPECT_EQ(tote_write_data(a, "okay", 4), 2);  // past the declared size: dropped
  ASSERT_EQ(tote_write_finish(a), TOTE_OK);
  ReadResult r = read_all(out);
  ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "ok");
  EXPECT_EQ(r.entries[0].data, "ok");
}

TEST(ZipWriteRefusals, Options) {
  struct tote* a = tote_write_new();
  tote_write_set_format_zip(a);
  EXPECT_EQ(tote_write_set_format_options(a, "zip:compression=store"), TOTE_OK);
  EXPECT_EQ(tote_write_set_format_options(a, "zip:compression=deflate"), TOTE_OK);
  EXPECT_EQ(tote_write_set_format_options(a, "zip:compression=lzw"), TOTE_WARN);
  EXPECT_EQ(tote_write_set_format_options(a, "zip:level=3"), TOTE_WARN);
  tote_write_finish(a);
  a = tote_write_new();
  EXPECT_EQ(tote_write_set_format_by_name(a, "zip"), TOTE_OK);
  EXPECT_EQ(tote_format(a), TOTE_FORMAT_ZIP);
  tote_write_finish(a);
}

// Data shorter than declared is made up with zeros, so the archive stays
// consistent (sizes, CRC-32) for every reader.
TEST(ZipWriteRefusals, ShortDataIsPaddedWithZeros) {
  for (const char* options : {"zip:compression=store", "zip:compression=deflate"}) {
    SCOPED_TRACE(options);
    std::string out = one_file("abc", options, 10);
    ReadResult r = read_all(out);
    ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_status, 0) << r.entries[0].data_error;
    EXPECT_EQ(r.entries[0].data, std::string("abc") + std::string(7, '\0'));
  }
}

// ---- Peers read what we write -----------------------------------------------

std::string build_sample(const char* options, std::string& big) {
  big.clear();
  for (int i = 0; i < 30000; ++i) big += std::to_string(int64_t{i} * 104729 % 99991) + ",";
  std::string out;
  struct tote* a = open_zip_writer(out, options);
  Entry d = make("top", AE_IFDIR);
  EXPECT_EQ(tote_write_header(a, d.get()), TOTE_OK);
  Entry f = make("top/big.txt", AE_IFREG, big.size());
  EXPECT_EQ(tote_write_header(a, f.get()), TOTE_OK);
  for (size_t at = 0; at < big.size(); at += 7000) {
    size_t n = std::min<size_t>(7000, big.size() - at);
    EXPECT_EQ(tote_write_data(a, big.data() + at, n), static_cast<ssize_t>(n));
  }
  Entry empty = make("top/empty", AE_IFREG, 0);
  EXPECT_EQ(tote_write_header(a, empty.get()), TOTE_OK);
  Entry small = make("top/small", AE_IFREG, 6);
  EXPECT_EQ(tote_write_header(a, small.get()), TOTE_OK);
  EXPECT_EQ(tote_write_data(a, "small\n", 6), 6);
  Entry link = make("top/link", AE_IFLNK);
  tote_entry_set_perm(link.get(), 0777);
  tote_entry_copy_symlink(link.get(), "small");
  EXPECT_EQ(tote_write_header(a, link.get()), TOTE_OK);
  EXPECT_EQ(tote_write_finish(a), TOTE_OK);
  return out;
}

TEST(ZipWritePeers, UnzipAndZipfileAcceptOurArchives) {
  TOTE_REQUIRE_PEER_OR_SKIP("unzip", "python3");
  for (const char* options : {"zip:compression=deflate", "zip:compression=store",
                              "zip:zip64", "zip:compression=store,zip:zip64"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    std::string big;
    tote_test::write_file(dir / "out.zip", build_sample(options, big));
    tote_test::RunOptions in_dir;
    in_dir.cwd = dir.path();

    tote_test::RunResult t = tote_test::sh("unzip -t out.zip", in_dir);
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

    tote_test::RunResult x = tote_test::sh("mkdir u && cd u && unzip -q ../out.zip", in_dir);
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(tote_test::read_file(dir / "u/top/big.txt"), big);
    EXPECT_EQ(tote_test::read_file(dir / "u/top/small"), "small\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "u/top/small").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat((dir / "u/top/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tote_test::read_file(dir / "u/top/link"), "small\n");

    tote_test::write_file(dir / "check.py", R"PY(
import zipfile
with zipfile.ZipFile('out.zip') as z:
    assert z.testzip() is None
    for i in z.infolist():
        data = z.read(i)
        print(i.filename, oct(i.external_attr >> 16), len(data), i.date_time[0])
)PY");
    tote_test::RunResult p = tote_test::sh("python3 check.py", in_dir);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "top/ 0o40755 0 2020\n"
                     "top/big.txt 0o100640 " + std::to_string(big.size()) + " 2020\n"
                     "top/empty 0o100640 0 2020\n"
                     "top/small 0o100640 6 2020\n"
                     "top/link 0o120777 5 2020\n");

    // And our reader, both ways.
    for (Walk walk : {Walk::stream, Walk::central}) {
      ReadResult r = read_all(tote_test::read_file(dir / "out.zip"), 11, false, walk);
      ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
      ASSERT_EQ(r.entries.size(), 5u);
      EXPECT_EQ(r.entries[1].data, big);
      EXPECT_EQ(r.entries[1].uid, 1001);
      EXPECT_EQ(r.entries[1].gid, 2002);
      for (const ReadEntry& e : r.entries) EXPECT_EQ(e.data_status, 0) << e.name << e.data_error;
      if (walk == Walk::central) {
        EXPECT_EQ(r.entries[4].mode, AE_IFLNK | 0777);
        EXPECT_EQ(r.entries[4].symlink, "small");
      }
    }
  }
}

TEST(ZipWriteCli, QuillCreatesZipThatUnzipExtracts) {
  TOTE_REQUIRE_PEER_OR_SKIP("unzip");
  TempDir dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "src/inner").c_str(), 0755);
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  tote_test::write_file(dir / "src/inner/file.txt", content);
  tote_test::write_file(dir / "src/top.txt", "top\n");
  tote_test::RunOptions in_dir;
  in_dir.cwd = dir.path();
  tote_test::RunResult c =
      tote_test::run({tote_test::quill_path(), "--format", "zip", "-cf", "out.zip", "src"}, in_dir);
  ASSERT_EQ(c.status, 0) << c.err;
  tote_test::RunResult x = tote_test::sh("mkdir u && cd u && unzip -q ../out.zip", in_dir);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(tote_test::read_file(dir / "u/src/inner/file.txt"), content);
  EXPECT_EQ(tote_test::read_file(dir / "u/src/top.txt"), "top\n");
}

// Owners above 16 bits go in a 0x7875 block; times the 32-bit field
// cannot hold are left out of the 0x5455 block (the DOS time stays).
TEST(ZipWriteLayout, WideOwnersAndTimesThatDoNotFit) {
  const int64_t in_2150 = INT64_C(5680281600);
  const int64_t before_1970 = -86400 * 400;
  struct Case {
    const char* label;
    int64_t uid, gid, mtime;
    size_t local_extra;  // bytes of the local extra field
    unsigned time_flags;
  } cases[] = {
      {"ordinary", 1001, 2002, 1600000000, 25, 7},
      {"wide uid", 100000, 5, 1600000000, 17 + 15, 7},
      {"wide gid", 5, 4000000000, 1600000000, 17 + 15, 7},
      {"mtime past 2038", 1, 2, in_2150, 13 + 8, 6},
      {"mtime before 1970", 1, 2, before_1970, 13 + 8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    struct tote* a = open_zip_writer(out);
    Entry e = make("f", AE_IFREG, 1, c.mtime);
    tote_entry_set_uid(e.get(), c.uid);
    tote_entry_set_gid(e.get(), c.gid);
    tote_entry_set_atime(e.get(), 1600000001, 0);
    tote_entry_set_ctime(e.get(), 1600000002, 0);
    ASSERT_EQ(tote_write_header(a, e.get()), TOTE_OK);
    ASSERT_EQ(tote_write_data(a, "x", 1), 1);
    ASSERT_EQ(tote_write_finish(a), TOTE_OK);
    EXPECT_EQ(get16(out, 28), c.local_extra);
    EXPECT_EQ(get16(out, 31), 0x5455u);
    EXPECT_EQ(static_cast<unsigned char>(out[35]), c.time_flags);
    for (Walk walk : {Walk::stream, Walk::central}) {
      ReadResult r = read_all(out, 10240, false, walk);
      ASSERT_EQ(r.final_status, TOTE_EOF) << r.final_error;
      ASSERT_EQ(r.entries.size(), 1u);
      EXPECT_EQ(r.entries[0].uid, c.uid);
      EXPECT_EQ(r.entries[0].gid, c.gid);
      if (c.time_flags & 1) {
        EXPECT_EQ(r.entries[0].mtime, c.mtime);
      } else if (c.mtime > 0) {
        // The DOS time's last year, never a wrapped 32-bit value.
        EXPECT_GT(r.entries[0].mtime, local_time(2107, 1, 1));
      } else {
        EXPECT_EQ(r.entries[0].mtime, local_time(1980, 1, 1));
      }
    }
  }
}

// More entries than 16 bits count: the zip64 end record and locator,
// which Python's zipfile reads, and so do we.
TEST(ZipWritePeers, MoreThan65535Entries) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  constexpr int kEntries = 70000;
  std::string out;
  struct tote* a = open_zip_writer(out, "zip:compression=store");
  for (int i = 0; i < kEntries; ++i) {
    Entry e = make("f" + std::to_string(i), AE_IFREG, 0);
    ASSERT_EQ(tote_write_header(a, e.get()), TOTE_OK);
  }
  ASSERT_EQ(tote_write_finish(a), TOTE_OK);
  ASSERT_GT(out.size(), 98u);
  EXPECT_EQ(out.substr(out.size() - 98, 4), "PK\6\6");
  EXPECT_EQ(out.substr(out.size() - 42, 4), "PK\6\7");
  EXPECT_EQ(get16(out, out.size() - 12), 0xffffu);

  TempDir dir;
  tote_test::write_file(dir / "many.zip", out);
  tote_test::RunResult p = tote_test::sh(
      "python3 -c \"import zipfile; z = zipfile.ZipFile('many.zip'); "
      "print(len(z.namelist()), z.namelist()[-1], z.testzip())\"",
      tote_test::in_dir(dir.path()));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "70000 f69999 None\n");

  tote_test::ReadHandle reader(tote_read_new());
  tote_read_support_format_zip(reader.get());
  ASSERT_EQ(tote_read_open_memory(reader.get(), out.data(), out.size()), TOTE_OK);
  int count = 0;
  struct tote_entry* e = nullptr;
  int r;
  while ((r = tote_read_next_header(reader.get(), &e)) == TOTE_OK) ++count;
  EXPECT_EQ(r, TOTE_EOF) << tote_error_string(reader.get());
  EXPECT_EQ(count, kEntries);
}

}  // namespace

// Zip has no hard-link entries: the second name of a linked file must
// carry the data, or it is extracted (by us and by Info-ZIP) as empty.
TEST(ZipWriteCli, HardLinkedNamesKeepTheirData) {
  using tote_test::read_file;
  using tote_test::run_quill;
  using tote_test::sh;
  using tote_test::shell_quote;
  TempDir dir;
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " && cd " + shell_quote(dir / "src") +
               " && echo payload > one && ln one two")
                .status,
            0);
  tote_test::RunResult c =
      run_quill({"-c", "--format=zip", "-f", dir / "a.zip", "-C", dir / "src", "one", "two"});
  ASSERT_EQ(c.status, 0) << c.err;

  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "out")).status, 0);
  tote_test::RunResult x = run_quill({"-xf", dir / "a.zip", "-C", dir / "out"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir / "out/one"), "payload\n");
  EXPECT_EQ(read_file(dir / "out/two"), "payload\n");

  tote_test::RunResult peer = sh("unzip -p " + shell_quote(dir / "a.zip") + " two");
  EXPECT_EQ(peer.out, "payload\n");
}
