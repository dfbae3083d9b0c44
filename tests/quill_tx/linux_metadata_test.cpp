// Extended attributes, POSIX ACLs and file flags through quill on Linux:
// round trips on the scratch file system and on tmpfs, archives of GNU
// tar --xattrs --acls read by us and ours read by it, restoring as an
// ordinary user, and pax archives whose attribute names are hostile.
//
// The trees are made with setfattr/getfattr (attr), setfacl (acl),
// setcap (libcap2-bin) and chattr/lsattr (e2fsprogs); most of it needs
// root (capabilities, trusted attributes, immutable and append-only).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tx_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::sh;
using tote_test::shell_quote;

namespace {

// A scratch directory under `base`; flags that block removal are cleared
// before it goes.
class Scratch {
 public:
  explicit Scratch(const std::string &base) {
    std::string pattern = base + "/tote-metadata-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    if (path_.empty()) return;
    sh("chattr -R -i -a " + shell_quote(path_) + " 2>/dev/null; rm -rf " + shell_quote(path_));
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

std::string scratch_base() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp ? tmp : "/tmp";
}

// Why `dir`'s file system cannot hold what a test needs, or "".
std::string lacking_support(const std::string &dir) {
  const std::string probe = shell_quote(dir + "/.probe");
  RunResult r = sh("touch " + probe + " && setfattr -n user.probe -v 1 " + probe);
  sh("rm -f " + probe);
  if (r.status != 0) return "no user extended attributes on " + dir + ": " + r.err;
  return "";
}

RunResult run_sh(const std::string &script) {
  RunResult r = sh("set -e; " + script);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r;
}

// Everything about the objects below root that the tests compare, path
// by path in name order (the trees have no newlines in names): mode and
// mtime (not of links: their times are not restored), every attribute
// (ACLs included, as their system attributes) and, with `flags`,
// lsattr's flags.
std::string describe(const std::string &root, bool flags = true) {
  std::string script = "cd " + shell_quote(root) +
                       " && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r p; do "
                       "if [ -L \"$p\" ]; then stat -c '%n %A' \"$p\"; "
                       "else stat -c '%n %A %Y' \"$p\"; fi; "
                       "getfattr -h -d -m - -e hex --absolute-names \"$p\" 2>/dev/null | "
                       "grep -v '^# file' || true; ";
  if (flags)
    script += "if [ -f \"$p\" ] || [ -d \"$p\" ] && [ ! -L \"$p\" ]; then "
              "lsattr -d \"$p\" | cut -d' ' -f1 | tr -d e; fi; ";
  script += "done";
  RunResult r = sh(script);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each kind of metadata is there to compare.
  for (const char *expected : {"security.capability=0x", "system.posix_acl_default=0x",
                               "trusted.t=0x", "user.empty=0x\n", "./t/fdir/inner ",
                               "trusted.on-link=0x", "trusted.on-fifo=0x"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
  if (flags) {
    EXPECT_NE(r.out.find("----i-"), std::string::npos) << r.out;
  }
  return r.out;
}

// The tree of the tests, below root/t:
//   t/f        binary and empty user attributes, a name with '=' and '%',
//              a trusted attribute, an access ACL with a named user and
//              a named group
//   t/ping     a file capability
//   t/d        access and default ACLs; t/d/old was made before the
//              default ACL and has none
//   t/flags    nodump and append-only;  t/frozen immutable
//   t/fdir     an immutable directory with a file in it
//   t/link, t/fifo   trusted attributes on a symbolic link and a FIFO
void build_tree(const std::string &root) {
  run_sh("cd " + shell_quote(root) + R"(
mkdir -p t/d t/fdir
printf 'data\n' > t/f
setfattr -n user.bin -v 0x000a0d3d00ff t/f
setfattr -n user.empty t/f
setfattr -n 'user.a=b%c' -v 1 t/f
setfattr -n trusted.t -v tv t/f
setfacl -m u:nobody:rw,g:nogroup:r t/f
printf 'ping\n' > t/ping; chmod 755 t/ping
setcap cap_net_raw+ep t/ping
printf 'old\n' > t/d/old
setfacl -m u:nobody:rwx t/d
setfacl -d -m u:nobody:rx,g:nogroup:rwx t/d
printf 'log\n' > t/flags
printf 'ice\n' > t/frozen
printf 'inner\n' > t/fdir/inner
ln -s f t/link
setfattr -h -n trusted.on-link -v 1 t/link
mkfifo t/fifo
setfattr -n trusted.on-fifo -v 2 t/fifo
find t -depth -exec touch -h -d @1500000000 {} +
chattr +d +a t/flags
chattr +i t/frozen t/fdir
)");
}

struct FileSystem {
  const char *label;
  std::string (*base)();
};

const FileSystem file_systems[] = {
    {"scratch", scratch_base},
    {"tmpfs", [] { return std::string("/dev/shm"); }},
};

void PrintTo(const FileSystem &f, std::ostream *os) { *os << f.label; }

class Metadata : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (capabilities, immutable files)";
    TOTE_REQUIRE_PEER_OR_SKIP("setfattr", "getfattr", "setfacl", "setcap", "chattr", "lsattr");
    scratch_ = std::make_unique<Scratch>(GetParam().base());
    ASSERT_TRUE(scratch_->ok());
    const std::string why = lacking_support(scratch_->path());
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(mkdir((*scratch_ / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((*scratch_ / "out").c_str(), 0755), 0);
    build_tree(*scratch_ / "src");
  }
  const Scratch &dir() const { return *scratch_; }
  std::unique_ptr<Scratch> scratch_;
};

TEST_P(Metadata, RoundTripKeepsAttributesAclsAndFlags) {
  const std::string archive = dir() / "a.tar";
  RunResult c = tx::quill({"-cf", archive, "-C", dir() / "src", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  RunResult x = tx::quill({"-xpf", archive, "-C", dir() / "out"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  const std::string want = describe(dir() / "src");
  EXPECT_EQ(describe(dir() / "out"), want);
  // The default ACL of t/d was set after its contents: t/d/old has none.
  EXPECT_EQ(sh("getfattr -m - -d " + shell_quote(dir() / "out/t/d/old")).out, "");
}

TEST_P(Metadata, GnuTarArchivesAreReadAndOursAreReadByIt) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar");
  const std::string gnu_flags = "--xattrs --xattrs-include='*' --acls";
  // GNU tar keeps no file flags: those are not compared.
  const std::string want = describe(dir() / "src", false);

  // Without --acls GNU tar keeps the ACLs only as their system
  // attributes: restored the same.
  for (const std::string &flags : {gnu_flags, std::string("--xattrs --xattrs-include='*'")}) {
    SCOPED_TRACE(flags);
    run_sh("rm -rf " + shell_quote(dir() / "out") + " && mkdir " + shell_quote(dir() / "out") +
           " && tar " + flags + " -cf " + shell_quote(dir() / "gnu.tar") + " -C " +
           shell_quote(dir() / "src") + " t");
    RunResult x = tx::quill({"-xpf", dir() / "gnu.tar", "-C", dir() / "out"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(describe(dir() / "out", false), want);
  }

  RunResult c = tx::quill({"-cf", dir() / "ours.tar", "-C", dir() / "src", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  run_sh("mkdir " + shell_quote(dir() / "byit") + " && tar " + gnu_flags + " -xpf " +
         shell_quote(dir() / "ours.tar") + " -C " + shell_quote(dir() / "byit") +
         " 2>/dev/null");
  EXPECT_EQ(describe(dir() / "byit", false), want);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Metadata, ::testing::ValuesIn(file_systems),
                         [](const auto &info) { return std::string(info.param.label); });

// Pax header records of every member whose key contains `only`: "name
// key=value" lines (values as python's repr).
std::string pax_records(const tote_test::TempDir &dir, const std::string &archive,
                        const std::string &only = "") {
  tx::python(dir, R"(
import sys, tarfile
with open(sys.argv[2], 'w') as out:
    for m in tarfile.open(sys.argv[1], encoding='utf-8', errors='surrogateescape'):
        for k, v in m.pax_headers.items():
            if sys.argv[3] in k:
                out.write('%s %s=%r\n' % (m.name, k, v))
)",
             {archive, dir / "records.txt", only});
  return tote_test::read_file(dir / "records.txt");
}

// Writes dir/name with one file member "f" per entry of `headers` (a
// python dict literal of pax records).
std::string crafted_pax(const tote_test::TempDir &dir, const std::string &name,
                        const std::vector<std::string> &headers) {
  std::string members = "[";
  for (const std::string &h : headers) members += h + ",";
  members += "]";
  tx::python(dir, R"(
import sys, tarfile, io, ast
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    for i, headers in enumerate(ast.literal_eval(sys.argv[2])):
        info = tarfile.TarInfo('f%d' % i)
        info.size = 2
        info.mtime = 1500000000
        info.pax_headers = headers
        t.addfile(info, io.BytesIO(b'x\n'))
)",
             {dir / name, members});
  return dir / name;
}

bool have_user_xattrs(const std::string &dir) { return lacking_support(dir).empty(); }

TEST(MetadataOptions, NoFormsLeaveThemOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (chattr)";
  TOTE_REQUIRE_PEER_OR_SKIP("setfattr", "setfacl", "chattr", "python3");
  tote_test::TempDir dir;
  if (!have_user_xattrs(dir.path())) GTEST_SKIP() << lacking_support(dir.path());
  run_sh("cd " + shell_quote(dir.path()) +
         " && printf x > f && setfattr -n user.k -v v f && setfacl -m u:nobody:r f && "
         "chattr +d f");
  struct Case {
    const char *option;
    const char *missing;  // a key no longer written
    const char *kept;     // one still written
  } const cases[] = {
      {"--no-xattrs", "xattr.user.k", "SCHILY.acl.access"},
      {"--no-acls", "SCHILY.acl.access", "SCHILY.xattr.user.k"},
      {"--no-fflags", "SCHILY.fflags", "SCHILY.xattr.user.k"},
      {"--xattrs", "(nothing)", "SCHILY.fflags='nodump'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    const std::string archive = dir / "a.tar";
    RunResult r = tx::quill({"-cf", archive, c.option, "f"}, tote_test::in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string records = pax_records(dir, archive);
    EXPECT_EQ(records.find(c.missing), std::string::npos) << records;
    EXPECT_NE(records.find(c.kept), std::string::npos) << records;
  }
  // On extraction --no-xattrs restores none of them, even with -p.
  const std::string archive = dir / "a.tar";
  ASSERT_EQ(tx::quill({"-cf", archive, "f"}, tote_test::in_dir(dir.path())).status, 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  RunResult x = tx::quill({"-xpf", archive, "--no-xattrs", "-C", dir / "out"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(sh("getfattr -d " + shell_quote(dir / "out/f")).out, "");
  EXPECT_NE(sh("getfacl -c " + shell_quote(dir / "out/f")).out.find("user:nobody:r--"),
            std::string::npos);
  sh("chattr -d " + shell_quote(dir / "f") + " " + shell_quote(dir / "out/f"));
}

// wren -p copies ACLs and file flags as it copies modes; extended
// attributes when asked with --xattrs.
TEST(MetadataWren, PassModeCopiesAclsAndAttributesWhenAsked) {
  TOTE_REQUIRE_PEER_OR_SKIP("setfattr", "getfattr", "setfacl");
  tote_test::TempDir dir;
  if (!have_user_xattrs(dir.path())) GTEST_SKIP() << lacking_support(dir.path());
  run_sh("cd " + shell_quote(dir.path()) +
         " && mkdir src plain with && printf x > src/f && setfattr -n user.k -v v src/f && "
         "setfacl -m u:bin:rw src/f");
  for (const auto &[target, extra] :
       {std::pair<std::string, std::string>{"plain", ""}, {"with", "--xattrs"}}) {
    SCOPED_TRACE(target);
    std::vector<std::string> args{"-p"};
    if (!extra.empty()) args.push_back(extra);
    args.push_back(dir / target);
    RunResult r = tote_test::run_wren(args, tote_test::with_input("f\n", dir / "src"));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string copy = shell_quote(dir / target + "/f");
    EXPECT_NE(sh("getfacl -cn " + copy).out.find("user:2:rw-"), std::string::npos);
    EXPECT_EQ(sh("getfattr --only-values -n user.k " + copy).out, extra.empty() ? "" : "v");
  }
}

// An attribute in both our record and the SCHILY.xattr one, in either
// order, is stored once with our value; one only in the SCHILY record is
// kept as it is.
TEST(MetadataPax, AttributeInBothRecordsIsStoredOnce) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3");
  tote_test::TempDir dir;
  const std::string archive = crafted_pax(
      dir, "in.tar",
      {"{'LIBTOTE.xattr.user.a': 'b3Vycw==', 'SCHILY.xattr.user.a': 'theirs', "
       "'SCHILY.xattr.user.b%3Dc': 'plain'}",
       "{'SCHILY.xattr.user.a': 'theirs', 'LIBTOTE.xattr.user.a': 'b3Vycw=='}"});
  const std::string copy = dir / "copy.tar";
  RunResult r = tx::quill({"-cf", copy, "@" + archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pax_records(dir, copy, "xattr"),
            "f0 LIBTOTE.xattr.user.a='b3Vycw'\n"
            "f0 SCHILY.xattr.user.a='ours'\n"
            "f0 LIBTOTE.xattr.user.b%3Dc='cGxhaW4'\n"
            "f0 SCHILY.xattr.user.b%3Dc='plain'\n"
            "f1 LIBTOTE.xattr.user.a='b3Vycw'\n"
            "f1 SCHILY.xattr.user.a='ours'\n");
}

// Names that no file system takes, or that only the file system may set:
// each refused with a warning naming it; the file and its one sound
// attribute are restored.
TEST(MetadataPax, HostileAttributeNamesAreRefused) {
  TOTE_REQUIRE_PEER_OR_SKIP("python3", "getfattr");
  tote_test::TempDir dir;
  if (!have_user_xattrs(dir.path())) GTEST_SKIP() << lacking_support(dir.path());
  const std::string long_name = "user." + std::string(295, 'n');
  const std::string archive = crafted_pax(
      dir, "hostile.tar",
      {"{'SCHILY.xattr.../x': 'up', 'SCHILY.xattr.': 'empty', 'SCHILY.xattr." + long_name +
       "': 'long', 'SCHILY.xattr.system.evil': 'sys', 'SCHILY.xattr.user.': 'bare', "
       "'LIBTOTE.xattr.user%0Aline': 'bmw=', 'SCHILY.xattr.user.ok': 'fine'}"});
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  RunResult x = tx::quill({"-xpf", archive, "-C", dir / "out"});
  // The empty name is a damaged header; the refusals alone would not fail.
  EXPECT_EQ(x.status, 1) << x.err;
  EXPECT_NE(x.err.find("Ignoring extended attribute with an empty name"), std::string::npos)
      << x.err;
  for (const std::string &shown :
       {std::string("'../x'"), "'" + long_name + "'", std::string("'system.evil'"),
        std::string("'user.'")})
    EXPECT_NE(x.err.find("Refusing to restore extended attribute " + shown), std::string::npos)
        << shown << "\n" << x.err;
  EXPECT_NE(x.err.find("(and 1 more)"), std::string::npos) << x.err;  // user\nline
  EXPECT_EQ(tote_test::read_file(dir / "out/f0"), "x\n");
  EXPECT_EQ(sh("getfattr -m - -d --absolute-names " + shell_quote(dir / "out/f0")).out,
            "# file: " + dir / "out/f0" + "\nuser.ok=\"fine\"\n\n");
  // Listing shows the member without trouble from the names.
  EXPECT_EQ(tx::quill({"-tf", archive}).out, "f0\n");
}

// As an ordinary user -p restores user attributes and ACLs; security and
// trusted attributes are refused with a warning naming the file and the
// attribute, and the run ends with GNU tar's status for the same refusal.
TEST(MetadataUnprivileged, SecurityAttributesRefusedWithAWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the archive and switch users";
  TOTE_REQUIRE_PEER_OR_SKIP("setpriv", "setfattr", "setcap", "setfacl", "tar");
  tote_test::TempDir dir;
  if (!have_user_xattrs(dir.path())) GTEST_SKIP() << lacking_support(dir.path());
  run_sh("cd " + shell_quote(dir.path()) +
         " && mkdir src out gnu && chmod 0777 out gnu && printf x > src/f && "
         "setfattr -n user.k -v v src/f && setfattr -n trusted.t -v t src/f && "
         "setfacl -m u:nobody:r src/f && setcap cap_net_raw+ep src/f && chmod 0755 . && "
         "chmod 0644 src/f");
  const std::string archive = dir / "a.tar";
  ASSERT_EQ(tx::quill({"-cf", archive, "-C", dir / "src", "f"}).status, 0);
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  RunOptions options;
  options.env["LC_ALL"] = "C";
  const std::string as_nobody = "exec setpriv --reuid=65534 --regid=65534 --clear-groups ";
  RunResult ours = sh(as_nobody + shell_quote(tote_test::quill_path()) + " -xpf " +
                          shell_quote(archive) + " -C " + shell_quote(dir / "out"),
                      options);
  for (const char *name : {"security.capability", "trusted.t"})
    EXPECT_NE(ours.err.find(std::string("Not restoring extended attribute ") + name +
                            ": only the superuser may set it"),
              std::string::npos)
        << ours.err;
  EXPECT_EQ(ours.err.rfind("quill: f: ", 0), 0u) << ours.err;
  RunResult theirs = sh(as_nobody + "tar --xattrs --xattrs-include='*' -xpf " +
                            shell_quote(archive) + " -C " + shell_quote(dir / "gnu"),
                        options);
  EXPECT_EQ(ours.status, theirs.status) << theirs.err;
  EXPECT_EQ(ours.status, 0);
  const std::string dump = "getfattr -m - -d --absolute-names -e hex ";
  EXPECT_EQ(sh(dump + shell_quote(dir / "out/f")).out,
            sh(dump + shell_quote(dir / "src/f") +
               " | grep -v -e '^security' -e '^trusted' | sed 's|/src/f$|/out/f|'")
                .out);
}

}  // namespace
