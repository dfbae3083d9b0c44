// quill's path rewriting: -s rules and their flags, --strip-components,
// the removal of leading "/" and drive letters, and -C directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "quill.h"
#include "test_support.h"
#include "tofe.h"

namespace {

// Exercises path rewriting from single steps up to whole entries: apply_substitution and
// strip_components alone, then edit_names and edit_pathname, which combine them with the removal
// of leading parts, and last the pending directory and the change of root. Each test gets a fresh
// option record, to which rules are added in order and from which they are released at the end.
// That record also carries state between calls, such as the warning already given and the
// directory still to be entered, and several tests depend on this. Fatal errors are checked in
// child processes, since they end the program.
class PathTest : public testing::Test {
 protected:
  void SetUp() override { tofe_set_progname("quill", "quill"); }
  void TearDown() override { cleanup_substitution(&q); }
  void rules(const std::vector<std::string> &texts) {
    for (const auto &text : texts)
      add_substitution(&q, text.c_str());
  }
  quill q;
};

// ---- -s rules -------------------------------------------------------------------

struct SubstCase {
  std::vector<std::string> rules;
  std::string name;
  int status;            // apply_substitution's result
  std::string result;    // the rewritten name when status is 1
};

class Substitution : public PathTest, public testing::WithParamInterface<SubstCase> {};

TEST_P(Substitution, RewritesTheName) {
  const SubstCase &c = GetParam();
  rules(c.rules);
  // The old text must be gone even when nothing matched or the rule failed, so the result starts
  // out non-empty.
  std::string result = "stale";
  EXPECT_EQ(apply_substitution(&q, c.name.c_str(), result, 0), c.status);
  EXPECT_EQ(result, c.status == 1 ? c.result : "");
}

// With g the text after the match goes to the next rule, not back to the same one. For "xaya",
// "/a/b/g" yields "xb" and leaves "ya"; "/y/z/" makes that "z" and the final "a" is copied, giving
// "xbza". In a replacement, ~ stands for the matched text and \~ for a plain tilde. A backslash
// does not protect the delimiter, so "/a/x\/" has the replacement "x\".
const SubstCase subst_cases[] = {
    {{"/a/b/"}, "xaya", 1, "xbya"},                    // first match only
    {{"/a/b/"}, "xyz", 0, ""},
    {{"/a/b/g", "/y/z/"}, "xaya", 1, "xbza"},          // g: next rule on the rest
    {{"/a/b/", "/y/z/"}, "xaya", 1, "xbya"},           // without g it stops
    {{"/q/b/", "/y/z/"}, "xaya", 1, "xaza"},           // a rule that misses passes on
    {{"/a/b/g", "/a/c/g"}, "aa", 1, "bc"},
    {{"/a/b/g", "/x/c/"}, "aa", 1, "ba"},              // the rest "a" has no x
    {{",^\\(.*\\)/\\(.*\\)$,\\2/\\1,"}, "dir/file", 1, "file/dir"},
    {{",x,[~],"}, "axb", 1, "a[x]b"},
    {{"/\\(a\\)/\\2/"}, "a", -1, ""},                   // group the pattern lacks
    {{"/a/b/g", "/\\(y\\)/\\3/"}, "xaya", -1, ""},
    {{"/.*//"}, "abc", 1, ""},
    {{"/a/\\~/"}, "a", 1, "~"},
    {{"/a/\\\\/"}, "a", 1, "\\"},
    {{"/a/\\n/"}, "a", 1, "\\n"},
    {{"/a/x\\/"}, "a", 1, "x\\"},                       // trailing backslash
    {{"/\\(a\\)*b/[\\1]/"}, "b", 1, "[]"},             // group that took no part
    {{"/\\(a\\)\\|b/<\\1>/"}, "xb", 1, "x<>"},
    {{"|/usr/|/opt/|"}, "/usr/lib", 1, "/opt/lib"},    // any delimiter
    {{"/^/pre-/"}, "name", 1, "pre-name"},             // empty match at the start
};

INSTANTIATE_TEST_SUITE_P(Table, Substitution, testing::ValuesIn(subst_cases));

TEST_F(PathTest, NoRulesMeansNoRewrite) {
  std::string result;
  EXPECT_EQ(apply_substitution(&q, "name", result, 0), 0);
  EXPECT_EQ(result, "");
}

// The last argument limits the call to rules with the S flag. With 1, "/a/b/" is passed over and
// "ax" becomes "ay"; with 0, it matches first and, lacking g, ends the work at "bx".
TEST_F(PathTest, TargetsOnlyUsesRulesFlaggedS) {
  rules({"/a/b/", "/x/y/S"});
  std::string result;
  EXPECT_EQ(apply_substitution(&q, "ax", result, 1), 1);
  EXPECT_EQ(result, "ay");
  EXPECT_EQ(apply_substitution(&q, "a", result, 1), 0);
  EXPECT_EQ(apply_substitution(&q, "ax", result, 0), 1);
  EXPECT_EQ(result, "bx");
}

TEST_F(PathTest, FlagPPrintsTheRewrite) {
  rules({"/a/b/p", "/q/r/P"});
  std::string result;
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_substitution(&q, "xaya", result, 0), 1);
  // Names come from users and may hold printf directives, so they must be printed as text and
  // never used as a format.
  EXPECT_EQ(apply_substitution(&q, "%s%na", result, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "xaya >> xbya\n%s%na >> %s%nb\n");
}

TEST_F(PathTest, FlagsInEitherCase) {
  rules({"/a/b/GPS"});
  const substitution_rule &rule = *q.substitution->rules.front();
  EXPECT_TRUE(rule.continue_after_match);
  EXPECT_TRUE(rule.print_match);
  EXPECT_TRUE(rule.rewrite_link_targets);
}

using PathDeathTest = PathTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(PathDeathTest, MalformedRulesAreFatal) {
  struct Case {
    const char *rule;
    const char *message;
  } cases[] = {
      {"", "quill: Empty replacement string\n"},
      {"/a", "quill: Invalid replacement string\n"},
      {"/a/b", "quill: Invalid replacement string\n"},
      {"/a/b/q", "quill: Invalid replacement flag q\n"},
      {"/\\(/x/", "quill: Invalid regular expression: "},
      {"/a\\{1/x/", "quill: Invalid regular expression: "},
  };
  for (const Case &c : cases) {
    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program. Only part of the message is matched because the reason after "Invalid regular
    // expression: " is left open.
    EXPECT_EXIT(add_substitution(&q, c.rule), testing::ExitedWithCode(1),
                testing::HasSubstr(c.message))
        << c.rule;
  }
}

// ---- --strip-components ---------------------------------------------------------

TEST(StripComponents, CountsEverySeparator) {
  // Each slash uses up one count, even a leading or doubled one: "/a/b" less 1 is "a/b", and
  // "a//b/c" less 2 is "b/c". Slashes still in front once the count is used up are dropped as
  // well, so "a///b" less 1 is "b". If no text is left, as with "a/" less 1, the result is null,
  // not "".
  struct Case {
    const char *path;
    int count;
    const char *expected;   // null: nothing left
  } cases[] = {
      {"a/b/c", 1, "b/c"}, {"a", 1, nullptr},      {"/a/b", 1, "a/b"},
      {"a//b/c", 2, "b/c"}, {"a/", 1, nullptr},    {"a/b/", 2, nullptr},
      {"a/b", 0, "a/b"},    {"a///b", 1, "b"},     {"", 1, nullptr},
      {"a/b/c", 5, nullptr},
  };
  for (const Case &c : cases) {
    const char *got = strip_components(c.path, c.count);
    if (c.expected == nullptr)
      EXPECT_EQ(got, nullptr) << c.path << " " << c.count;
    else
      EXPECT_STREQ(got, c.expected) << c.path << " " << c.count;
  }
}

// ---- edit_names -------------------------------------------------------------------

struct EditCase {
  std::string name;
  bool absolute_paths;
  std::string expected;
  std::string warning;   // after "quill: ", or ""
};

class LeadingParts : public PathTest, public testing::WithParamInterface<EditCase> {};

TEST_P(LeadingParts, AreRemovedUnlessAbsolutePathsAreAllowed) {
  const EditCase &c = GetParam();
  q.absolute_paths = c.absolute_paths;
  quill_entry_names names{c.name, std::nullopt, std::nullopt};
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_names(&q, names), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names.pathname, c.expected);
  // The whole output is compared, so a row without a warning also demands silence.
  EXPECT_EQ(err, c.warning.empty() ? "" : "quill: " + c.warning + "\n");
  EXPECT_EQ(q.warned_leading_slash, !c.warning.empty());
}

