// An external program as the compression stage: its output reaches the
// client unchanged and unblocked; a program that is missing, fails, or
// stops reading makes the close fatal with a clear message, and never
// kills the calling process with SIGPIPE.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "filters_write_util.h"

using namespace filters_write;
using tote_test::TempDir;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

Configure program(const std::string& command) {
  return [command](tote* a) { return tote_write_set_compression_program(a, command.c_str()); };
}

TEST(ProgramStage, PeerCompressorOutputIsPassedThrough) {
  const auto members = sample_members();
  struct Case {
    const char* command;
    const char* peer_test;
  };
  const Case cases[] = {{"gzip", "gzip -t"}, {"bzip2 -9", "bzip2 -t"}, {"xz -1", "xz -t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Sink sink;
    WriteSettings settings;
    settings.bytes_in_last_block = -1;  // the stage does no blocking at all
    ASSERT_EQ(write_members(sink, program(c.command), members, settings), TOTE_OK);
    EXPECT_EQ(read_members(sink.bytes), members);
    TempDir dir;
    write_file(dir / "a", sink.bytes);
    EXPECT_EQ(sh(std::string(c.peer_test) + " " + shell_quote(dir / "a")).status, 0);
    for (size_t piece : sink.calls) EXPECT_LE(piece, 10240u);
  }
}

// cat hands back the uncompressed stream: it is the format writer's
// output, padded to whole blocks (the pad flag of the tar writers), and the
// pieces are what cat produced, up to one block each.
TEST(ProgramStage, IdentityProgramAndCounters) {
  const auto members = sample_members();
  Sink sink;
  WriteHandle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  ASSERT_EQ(tote_write_set_compression_program(a.get(), "cat"), TOTE_OK);
  EXPECT_EQ(tote_compression(a.get()), TOTE_COMPRESSION_PROGRAM);
  ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
  EXPECT_STREQ(tote_compression_name(a.get()), "Program: cat");
  for (const Member& m : members) {
    Entry e(tote_entry_new());
    tote_entry_copy_pathname(e.get(), m.name.c_str());
    tote_entry_set_filetype(e.get(), AE_IFREG);
    tote_entry_set_size(e.get(), static_cast<int64_t>(m.data.size()));
    ASSERT_EQ(tote_write_header(a.get(), e.get()), TOTE_OK);
    ASSERT_EQ(tote_write_data(a.get(), m.data.data(), m.data.size()),
              static_cast<ssize_t>(m.data.size()));
  }
  ASSERT_EQ(tote_write_close(a.get()), TOTE_OK);
  EXPECT_EQ(tote_position_uncompressed(a.get()), static_cast<int64_t>(sink.bytes.size()));
  EXPECT_EQ(tote_position_compressed(a.get()), static_cast<int64_t>(sink.bytes.size()));
  EXPECT_EQ(read_members(sink.bytes), members);
}

// Large output from the child while it still has input to read: the
// stage drains the child's output when its input is full, so neither side
// stalls (a 4 MB archive through a program that expands nothing).
TEST(ProgramStage, BothPipesKeepMoving) {
  const std::vector<Member> members = {{"big", noise(4 << 20)}};
  Sink sink;
  ASSERT_EQ(write_members(sink, program("cat"), members), TOTE_OK);
  EXPECT_EQ(read_members(sink.bytes), members);
}

struct Failure {
  const char* label;
  std::string command;
  bool exits_zero;  // then the broken pipe is the only sign
};

// Every way the program can fail ends in TOTE_FATAL with a message, and
// the test process survives (SIGPIPE is ignored while the child runs).
TEST(ProgramStage, FailingProgramsAreFatal) {
  TempDir dir;
  write_file(dir / "fail.sh", "#!/bin/sh\ncat >/dev/null\nexit 3\n");
  write_file(dir / "quit.sh", "#!/bin/sh\nexit 0\n");
  sh("chmod +x " + shell_quote(dir / "fail.sh") + " " + shell_quote(dir / "quit.sh"));
  const Failure cases[] = {
      {"program not found", "no-such-program-for-tote-tests", false},
      {"program exits non-zero after reading", dir / "fail.sh", false},
      {"program exits without reading", dir / "quit.sh", true},
      {"program stops reading and fails", "false", false},
  };
  const std::vector<Member> members = {{"big", noise(1 << 20)}};
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.label);
    Sink sink;
    WriteHandle a(tote_write_new());
    tote_write_set_format_ustar(a.get());
    ASSERT_EQ(tote_write_set_compression_program(a.get(), c.command.c_str()), TOTE_OK);
    ASSERT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_OK);
    Entry e(tote_entry_new());
    tote_entry_copy_pathname(e.get(), "big");
    tote_entry_set_filetype(e.get(), AE_IFREG);
    tote_entry_set_size(e.get(), static_cast<int64_t>(members[0].data.size()));
    const char* expected = c.exits_zero ? "Can't write to filter" : "Filter exited with failure.";
    // A program that dies at once may already be gone when the header goes
    // into the pipe: then the header itself reports the failure.
    const int header = tote_write_header(a.get(), e.get());
    if (header != TOTE_OK) {
      EXPECT_EQ(header, TOTE_FATAL);
      EXPECT_EQ(std::string(tote_error_string(a.get())), expected);
      continue;
    }
    ssize_t n = tote_write_data(a.get(), members[0].data.data(), members[0].data.size());
    std::string write_error = n < 0 ? tote_error_string(a.get()) : "";
    int closed = tote_write_close(a.get());
    EXPECT_EQ(closed, TOTE_FATAL);
    std::string close_error = tote_error_string(a.get());
    if (n < 0) {
      EXPECT_EQ(write_error, expected);
    }
    EXPECT_EQ(close_error, expected);
  }
}

// A program that fails with a small archive (the whole stream fits in the
// pipe) is only noticed when it is reaped at close.
TEST(ProgramStage, ExitStatusIsCheckedAtClose) {
  for (const char* command : {"false", "no-such-program-for-tote-tests"}) {
    SCOPED_TRACE(command);
    Sink sink;
    EXPECT_EQ(write_members(sink, program(command), {{"f", "x"}}), TOTE_FATAL);
  }
}

// The command is split at blanks and run without a shell: shell syntax
// is passed to the program as plain words.
TEST(ProgramStage, NoShellIsInvolved) {
  TempDir dir;
  Sink sink;
  std::string marker = dir / "marker";
  int status = write_members(sink, program("cat ; touch " + marker), {{"f", "x"}});
  EXPECT_EQ(status, TOTE_FATAL);  // cat cannot open ";" and fails
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(ProgramStage, EmptyCommandFailsAtOpen) {
  WriteHandle a(tote_write_new());
  tote_write_set_format_ustar(a.get());
  ASSERT_EQ(tote_write_set_compression_program(a.get(), ""), TOTE_OK);
  Sink sink;
  EXPECT_EQ(tote_write_open(a.get(), &sink, nullptr, sink_write, nullptr), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(a.get()), "Can't initialise filter");
}

// No child is left behind, whatever happened.
TEST(ProgramStage, ChildrenAreReaped) {
  Sink sink;
  write_members(sink, program("cat"), {{"f", "x"}});
  write_members(sink, program("false"), {{"f", "x"}});
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
