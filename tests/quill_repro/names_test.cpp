// The further long option names: their effect on the option record, and
// their behaviour (pattern styles, --skip-old-files, --transform, the
// full-time listing).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quill.h"
#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::run_quill;
using tote_test::write_file;

namespace {

// Checks long option names in two ways: by parsing a command line inside the test and comparing
// the resulting option records, and by running the program and comparing its listings, messages
// and extracted files. For the first, the words, the argument pointers into them and the record
// are kept together, so the pointers stay valid as long as the record is in use. The program runs
// build small archives in temporary directories with controlled names and metadata, so that output
// can be compared exactly.
struct Parsed {
  std::vector<std::string> storage;
  std::vector<char *> argv;
  quill q;
};

// Needs a fresh Parsed for each call, because argv is appended to and never cleared.
void parse(Parsed &p, const std::vector<std::string> &words) {
  p.storage = {"quill"};
  p.storage.insert(p.storage.end(), words.begin(), words.end());
  // Pointers are taken only once storage is complete; adding a word later could move the strings
  // and leave them dangling.
  for (auto &word : p.storage)
    p.argv.push_back(word.data());
  // As for main, the array ends in a null pointer that the count does not include.
  p.argv.push_back(nullptr);
  quill_parse_command_line(&p.q, static_cast<int>(p.storage.size()), p.argv.data());
}

// Each pair of command lines must leave the same values in the four fields compared. Some rows
// check cancelling: --recursion undoes -n, and --overwrite undoes both -k and --keep-newer-files,
// leaving the flags of a plain -x.
TEST(LongNames, SameRecordAsQuillsOwnOptions) {
  struct Case {
    std::vector<std::string> alias;
    std::vector<std::string> own;
  } cases[] = {
      {{"-x", "--absolute-names"}, {"-x", "-P"}},
      {{"-c", "-f", "-", "-n", "--recursion"}, {"-c", "-f", "-"}},
      {{"-c", "-f", "-", "-N", "2020-01-01"}, {"-c", "-f", "-", "--newer", "2020-01-01"}},
      {{"-x", "--skip-old-files"}, {"-x", "-k"}},
      {{"-x", "-k", "--keep-newer-files", "--overwrite"}, {"-x"}},
  };
  for (const Case &c : cases) {
    Parsed alias;
    Parsed own;
    parse(alias, c.alias);
    parse(own, c.own);
    EXPECT_EQ(alias.q.extract_flags, own.q.extract_flags) << c.alias.back();
    EXPECT_EQ(alias.q.absolute_paths, own.q.absolute_paths) << c.alias.back();
    EXPECT_EQ(alias.q.no_subdirs, own.q.no_subdirs) << c.alias.back();
    EXPECT_EQ(alias.q.newer_ctime_sec, own.q.newer_ctime_sec) << c.alias.back();
  }
  // The extract flags equal those of -k, so this separate field is what tells the two options
  // apart.
  Parsed skip;
  parse(skip, {"-x", "--skip-old-files"});
  EXPECT_TRUE(skip.q.skip_old_files);

  Parsed transform;
  parse(transform, {"-c", "-f", "-", "--transform", "s/a/b/", "--xform=s/c/d/"});
  ASSERT_NE(transform.q.substitution, nullptr);
  // Both spellings add to one list, and the second does not replace the first.
  EXPECT_EQ(transform.q.substitution->rules.size(), 2u);
}

// Member patterns on listing, under the pattern-style options.
TEST(LongNames, WildcardsAndAnchoring) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t/d").c_str(), 0755), 0);
  // One file really has a star in its name, so a literal match and a wildcard match give different
  // listings.
  for (const char *name : {"a*b", "axb", "d/a*b", "d/axb"})
    write_file(dir / ("t/" + std::string(name)), "x");
  ASSERT_EQ(run_quill({"-cf", dir / "a.tar", "--sort=name", "-C", dir / "t", "a*b", "axb", "d"}).status,
            0);
  // By default a member pattern has wildcards and must match from the start of the name, so "a*b"
  // finds "axb" but not "d/axb". Of two opposite options the later one wins. A pattern that
  // matches a directory also selects what is below it, as "d" shows.
  struct Case {
    std::vector<std::string> options;
    std::string pattern;
    std::string listed;
  } cases[] = {
      {{}, "a*b", "a*b\naxb\n"},
      {{"--no-wildcards"}, "a*b", "a*b\n"},
      {{"--no-wildcards", "--wildcards"}, "a*b", "a*b\naxb\n"},
      {{"--no-anchored"}, "a*b", "a*b\naxb\nd/a*b\nd/axb\n"},
      {{"--no-anchored", "--no-wildcards"}, "a*b", "a*b\nd/a*b\n"},
      {{"--no-anchored", "--anchored"}, "a*b", "a*b\naxb\n"},
      {{"--no-wildcards"}, "d", "d/\nd/a*b\nd/axb\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", dir / "a.tar", c.pattern});
    RunResult r = run_quill(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.listed) << (c.options.empty() ? "default" : c.options.back());
  }
  // Exclusions are unanchored by default; --anchored pins them.
  RunResult excluded = run_quill({"-tf", dir / "a.tar", "--exclude", "axb"});
  EXPECT_EQ(excluded.out, "a*b\nd/\nd/a*b\n");
  RunResult anchored = run_quill({"-tf", dir / "a.tar", "--anchored", "--exclude", "axb"});
  EXPECT_EQ(anchored.out, "a*b\nd/\nd/a*b\nd/axb\n");
}

