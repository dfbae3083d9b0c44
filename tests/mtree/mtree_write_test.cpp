// Mtree writer: the exact lines it writes, quoting, checksums and digests
// checked against the system's checksum programs, "/set" defaults, the
// indented layout, options, and the writer-to-reader round trip.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtree_test_util.h"

using mtree_test::InScratchDir;
using mtree_test::Item;
using mtree_test::read_mtree_text;
using mtree_test::ReadResult;
using mtree_test::Record;
using mtree_test::write_mtree;
using tote_test::sh;
using tote_test::TempDir;
using tote_test::write_file;

namespace {

Item file_a() {
  Item it;
  it.path = "a";
  it.perm = 0644;
  it.uname = "root";
  it.gname = "wheel";
  it.mtime = 1234567890;
  it.data = "abc";
  return it;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// First word of a checksum program's output for `data`.
std::string peer_sum(const std::string& program, const std::string& data) {
  TempDir dir;
  write_file(dir / "data", data);
  tote_test::RunResult r = sh(program + " " + tote_test::shell_quote(dir / "data"));
  EXPECT_EQ(0, r.status) << program << r.err;
  return r.out.substr(0, r.out.find_first_of(" \n"));
}

TEST(MtreeWrite, DefaultKeywords) {
  EXPECT_EQ("#mtree\na gname=wheel uname=root time=1234567890.000000000 mode=644 gid=0 uid=0 type=file "
            "size=3\n",
            write_mtree({file_a()}));
}

TEST(MtreeWrite, EveryTypeAndLinkCount) {
  Item dir;
  dir.path = "d";
  dir.type = AE_IFDIR;
  dir.perm = 0755;
  dir.nlink = 3;  // never written for a directory
  Item hard = file_a();
  hard.path = "h";
  hard.nlink = 2;
  hard.uname = hard.gname = nullptr;
  Item chr;
  chr.path = "c";
  chr.type = AE_IFCHR;
  chr.rdevmajor = 4;
  chr.rdevminor = 64;
  Item blk = chr;
  blk.path = "b";
  blk.type = AE_IFBLK;
  Item lnk;
  lnk.path = "l";
  lnk.type = AE_IFLNK;
  lnk.perm = 0777;
  lnk.symlink = "to where";
  Item fifo;
  fifo.path = "p";
  fifo.type = AE_IFIFO;
  Item sock;
  sock.path = "s";
  sock.type = AE_IFSOCK;
  Item flagged = file_a();
  flagged.path = "f";
  flagged.fflags = "uchg,nodump";
  flagged.uname = flagged.gname = nullptr;
  flagged.mtime_nsec = 5;
  std::vector<std::string> lines =
      lines_of(write_mtree({dir, hard, chr, blk, lnk, fifo, sock, flagged}));
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("d time=0.000000000 mode=755 gid=0 uid=0 type=dir", lines[1]);
  EXPECT_EQ("h nlink=2 time=1234567890.000000000 mode=644 gid=0 uid=0 type=file size=3", lines[2]);
  EXPECT_EQ("c time=0.000000000 mode=644 gid=0 uid=0 type=char device=native,4,64", lines[3]);
  EXPECT_EQ("b time=0.000000000 mode=644 gid=0 uid=0 type=block device=native,4,64", lines[4]);
  EXPECT_EQ("l time=0.000000000 mode=777 gid=0 uid=0 type=link link=to\\040where", lines[5]);
  EXPECT_EQ("p time=0.000000000 mode=644 gid=0 uid=0 type=fifo", lines[6]);
  EXPECT_EQ("s time=0.000000000 mode=644 gid=0 uid=0 type=socket", lines[7]);
  EXPECT_EQ("f flags=uchg,nodump time=1234567890.000000005 mode=644 gid=0 uid=0 type=file size=3",
            lines[8]);
}

TEST(MtreeWrite, QuotesUnsafeBytes) {
  Item it;
  it.path = "a b=c#d\\e\x7f\xc3\xa9\t!\"$/:;<>?@[]^_`{|}~";
  std::vector<std::string> lines = lines_of(write_mtree({it}, "mtree:!all"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("a\\040b\\075c\\043d\\134e\\177\\303\\251\\011!\"$/:;<>?@[]^_`{|}~", lines[1]);
}

TEST(MtreeWrite, ChecksumsMatchPeerPrograms) {
  std::string data;
  for (unsigned i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7919u) >> 3));
  Item it;
  it.path = "big";
  it.data = data;
  std::string text = write_mtree({it}, "mtree:!all,cksum,md5,sha1,sha256,sha384,sha512,rmd160");
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(2u, lines.size());
  std::string expected = "big cksum=" + peer_sum("cksum", data) +
                         " md5digest=" + peer_sum("md5sum", data) +
                         " rmd160digest=" + peer_sum("openssl dgst -rmd160 -r", data) +
                         " sha1digest=" + peer_sum("sha1sum", data) +
                         " sha256digest=" + peer_sum("sha256sum", data) +
                         " sha384digest=" + peer_sum("sha384sum", data) +
                         " sha512digest=" + peer_sum("sha512sum", data);
  EXPECT_EQ(expected, lines[1]);
}

TEST(MtreeWrite, CksumOfSmallInputs) {
  for (const std::string& data :
       std::vector<std::string>{"", "abc", std::string(256, '\0'), std::string(70000, 'x')}) {
    Item it;
    it.path = "f";
    it.data = data;
    std::vector<std::string> lines = lines_of(write_mtree({it}, "mtree:!all,cksum"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("f cksum=" + peer_sum("cksum", data), lines[1]) << data.size();
  }
  Item abc;
  abc.path = "f";
  abc.data = "abc";
  EXPECT_EQ("#mtree\nf cksum=1219131554\n", write_mtree({abc}, "mtree:!all,cksum"));
}

TEST(MtreeWrite, DataBeyondTheSizeIsNotDigested) {
  Item it;
  it.path = "f";
  it.data = "abcdef";
  it.size = 3;
  EXPECT_EQ("#mtree\nf cksum=1219131554\n", write_mtree({it}, "mtree:!all,cksum"));
  // Digests only for regular files.
  Item dir;
  dir.path = "d";
  dir.type = AE_IFDIR;
  EXPECT_EQ("#mtree\nd type=dir\n", write_mtree({dir}, "mtree:!all,type,sha256"));
}

TEST(MtreeWrite, OnlySha256) {
  Item it = file_a();
  std::vector<std::string> lines = lines_of(write_mtree({it}, "mtree:!all,sha256"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("a sha256digest=" + peer_sum("sha256sum", "abc"), lines[1]);
}

TEST(MtreeWrite, DirectoriesOnly) {
  Item dir;
  dir.path = "d";
  dir.type = AE_IFDIR;
  dir.perm = 0755;
  Item f = file_a();
  f.path = "d/f";
  EXPECT_EQ("#mtree\nd time=0.000000000 mode=755 gid=0 uid=0 type=dir\n",
            write_mtree({dir, f}, "mtree:dironly,sha256"));
  EXPECT_EQ("#mtree\n/set type=dir uid=0 gid=0 mode=755\nd\n",
            write_mtree({dir, f}, "mtree:dironly,use-set,!time"));
}

TEST(MtreeWrite, UseSetSharesDefaults) {
  Item dir;
  dir.path = "dir";
  dir.type = AE_IFDIR;
  dir.perm = 0755;
  dir.uname = "root";
  dir.gname = "wheel";
  std::vector<Item> items{dir};
  for (const char* name : {"dir/a", "dir/b", "dir/c"}) {
    Item f = file_a();
    f.path = name;
    items.push_back(f);
  }
  Item odd = file_a();
  odd.path = "dir/odd";
  odd.perm = 0600;
  odd.uid = 7;
  odd.uname = "other";
  items.push_back(odd);
  Item top = file_a();
  top.path = "top";
  top.perm = 0600;
  items.push_back(top);
  EXPECT_EQ(
      "#mtree\n"
      "dir gname=wheel uname=root time=0.000000000 mode=755 gid=0 uid=0 type=dir\n"
      "/set type=file uname=root uid=0 gname=wheel gid=0 mode=644\n"
      "dir/a time=1234567890.000000000 size=3\n"
      "dir/b time=1234567890.000000000 size=3\n"
      "dir/c time=1234567890.000000000 size=3\n"
      "dir/odd uname=other time=1234567890.000000000 mode=600 uid=7 size=3\n"
      "/set mode=600\n"
      "top time=1234567890.000000000 size=3\n",
      write_mtree(items, "mtree:use-set"));
}

TEST(MtreeWrite, UseSetUnsetsMissingNames) {
  Item a = file_a();
  a.path = "x/a";
  Item b = file_a();
  b.path = "y/b";
  b.uname = nullptr;
  b.uid = 3;
  std::string text = write_mtree({a, b}, "mtree:use-set,!time");
  EXPECT_EQ(
      "#mtree\n"
      "/set type=file uname=root uid=0 gname=wheel gid=0 mode=644\n"
      "x/a size=3\n"
      "/unset uname\n"
      "/set uid=3\n"
      "y/b size=3\n",
      text);
  InScratchDir scratch;
  ReadResult r = read_mtree_text(text);
  ASSERT_EQ(2u, r.records.size());
  EXPECT_EQ("", r.records[1].uname);
  EXPECT_EQ(3, r.records[1].uid);
}

TEST(MtreeWrite, IndentLayout) {
  Item it = file_a();
  it.path = "twenty-characters-xy";
  std::string text = write_mtree({it}, "mtree:indent,sha1");
  std::vector<std::string> lines = lines_of(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("twenty-characters-xy \\", lines[1]);
  EXPECT_EQ(std::string(16, ' ') + "gname=wheel", lines[2].substr(0, 27));
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
    if (i + 1 < lines.size()) {
      EXPECT_EQ('\\', lines[i].back()) << lines[i];
    }
  }
  Item short_name = file_a();
  EXPECT_EQ("#mtree\na               gname=wheel uname=root time=1234567890.000000000 mode=644 \\\n"
            "                gid=0 uid=0 type=file size=3\n",
            write_mtree({short_name}, "mtree:indent"));
  InScratchDir scratch;
  ReadResult r = read_mtree_text(text);
  ASSERT_EQ(1u, r.records.size());
  EXPECT_EQ(TOTE_OK, r.records[0].status) << r.records[0].error;
  EXPECT_EQ("twenty-characters-xy", r.records[0].path);
  EXPECT_EQ(3, r.records[0].size);
}

TEST(MtreeWrite, Options) {
  struct tote* a = tote_write_new();
  ASSERT_EQ(TOTE_OK, tote_write_set_format_mtree(a));
  EXPECT_EQ(TOTE_FORMAT_MTREE, tote_format(a));
  EXPECT_STREQ("mtree", tote_format_name(a));
  EXPECT_EQ(TOTE_OK, tote_write_set_format_options(a, "mtree:sha256,!gname,indent,use-set"));
  EXPECT_EQ(TOTE_WARN, tote_write_set_format_options(a, "mtree:colour"));
  EXPECT_STREQ("Unsupported option ``colour''", tote_error_string(a));
  tote_write_finish(a);
  // By name and by code.
  a = tote_write_new();
  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a, "mtree"));
  EXPECT_EQ(TOTE_OK, tote_write_set_format(a, TOTE_FORMAT_MTREE));
  tote_write_finish(a);
}

TEST(MtreeWrite, EmptyArchiveWritesNothing) {
  EXPECT_EQ("", write_mtree({}));
}

TEST(MtreeWrite, OutputIsNotPadded) {
  std::vector<Item> items;
  for (int i = 0; i < 2000; ++i) {  // past the internal flush threshold
    Item it = file_a();
    it.path = "file" + std::to_string(i);
    items.push_back(it);
  }
  std::string text = write_mtree(items);
  EXPECT_EQ(2001u, lines_of(text).size());
  EXPECT_EQ('\n', text.back());
}

// Everything the writer records comes back from the reader.
TEST(MtreeRoundTrip, MetadataSurvives) {
  std::vector<Item> items;
  Item dir;
  dir.path = "./top dir";
  dir.type = AE_IFDIR;
  dir.perm = 0750;
  dir.uid = 1001;
  dir.gid = 1002;
  dir.uname = "some user";
  dir.gname = "grp";
  dir.mtime = 1700000000;
  dir.mtime_nsec = 999999999;
  items.push_back(dir);
  Item f = file_a();
  f.path = "./top dir/f=1\\#";
  f.perm = 04755;
  f.mtime = -86400;
  f.nlink = 2;
  f.fflags = "nodump";
  f.data = std::string(5000, 'q');
  items.push_back(f);
  Item l;
  l.path = "./top dir/link";
  l.type = AE_IFLNK;
  l.perm = 0777;
  l.symlink = "../a b\\c";
  items.push_back(l);
  Item c;
  c.path = "./dev";
  c.type = AE_IFCHR;
  c.rdevmajor = 250;
  c.rdevminor = 70000;
  items.push_back(c);
  Item p;
  p.path = "./fifo";
  p.type = AE_IFIFO;
  p.mtime = 1700000000;
  p.mtime_nsec = 5;  // written ".000000005"
  items.push_back(p);
  for (const char* options : {"mtree:all", "mtree:all,use-set,indent", "mtree:use-set"}) {
    std::string text = write_mtree(items, options);
    InScratchDir scratch;
    ReadResult r = read_mtree_text(text, 100);
    ASSERT_EQ(TOTE_EOF, r.final_status) << options << r.final_error;
    ASSERT_EQ(items.size(), r.records.size()) << options << "\n" << text;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& in = items[i];
      const Record& out = r.records[i];
      SCOPED_TRACE(std::string(options) + " " + in.path + "\n" + text);
      EXPECT_EQ(TOTE_OK, out.status) << out.error;
      EXPECT_EQ(in.path, out.path);
      EXPECT_EQ(in.type, out.type);
      EXPECT_EQ(in.perm, out.perm);
      EXPECT_EQ(in.uid, out.uid);
      EXPECT_EQ(in.gid, out.gid);
      EXPECT_EQ(in.uname ? in.uname : "", out.uname);
      EXPECT_EQ(in.gname ? in.gname : "", out.gname);
      EXPECT_EQ(in.mtime, out.mtime);
      EXPECT_EQ(in.mtime_nsec, out.mtime_nsec);
      EXPECT_EQ(in.fflags ? in.fflags : "", out.fflags);
      if (in.type == AE_IFREG) {
        EXPECT_EQ(static_cast<int64_t>(in.data.size()), out.size);
        EXPECT_EQ(in.nlink, out.nlink);
      }
      if (in.type == AE_IFLNK) {
        EXPECT_EQ(in.symlink, out.symlink);
      }
      if (in.type == AE_IFCHR) {
        EXPECT_EQ(in.rdevmajor, out.rdevmajor);
        EXPECT_EQ(in.rdevminor, out.rdevminor);
      }
    }
  }
}

}  // namespace
