// Regressions found by driving quill end to end: data that went missing
// when writing zip archives and when copying zip members into other
// formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::quill_path;
using tote_test::run_quill;
using tote_test::read_file;
using tote_test::run;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;


// Zip has no hard-link entries: the second name of a linked file must
// carry the data, or it is extracted (by us and by Info-ZIP) as empty.
TEST(QaRegressZip, HardLinkedNamesKeepTheirData) {
  TempDir dir;
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " && cd " + shell_quote(dir / "src") +
               " && echo payload > one && ln one two")
                .status,
            0);
  RunResult c = run_quill({"-c", "--format=zip", "-f", dir / "a.zip", "-C", dir / "src", "one", "two"});
  ASSERT_EQ(c.status, 0) << c.err;

  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "out")).status, 0);
  RunResult x = run_quill({"-xf", dir / "a.zip", "-C", dir / "out"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir / "out/one"), "payload\n");
  EXPECT_EQ(read_file(dir / "out/two"), "payload\n");

  RunResult peer = sh("unzip -p " + shell_quote(dir / "a.zip") + " two");
  EXPECT_EQ(peer.out, "payload\n");
}

// Members whose sizes follow their data (a streamed zip) are measured
// before they are copied into a format that needs the size up front.
TEST(QaRegressZip, CopyingStreamedMembersKeepsTheirData) {
  TempDir dir;
  const std::string big(200000, 'z');
  write_file(dir / "small", "abc\n");
  write_file(dir / "big", big);
  RunResult c = run_quill({"-c", "--format=zip", "-f", dir / "a.zip", "-C", dir.path(), "small", "big"});
  ASSERT_EQ(c.status, 0) << c.err;

  for (const char *format : {"ustar", "pax", "newc", "cpio"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string("copy.") + format);
    RunResult copy = run_quill({"-c", std::string("--format=") + format, "-f", out, "@" + (dir / "a.zip")});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::string listing = run_quill({"-tvf", out}).out;
    EXPECT_NE(listing.find(" 4 "), std::string::npos) << listing;
    const std::string extracted = dir / (std::string("x.") + format);
    ASSERT_EQ(sh("mkdir " + shell_quote(extracted)).status, 0);
    RunResult x = run_quill({"-xf", out, "-C", extracted});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(extracted + "/small"), "abc\n");
    EXPECT_EQ(read_file(extracted + "/big"), big);
  }

  // GNU tar agrees on the copied data.
  RunResult peer = sh("tar -xOf " + shell_quote(dir / "copy.ustar") + " small");
  EXPECT_EQ(peer.out, "abc\n");
}

// A tar hard-link member has no data of its own; copied into cpio or zip
// it would become an empty file.  It is refused with a message and a
// failing status, while the other members are still copied.
TEST(QaRegressCopy, HardLinkMembersAreNotTurnedIntoEmptyFiles) {
  TempDir dir;
  ASSERT_EQ(sh("mkdir " + shell_quote(dir / "src") + " && cd " + shell_quote(dir / "src") +
               " && echo data > one && ln one two && tar -cf ../a.tar one two")
                .status,
            0);
  for (const char *format : {"newc", "cpio", "zip"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / (std::string("copy.") + format);
    RunResult copy = run_quill({"-c", std::string("--format=") + format, "-f", out, "@" + (dir / "a.tar")});
    EXPECT_EQ(copy.status, 1);
    EXPECT_NE(copy.err.find("two: Can't copy hard link to one"), std::string::npos) << copy.err;
    const std::string listing = run_quill({"-tf", out}).out;
    EXPECT_EQ(listing, "one\n");
  }
  // Tar formats keep the link.
  RunResult copy = run_quill({"-c", "--format=ustar", "-f", dir / "copy.tar", "@" + (dir / "a.tar")});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(run_quill({"-tf", dir / "copy.tar"}).out, "one\ntwo\n");
}