const std::string slash_warning = "Removing leading '/' from member names";
const std::string drive_warning = "Removing leading drive letter from member names";

// Removal repeats until no leading part is left: "C:/D:/x" loses both drives. A drive must be a
// letter, so "1:x" stays. "/" becomes "." because nothing else would remain. Even with absolute
// paths allowed, "//x" loses one slash, without a warning.
const EditCase edit_cases[] = {
    {"/etc/passwd", false, "etc/passwd", slash_warning},
    {"//x", false, "x", slash_warning},
    {"\\x", false, "x", "Removing leading '\\' from member names"},
    {"/", false, ".", slash_warning},
    {"/../../x", false, "x", drive_warning},
    {"C:\\dir\\f", false, "dir\\f", drive_warning},
    {"c:x", false, "x", drive_warning},
    {"C:/D:/x", false, "x", drive_warning},
    {"\\\\?\\UNC\\server\\share\\f", false, "server\\share\\f", drive_warning},
    {"//?/unc/server/f", false, "server/f", drive_warning},
    {"\\\\.\\C:\\x", false, "x", drive_warning},
    {"\\\\?\\f", false, "f", drive_warning},
    {"../x", false, "../x", ""},
    {"a/../b", false, "a/../b", ""},
    {"1:x", false, "1:x", ""},
    {"/..", false, "..", slash_warning},
    {"dir/file", false, "dir/file", ""},
    {"//x", true, "/x", ""},
    {"/etc/passwd", true, "/etc/passwd", ""},
    {"C:\\x", true, "C:\\x", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, LeadingParts, testing::ValuesIn(edit_cases));

// Both warnings share one flag in the record, so the drive letter of the second name is removed
// without a word.
TEST_F(PathTest, LeadingSlashWarningIsGivenOncePerRun) {
  testing::internal::CaptureStderr();
  quill_entry_names a{"/a", std::nullopt, std::nullopt};
  quill_entry_names b{"C:/b", std::nullopt, std::nullopt};
  EXPECT_EQ(edit_names(&q, a), 0);
  EXPECT_EQ(edit_names(&q, b), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quill: Removing leading '/' from member names\n");
  EXPECT_EQ(a.pathname, "a");
  EXPECT_EQ(b.pathname, "b");
}

TEST_F(PathTest, StripComponentsSkipsWhatLosesEverything) {
  q.strip_components = 1;
  quill_entry_names deep{"a/b/c", std::string("a/t"), std::string("/s/t")};
  EXPECT_EQ(edit_names(&q, deep), 0);
  EXPECT_EQ(deep.pathname, "b/c");
  EXPECT_EQ(deep.hardlink, "t");
  EXPECT_EQ(deep.symlink, "/s/t");   // symbolic-link targets are never stripped

  quill_entry_names shallow{"a", std::nullopt, std::nullopt};
  EXPECT_NE(edit_names(&q, shallow), 0);

  // The pathname would survive as "b", but the hard link target "t" has nothing left, and that
  // alone is enough to skip the entry.
  quill_entry_names short_link{"a/b", std::string("t"), std::nullopt};
  EXPECT_NE(edit_names(&q, short_link), 0);

  // Stripping comes before the removal of leading parts: the leading slash uses up the one count
  // and "a/b" is left. In the other order the result would be "b".
  quill_entry_names absolute{"/a/b", std::nullopt, std::nullopt};
  EXPECT_EQ(edit_names(&q, absolute), 0);
  EXPECT_EQ(absolute.pathname, "a/b");
}

TEST_F(PathTest, RulesRunBeforeStrippingAndOnTargetsOnlyWithS) {
  rules({"/old/new/", "/tgt/moved/s"});
  q.strip_components = 1;
  // All three names contain "tgt", but the pathname never reaches the second rule. The hard link
  // passes over the first rule although "old" matches, becoming "top/old/moved" before stripping.
  // The symbolic link ends as "moved", which has no slash and would be lost if it were stripped.
  quill_entry_names names{"top/old/tgt", std::string("top/old/tgt"),
                          std::string("tgt")};
  EXPECT_EQ(edit_names(&q, names), 0);
  EXPECT_EQ(names.pathname, "new/tgt");          // rule 1 only (no g)
  EXPECT_EQ(names.hardlink, "old/moved");        // only the s rule, then stripped
  EXPECT_EQ(names.symlink, "moved");
}

TEST_F(PathTest, RewriteFailuresSkipTheEntry) {
  // The pattern has one group but the replacement asks for a second, so the rule fails whenever it
  // matches. The s flag adds link targets and does not exempt pathnames, so both entries below
  // reach it.
  rules({"/\\(a\\)/\\2/s"});
  quill_entry_names bad{"a", std::nullopt, std::nullopt};
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_names(&q, bad), 1);
  // The pathname "x" does not match and passes; the failure comes from the hard link target. The
  // message is repeated, unlike the leading-slash warning.
  quill_entry_names bad_target{"x", std::string("a"), std::nullopt};
  EXPECT_EQ(edit_names(&q, bad_target), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quill: Invalid substitution, skipping entry\n"
            "quill: Invalid substitution, skipping entry\n");
}

TEST_F(PathTest, EmptyRewriteSkipsSilently) {
  rules({"/.*//"});
  quill_entry_names names{"anything", std::nullopt, std::nullopt};
  testing::internal::CaptureStderr();
  // An empty rewrite gives -1 and no message, while a failed one gives 1 and a message; callers
  // can tell the two apart.
  EXPECT_EQ(edit_names(&q, names), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PathTest, HardLinkTargetsLoseLeadingPartsLikeNames) {
  // A hard link target names another member, so it has to be edited as that member's own name is,
  // or the link would no longer find it. A symbolic link target is just stored text and keeps its
  // slash.
  quill_entry_names names{"/x/link", std::string("/etc/shadow"), std::string("/etc/motd")};
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_names(&q, names), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(names.pathname, "x/link");
  EXPECT_EQ(names.hardlink, "etc/shadow");
  EXPECT_EQ(names.symlink, "/etc/motd");

  q.absolute_paths = true;
  quill_entry_names kept{"/x/link", std::string("/etc/shadow"), std::nullopt};
  EXPECT_EQ(edit_names(&q, kept), 0);
  EXPECT_EQ(kept.hardlink, "/etc/shadow");
}

TEST_F(PathTest, EditPathnameRewritesTheEntry) {
  rules({"/a/b/s"});
  tote_entry *entry = tote_entry_new();
  ASSERT_NE(entry, nullptr);
  // The rule gives "/b/f" and the slash is then removed, which causes the warning captured below.
  tote_entry_copy_pathname(entry, "/a/f");
  tote_entry_copy_symlink(entry, "a");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&q, entry), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(tote_entry_pathname(entry), "b/f");
  EXPECT_STREQ(tote_entry_symlink(entry), "b");
  EXPECT_EQ(tote_entry_hardlink(entry), nullptr);
  tote_entry_free(entry);
}

// ---- -C directories ---------------------------------------------------------------

TEST_F(PathTest, SetChdirJoinsRelativeDirectories) {
  // An absolute directory replaces what was pending; a relative one is appended, with a slash
  // added only if the pending text does not already end in one. Hence "a//" and "b" give "a//b",
  // not "a///b".
  struct Case {
    std::vector<const char *> dirs;
    const char *pending;
  } cases[] = {
      {{"a", "b", "/c"}, "/c"},
      {{"a", "b"}, "a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a//", "b"}, "a//b"},
      {{"a", "/b", "c"}, "/b/c"},
      {{"/"}, "/"},
      {{"/", "x"}, "/x"},
      {{"", "x"}, "x"},   // an empty directory adds nothing
  };
  for (const Case &c : cases) {
    quill fresh;
    for (const char *dir : c.dirs)
      set_chdir(&fresh, dir);
    // Reading an empty optional is undefined, so this check has to stop the test.
    ASSERT_TRUE(fresh.pending_dir.has_value());
    EXPECT_EQ(*fresh.pending_dir, c.pending) << c.dirs[0];
  }
}

