// Extraction from a read handle (tote_read_extract) of archives written by
// the peers at test time: contents, metadata, progress callback, the
// archive itself as skip file, and hostile members.
#include <sys/stat.h>

#include <string>

#include "disk_test_util.h"

using namespace disk_test;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

using Reader = tote_test::ReadHandle;

// Formats and compressions are registered before the open so the reader can recognise whatever tar
// wrote. A failed open is only recorded by EXPECT_EQ: the handle is still returned, and the
// caller's loop over the headers runs on it.
Reader open_archive(const std::string &path) {
  Reader r(tote_read_new());
  tote_read_support_format_all(r.get());
  tote_read_support_compression_all(r.get());
  EXPECT_EQ(tote_read_open_filename(r.get(), path.c_str(), 10240), TOTE_OK)
      << tote_error_string(r.get());
  return r;
}

// The callback gets its state through the void pointer, so the pointer registered with it must
// point to an int that outlives the extraction.
void count_block(void *data) { ++*static_cast<int *>(data); }

struct Summary {
  int worst = TOTE_OK;
  std::vector<std::string> messages;  // "name: text" of entries that were not OK
  int close = TOTE_OK;
};

// Extracts into the current directory, so callers chdir first and pass an archive path relative to
// that place. A null progress pointer leaves the callback unset.
Summary extract_all(const std::string &archive, int flags, int *progress = nullptr) {
  Summary s;
  Reader r = open_archive(archive);
  if (progress != nullptr) tote_read_extract_set_progress_callback(r.get(), count_block, progress);
  tote_entry *entry = nullptr;
  int status;
  while ((status = tote_read_next_header(r.get(), &entry)) == TOTE_OK || status == TOTE_WARN) {
    std::string name = tote_entry_pathname(entry);
    int x = tote_read_extract(r.get(), entry, flags);
    if (x != TOTE_OK) s.messages.push_back(name + ": " + tote_error_string(r.get()));
    // Worse statuses are smaller numbers, so OK, WARN, OK ends as WARN. The loop goes on after a
    // refused member, which lets the tests check the members behind it.
    s.worst = std::min(s.worst, x);
  }
  // The loop also ends on a read error; only this check tells that from a normal end of the
  // archive.
  EXPECT_EQ(status, TOTE_EOF) << tote_error_string(r.get());
  // The close comes before the return because directory times are settled there, and callers
  // inspect the tree right afterwards.
  s.close = tote_read_close(r.get());
  return s;
}

class Extract : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    TOTE_REQUIRE_PEER_OR_SKIP("tar");
  }
};

TEST_F(Extract, PeerArchiveRoundTrip) {
  ASSERT_EQ(mkdir("src", 0755), 0);
  // touch comes after all the files are made, since adding a name to top would change its time
  // again.
  ASSERT_EQ(sh("cd src && mkdir -p top/sub && printf hello > top/a.txt && "
               "head -c 200000 /dev/urandom > top/big && ln -s a.txt top/l && "
               "ln top/a.txt top/hard && chmod 0750 top/sub && chmod 0640 top/a.txt && "
               "touch -d @1300000000 top/a.txt top/sub top && "
               "tar --format=gnu -cf ../a.tar top")
                .status,
            0);
  ASSERT_EQ(mkdir("out", 0755), 0);
  ASSERT_EQ(chdir("out"), 0);
  int blocks = 0;
  Summary s = extract_all("../a.tar", TOTE_EXTRACT_TIME | TOTE_EXTRACT_PERM |
                                          TOTE_EXTRACT_SECURE_SYMLINKS |
                                          TOTE_EXTRACT_SECURE_NODOTDOT,
                          &blocks);
  EXPECT_EQ(s.worst, TOTE_OK) << (s.messages.empty() ? "" : s.messages[0]);
  EXPECT_EQ(s.close, TOTE_OK);
  // a.txt and big each hold data, so two is a lower bound that does not depend on how big is
  // split.
  EXPECT_GE(blocks, 2);  // called after every block written

  EXPECT_EQ(sh("diff -r ../src/top top").status, 0);
  EXPECT_EQ(tote_test::read_file("top/a.txt"), "hello");
  EXPECT_EQ(perm_of("top/a.txt"), 0640u);
  EXPECT_EQ(perm_of("top/sub"), 0750u);
  EXPECT_EQ(lstat_of("top/sub").st_mtim.tv_sec, 1300000000);  // fixed up at close
  EXPECT_EQ(lstat_of("top").st_mtim.tv_sec, 1300000000);
  // diff compares contents only and follows top/l, so the shared inode and the link type need
  // their own checks.
  EXPECT_EQ(lstat_of("top/hard").st_ino, lstat_of("top/a.txt").st_ino);
  EXPECT_TRUE(S_ISLNK(lstat_of("top/l").st_mode));
}

TEST_F(Extract, TheArchiveBeingReadIsSkipped) {
  // The finished archive is renamed over its own member's name, so extracting that member would
  // replace the file being read.
  ASSERT_EQ(sh("printf member > self.tar && tar -cf s.tar self.tar && mv s.tar self.tar")
                .status,
            0);
  const std::string before = tote_test::read_file("self.tar");
  Summary s = extract_all("self.tar", TOTE_EXTRACT_UNLINK);
  EXPECT_EQ(s.worst, TOTE_WARN);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0], "self.tar: Refusing to overwrite archive");
  EXPECT_EQ(tote_test::read_file("self.tar"), before);
}

TEST_F(Extract, HostileMembersAreRefusedOneByOne) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  // Extraction runs one level below the temporary directory, so even a member that escaped through
  // ".." would land inside it.
  ASSERT_EQ(mkdir("root", 0755), 0);
  ASSERT_EQ(mkdir("outside", 0700), 0);
  tote_test::write_file("outside/victim", "secret");
  const char *script =
      "import io, tarfile\n"
      "t = tarfile.open('evil.tar', 'w', format=tarfile.GNU_FORMAT)\n"
      "def add(name, kind=tarfile.REGTYPE, link='', data=b''):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "add('../evil', data=b'x')\n"
      "add('l', tarfile.SYMTYPE, '../outside')\n"
      "add('l/victim', data=b'owned')\n"
      "add('h', tarfile.LNKTYPE, '../outside/victim')\n"
      "add('good', data=b'fine')\n"
      "t.close()\n";
  ASSERT_EQ(sh("python3 -c " + shell_quote(script)).status, 0);
  ASSERT_EQ(chdir("root"), 0);
  Summary s = extract_all("../evil.tar", TOTE_EXTRACT_TIME | TOTE_EXTRACT_SECURE_SYMLINKS |
                                             TOTE_EXTRACT_SECURE_NODOTDOT);
  EXPECT_EQ(s.worst, TOTE_WARN);
  // Five members give three messages: the link l itself and good are accepted. An assertion,
  // because the lines below index the vector.
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[0], "../evil: Path contains '..'");
  EXPECT_EQ(s.messages[1], "l/victim: Cannot extract through symlink l");
  // The name h has no "..", so this message comes from checking the hard link's target.
  EXPECT_EQ(s.messages[2], "h: Path contains '..'");
  EXPECT_EQ(tote_test::read_file("good"), "fine");
  EXPECT_EQ(tote_test::read_file("../outside/victim"), "secret");
  EXPECT_FALSE(exists("../evil"));
}

}  // namespace
