// The external-program filter: peers run as decoders through two pipes,
// and the child's exit decides the status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "filters_read_support.h"

using filters_test::decode_raw;
using filters_test::read_all;
using filters_test::TarFixture;

namespace {

std::function<void(struct tote *)> program(const std::string &command) {
  return [command](struct tote *a) {
    EXPECT_EQ(tote_read_support_compression_program(a, command.c_str()), TOTE_OK);
  };
}

std::string script(const tote_test::TempDir &dir, const std::string &name,
                   const std::string &body) {
  std::string path = dir / name;
  tote_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(ProgramFilter, DecodesThroughPeers) {
  TarFixture fixture;
  struct {
    const char *command;
    const char *make;
  } cases[] = {
      {"gzip", "gzip -c x.tar"},
      {"bzip2", "bzip2 -c x.tar"},
      {"xz", "xz -c x.tar"},
      {"xz -d -q", "xz -c x.tar"},  // words are arguments; "-d" is not added twice
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::string archive = fixture.make(c.make);
    for (size_t read_size : {size_t{10240}, size_t{100}}) {
      auto result = read_all(archive, read_size, program(c.command));
      EXPECT_EQ(result.status, TOTE_OK) << result.error;
      EXPECT_EQ(result.compression, std::string("Program: ") + c.command);
      EXPECT_EQ(result.compression_code, TOTE_COMPRESSION_PROGRAM);
      EXPECT_EQ(result.entries, fixture.expected);
    }
  }
}

TEST(ProgramFilter, ExitStatusRules) {
  tote_test::TempDir dir;
  std::string input(300000, 'i');
  // Not found: the child exits with 254.
  auto missing = decode_raw(input, program("no-such-decoder-anywhere"));
  EXPECT_EQ(missing.status, TOTE_FATAL);
  EXPECT_EQ(missing.error, "Child process exited with status 254");
  // A blank inside the command separates words: no file "cat -x" is looked up.
  auto failing = decode_raw(input, program(script(dir, "fails", "cat >/dev/null; exit 3")));
  EXPECT_EQ(failing.status, TOTE_FATAL);
  EXPECT_EQ(failing.error, "Child process exited with status 3");
  // A decoder that stops reading early and exits normally ends the data cleanly.
  auto early = decode_raw(input, program(script(dir, "early", "head -c 100")));
  EXPECT_EQ(early.status, TOTE_OK) << early.error;
  EXPECT_EQ(early.output, std::string(100, 'i'));
  // Killed by SIGPIPE is not a failure; another signal is.
  auto piped = decode_raw(input, program(script(dir, "piped", "kill -PIPE $$")));
  EXPECT_EQ(piped.status, TOTE_OK) << piped.error;
  auto killed = decode_raw(input, program(script(dir, "killed", "kill -TERM $$")));
  EXPECT_EQ(killed.status, TOTE_FATAL);
  EXPECT_EQ(killed.error, "Child process exited with signal 15");
  // The program is asked to decode.
  auto args = decode_raw("x", program(script(dir, "args", "cat >/dev/null; echo \"$@\"")));
  EXPECT_EQ(args.output, "-d\n");
}

TEST(ProgramFilter, WinsOnceThenBuiltInsContinue) {
  TarFixture fixture;
  std::string passthrough = script(fixture.dir, "pass", "exec cat");
  std::string archive = fixture.make("gzip -c x.tar");
  auto result = read_all(archive, 10240, [&](struct tote *a) {
    tote_read_support_compression_program(a, passthrough.c_str());
    tote_read_support_compression_all(a);
  });
  EXPECT_EQ(result.status, TOTE_OK) << result.error;
  EXPECT_EQ(result.compression, "gzip");
  EXPECT_EQ(result.entries, fixture.expected);
}

int register_with_signature(struct tote *a) {
  return tote_read_support_compression_program_signature(a, "gzip", "\x1f\x8b\x08", 3);
}

// A program with a signature wins input that starts with it, and nothing else.
TEST(ProgramFilter, SignatureBid) {
  const std::vector<filters_test::NamedBidder> bidders = {
      {"program", register_with_signature},
      {"bzip2", tote_read_support_compression_bzip2}};
  EXPECT_EQ(filters_test::winner_of(bidders, "\x1f\x8b\x08rest"), "program");
  EXPECT_EQ(filters_test::winner_of(bidders, "BZh91AY&SYabcd"), "bzip2");
  EXPECT_EQ(filters_test::winner_of({{"program", register_with_signature}}, "BZh91AY&SYabcd"), "");
}

}  // namespace
