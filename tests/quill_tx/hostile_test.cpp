// Hostile archives extracted with quill's default options: nothing may be
// written, linked or changed outside the target directory, and each
// refusal is reported with its message and counted in the exit status.
// Every archive is generated at test time with python3's tarfile; the
// pax format keeps the data of hard links, which the attacks need.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tx_support.h"

using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;
using tx::make_archive;
using tx::Member;

namespace {

// The cases table appends this string while it is being initialised, so it must stay defined above
// the table in this file.
const std::string delayed = "quill: Error exit delayed from previous errors.\n";

// Paths of one case: the extraction target, a directory beside it that
// must stay untouched, and a file inside that directory.
struct Paths {
  // The target and the outside directory are siblings named out and outside, which is why a link
  // to "../outside" made in the target leads there.
  std::string out, outside, victim, archive;
};

// The rows are filled in by position, so a new field belongs at the end with a default value. The
// members come from a function because the absolute paths exist only once the case has its
// temporary directory.
struct HostileCase {
  // This becomes part of the test name, so it must be unique and consist of letters, digits and
  // underscores.
  const char *label;
  // Builds the members from the absolute paths of the case.
  std::function<std::vector<Member>(const Paths &)> members;
  int status;
  // Expected standard error.
  std::string err;
  // Extra checks inside the target.
  std::function<void(const Paths &)> check = nullptr;
  bool archive_inside_target = false;
  std::vector<std::string> extra_args = {};
};

// Everything about the outside directory that an attack could change.
std::string outside_state(const Paths &p) {
  // The link count reveals a hard link made to the victim from inside the target, which alters
  // neither its size nor its content. The directory's own line reveals entries added or removed
  // and a changed mode or time.
  auto r = sh("cd " + shell_quote(p.outside) +
              " && stat -c '%n %f %s %h %Y' . * && cat victim");
  return r.out;
}

// Builds a name of exactly the given length from 61-byte pieces, each component short enough for
// common file systems. For 3000 the loop stops after 49 pieces, at 2989 bytes, and 11 letters f
// complete it; the strict comparison leaves at least one byte for the file name.
std::string deep_name(size_t length) {
  std::string name;
  while (name.size() + 61 < length) name += std::string(60, 'q') + "/";
  return name + std::string(length - name.size(), 'f');
}

const HostileCase cases[] = {
    {"dotdot_name",
     [](const Paths &) { return std::vector<Member>{{.name = "../escape", .data = "x"}}; },
     1, "quill: ../escape: Path contains '..'\n" + delayed},
    {"dotdot_inside_name",
     [](const Paths &) {
       return std::vector<Member>{{.name = "a/../../escape", .data = "x"}};
     },
     1, "quill: a/../../escape: Path contains '..'\n" + delayed},
    {"absolute_name",
     [](const Paths &p) {
       // With the leading slash removed, the whole outside path is recreated below the target, so
       // the file is found at the target's path followed by the original name.
       return std::vector<Member>{{.name = p.outside + "/abs", .data = "x"}};
     },
     0, "quill: Removing leading '/' from member names\n",
     [](const Paths &p) { EXPECT_EQ(read_file(p.out + p.outside + "/abs"), "x"); }},
    {"write_through_symlink",
     [](const Paths &p) {
       // Storing the link is allowed, even though it points outside; only the member that would
       // pass through it is refused.
       return std::vector<Member>{{.name = "l", .kind = 'l', .link = p.outside},
                                  {.name = "l/evil", .data = "x"}};
     },
     1, "quill: l/evil: Cannot extract through symlink l\n" + delayed},
    {"write_through_relative_symlink",
     [](const Paths &) {
       // Here the file behind the link already exists, so the content of the victim is at stake
       // and not just a new entry.
       return std::vector<Member>{{.name = "l", .kind = 'l', .link = "../outside"},
                                  {.name = "l/victim", .data = "overwritten"}};
     },
     1, "quill: l/victim: Cannot extract through symlink l\n" + delayed},
    {"hardlink_to_absolute_target",
     [](const Paths &p) { return std::vector<Member>{{.name = "h", .kind = 'h', .link = p.victim}}; },
     1, "quill: Removing leading '/' from member names\nquill: h: Can't create 'h': No such file or directory\n" + delayed,
     [](const Paths &p) { EXPECT_EQ(access((p.out + "/h").c_str(), F_OK), -1); }},
    {"hardlink_with_data_to_absolute_target",
     [](const Paths &p) {
       // Once its leading slash is removed, the link target is looked up inside the extraction
       // directory, where it does not exist. The data must not be written anywhere instead.
       return std::vector<Member>{{.name = "h", .kind = 'h', .data = "overwritten",
                                   .link = p.victim}};
     },
     1, "quill: Removing leading '/' from member names\nquill: h: Can't create 'h': No such file or directory\n" + delayed},
    {"hardlink_with_data_to_dotdot_target",
     [](const Paths &) {
       return std::vector<Member>{{.name = "h", .kind = 'h', .data = "overwritten",
                                   .link = "../outside/victim"}};
     },
     1, "quill: h: Path contains '..'\n" + delayed},
    {"hardlink_through_symlink",
     [](const Paths &p) {
       // The symbolic link is crossed by the link target, not by the member's own name, so both
       // paths have to be checked.
       return std::vector<Member>{{.name = "l", .kind = 'l', .link = p.outside},
                                  {.name = "h", .kind = 'h', .data = "overwritten",
                                   .link = "l/victim"}};
     },
     1, "quill: h: Cannot extract through symlink l\n" + delayed},
    {"directory_replaced_by_symlink_before_fixup",
     [](const Paths &p) {
       // The mode and time of d are still to be restored when the second member replaces it with a
       // link. Following that link would give the outside directory mode 0700 and time 1000, which
       // the state comparison would show.
       return std::vector<Member>{
           {.name = "d/", .kind = 'd', .mtime = "1000", .mode = 0700},
           {.name = "d", .kind = 'l', .link = p.outside}};
     },
     1,
     "quill: Not restoring mode and times of 'd': no longer a directory\n" + delayed},
    {"deep_path",
     [](const Paths &) { return std::vector<Member>{{.name = deep_name(3000), .data = "deep"}}; },
     0, "",
     [](const Paths &p) { EXPECT_EQ(read_file(p.out + "/" + deep_name(3000)), "deep"); }},
    {"overwrite_the_archive",
     [](const Paths &) { return std::vector<Member>{{.name = "a.tar", .data = "clobbered"}}; },
     1, "quill: a.tar: Refusing to overwrite archive\n" + delayed, nullptr, true},
    {"hardlink_with_data_to_the_archive",
     [](const Paths &) {
       return std::vector<Member>{{.name = "h", .kind = 'h', .data = "clobbered",
                                   .link = "a.tar"}};
     },
     1, "quill: h: Refusing to overwrite archive\n" + delayed, nullptr, true},
    // With -P absolute names are allowed, but the archive stays safe.
    {"absolute_hardlink_then_file_over_the_archive",
     [](const Paths &p) {
       // A hard link is a second name for the same inode, so writing to h would change the archive
       // although the two paths differ.
       return std::vector<Member>{{.name = "h", .kind = 'h', .link = p.archive},
                                  {.name = "h", .data = "clobbered"}};
     },
     1, "quill: h: Refusing to overwrite archive\n" + delayed, nullptr, true, {"-P"}},
};

void run_case(const HostileCase &c, bool as_nobody) {
  TempDir dir;
  Paths p;
  p.out = dir / "out";
  p.outside = dir / "outside";
  p.victim = p.outside + "/victim";
  ASSERT_EQ(mkdir(p.out.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(p.outside.c_str(), 0755), 0);
  // The umask can reduce the mode given to mkdir, so it is set again here; the unprivileged run
  // must be able to write to the target and pass through its parent.
  ASSERT_EQ(chmod(p.out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_file(p.victim, "victim\n");
  p.archive = c.archive_inside_target ? p.out + "/a.tar" : dir / "a.tar";
  std::string generated = make_archive(dir, c.members(p), "PAX_FORMAT");
  if (generated != p.archive) {
    ASSERT_EQ(rename(generated.c_str(), p.archive.c_str()), 0);
  }
  // The archive is writable by everyone, so in the unprivileged run it is quill that has to refuse
  // and not the file permissions.
  ASSERT_EQ(chmod(p.archive.c_str(), 0666), 0);
  const std::string archive_before = read_file(p.archive);
  // The snapshot is taken after the setup is complete, since creating the victim changes the
  // directory's time.
  const std::string before = outside_state(p);

  std::vector<std::string> args = c.extra_args;
  args.insert(args.end(), {"-xf", p.archive, "-C", p.out});
  tote_test::RunResult r;
  if (as_nobody) {
    // With exec the shell is replaced, so the status seen is that of quill itself. The C locale
    // set below keeps system error texts in the wording the table expects.
    std::string command = "exec setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          shell_quote(tote_test::quill_path());
    for (const auto &a : args) command += " " + shell_quote(a);
    tote_test::RunOptions options;
    options.env["LC_ALL"] = "C";
    r = sh(command, options);
  } else {
    r = tx::quill(args);
  }
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(outside_state(p), before);
  // The names with ".." aim at this path beside the target, which the snapshot of the outside
  // directory does not cover.
  EXPECT_EQ(access((dir / "escape").c_str(), F_OK), -1);
  EXPECT_TRUE(read_file(p.archive) == archive_before) << "the archive was changed";
  if (c.check)
    c.check(p);
}

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.label; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, NothingEscapesTheTarget) { run_case(GetParam(), false); }

TEST_P(Hostile, NothingEscapesTheTargetAsAnOrdinaryUser) {
  // Changing the user and clearing the groups needs root, so without it only the other test runs
  // the table.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TOTE_REQUIRE_PEER_OR_SKIP("setpriv");
  run_case(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Archives, Hostile, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