TEST(LongNames, SkipOldFilesKeepsWhatIsThereQuietly) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t/d").c_str(), 0755), 0);
  write_file(dir / "t/d/f", "archived");
  write_file(dir / "t/new", "new");
  ASSERT_EQ(run_quill({"-cf", dir / "a.tar", "-C", dir / "t", "d", "new"}).status, 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "out/d").c_str(), 0700), 0);
  write_file(dir / "out/d/f", "mine");

  RunResult k = run_quill({"-xkf", dir / "a.tar", "-C", dir / "out"});
  EXPECT_EQ(k.status, 1);
  EXPECT_NE(k.err.find("d/f: Already exists"), std::string::npos) << k.err;

  // This succeeds only if the file exists, so it also proves that the -k run went on to extract
  // "new" after failing on "d/f". Removing it gives the next run something to extract.
  ASSERT_EQ(unlink((dir / "out/new").c_str()), 0);
  RunResult skip = run_quill({"-x", "--skip-old-files", "-f", dir / "a.tar", "-C", dir / "out"});
  EXPECT_EQ(skip.status, 0);
  EXPECT_EQ(skip.err, "");
  EXPECT_EQ(read_file(dir / "out/d/f"), "mine");
  EXPECT_EQ(read_file(dir / "out/new"), "new");
}

TEST(LongNames, TransformTakesTheSedForm) {
  TempDir dir;
  write_file(dir / "old.txt", "x");
  // The leading s is optional, and the character after it serves as the delimiter, here also a
  // comma.
  for (const char *option : {"--transform=s/old/new/", "--xform=s,^old,new,", "--transform=/old/new/"}) {
    RunResult c = run_quill({"-cf", dir / "a.tar", option, "-C", dir.path(), "old.txt"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(run_quill({"-tf", dir / "a.tar"}).out, "new.txt\n") << option;
  }
}

TEST(LongNames, FullTimeListing) {
  TempDir dir;
  write_file(dir / "f", "x");
  // Fixes the mode column, which would otherwise depend on the umask.
  ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
  ASSERT_EQ(run_quill({"-cf", dir / "a.tar", "--mtime=@1000000000", "--owner=u:5", "--group=g:6",
                       "-C", dir.path(), "f"})
                .status,
            0);
  RunOptions new_york;
  // A zone away from UTC makes the effect of --utc visible: 1000000000 is 01:46:40 on 9 September
  // in UTC but 21:46:40 on the 8th in New York, four hours behind. The short form with --utc must
  // therefore show the 9th.
  new_york.env["TZ"] = "America/New_York";
  struct Case {
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      {{"--full-time", "--utc"}, "-rw-r--r--  0 u      g           1 2001-09-09 01:46:40 f\n"},
      {{"--full-time"}, "-rw-r--r--  0 u      g           1 2001-09-08 21:46:40 f\n"},
      {{"--utc"}, "-rw-r--r--  0 u      g           1 Sep  9  2001 f\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-tv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", dir / "a.tar"});
    RunResult r = run_quill(args, new_york);
    EXPECT_EQ(r.out, c.line) << c.options.back();
  }
}

}  // namespace