TEST_F(PathTest, DoChdirChangesDirectoryOnceAndAccumulates) {
  tote_test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  auto start = std::filesystem::current_path();
  set_chdir(&q, dir.path().c_str());
  set_chdir(&q, "a");
  do_chdir(&q);
  EXPECT_FALSE(q.pending_dir.has_value());
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir / "a"));
  do_chdir(&q);   // nothing pending: stays
  set_chdir(&q, "b");
  do_chdir(&q);   // relative to the directory entered before
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir / "a/b"));
  std::filesystem::current_path(start);
}

TEST_F(PathDeathTest, DoChdirFailureIsFatal) {
  // The "%s" must appear unchanged in the message, which shows that the directory is not used as a
  // format.
  set_chdir(&q, "/nonexistent/%s");
  EXPECT_EXIT(do_chdir(&q), testing::ExitedWithCode(1),
              testing::Eq("quill: could not chdir to '/nonexistent/%s': No such file or directory\n"));
}

}  // namespace

namespace {

// --chroot: in a child process, the current directory becomes the root
// (or, without the privilege, the failure is fatal with the system error).
TEST_F(PathDeathTest, ChrootMakesTheCurrentDirectoryTheRoot) {
  tote_test::TempDir dir;
  tote_test::write_file(dir / "marker", "inside");
  // Runs only inside the child that EXPECT_EXIT creates, so the test program keeps its own
  // directory and root. Status 3 means chdir failed, 2 that the marker is not at the new root, and
  // 1 is left for do_chroot's own fatal error.
  auto child = [&] {
    if (chdir(dir.path().c_str()) != 0)
      std::_Exit(3);
    do_chroot(&q);
    std::_Exit(access("/marker", F_OK) == 0 ? 0 : 2);
  };
  // Changing the root needs privilege, so the expected outcome depends on the effective user.
  if (geteuid() == 0)
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  else
    EXPECT_EXIT(child(), testing::ExitedWithCode(1),
                testing::HasSubstr("quill: Can't chroot to \".\": "));
}

}  // namespace
