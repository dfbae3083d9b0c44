// Line reader: separators, blank lines, long lines, pipes and failures.
#include "test_support.h"
#include "tofe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tote_test::TempDir;

std::vector<std::string> read_all(const std::string &path, int null_separated) {
  tofe_line_reader_ptr reader(tofe_line_reader(path.c_str(), null_separated));
  std::vector<std::string> names;
  while (const char *name = tofe_line_reader_next(reader.get())) names.emplace_back(name);
  // The end stays the end.
  EXPECT_EQ(tofe_line_reader_next(reader.get()), nullptr);
  return names;
}

struct SplitCase {
  std::string input;
  int null_separated;
  std::vector<std::string> names;
};

TEST(LineReader, SplitsOnSeparators) {
  const std::vector<SplitCase> cases = {
      {"a\n\n\nb\n", 0, {"a", "b"}},
      {"a\r\nb\r\n", 0, {"a", "b"}},
      {"a\rb", 0, {"a", "b"}},
      {"last without newline", 0, {"last without newline"}},
      {"\n\r\n\n", 0, {}},
      {"", 0, {}},
      {std::string("a\0\0b", 4), 1, {"a", "", "b"}},
      {std::string("a\nb\0", 4), 1, {"a\nb"}},
      {std::string("\0", 1), 1, {""}},
      {"", 1, {}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    tote_test::write_file(dir / "list", c.input);
    EXPECT_EQ(read_all(dir / "list", c.null_separated), c.names)
        << "input of " << c.input.size() << " bytes, null_separated " << c.null_separated;
  }
}

// Lines around the buffer's sizes, terminated and not: the buffer doubles as
// often as needed and a final unterminated line always has room for its NUL.
TEST(LineReader, LongLinesAtBufferBoundaries) {
  TempDir dir;
  for (size_t length : {8190u, 8191u, 8192u, 8193u, 16383u, 16384u, 20000u, 70000u}) {
    const std::string line(length, 'x');
    for (const char *tail : {"", "\n"}) {
      tote_test::write_file(dir / "list", "a\n" + line + tail);
      auto names = read_all(dir / "list", 0);
      ASSERT_EQ(names.size(), 2u) << length;
      EXPECT_EQ(names[1].size(), length);
    }
    tote_test::write_file(dir / "list", line);
    auto names = read_all(dir / "list", 1);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), length);
  }
}

// A name arriving in many small pieces must not make the buffer grow on each
// short read.  The reader returns names in place and moves pending text to
// the front of its buffer before reading on, so both names come back at the
// same address exactly when the buffer was never reallocated (a regrown
// buffer is a new allocation, made while the old one is still held).
TEST(LineReader, SlowPipeDeliversWholeNames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string name(80, 'n');
  // The second name is written only once the first has been returned, so
  // it is read into the buffer afresh and not found behind the first.
  std::promise<void> first_returned;
  std::future<void> may_go_on = first_returned.get_future();
  std::thread writer([&] {
    for (int round = 0; round < 2; ++round) {
      if (round == 1) may_go_on.wait();
      for (char c : name) {
        ASSERT_EQ(write(fds[1], &c, 1), 1);
        usleep(200);
      }
      ASSERT_EQ(write(fds[1], "\n", 1), 1);
    }
    close(fds[1]);
  });
  tofe_line_reader_ptr reader(tofe_line_reader(("/dev/fd/" + std::to_string(fds[0])).c_str(), 0));
  std::vector<std::string> names;
  const char *first = tofe_line_reader_next(reader.get());
  if (first != nullptr) names.emplace_back(first);
  first_returned.set_value();
  const char *second = tofe_line_reader_next(reader.get());
  if (second != nullptr) names.emplace_back(second);
  while (const char *more = tofe_line_reader_next(reader.get())) names.emplace_back(more);
  // The end stays the end.
  EXPECT_EQ(tofe_line_reader_next(reader.get()), nullptr);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(names, (std::vector<std::string>{name, name}));
  EXPECT_EQ(second, first) << "the buffer was reallocated";
}

size_t open_descriptor_count() {
  size_t count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(LineReader, FreeBeforeTheEndClosesTheFile) {
  TempDir dir;
  tote_test::write_file(dir / "list", "a\nb\nc\n");
  const size_t before = open_descriptor_count();
  {
    tofe_line_reader_ptr reader(tofe_line_reader((dir / "list").c_str(), 0));
    EXPECT_STREQ(tofe_line_reader_next(reader.get()), "a");
    EXPECT_EQ(open_descriptor_count(), before + 1);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(LineReaderDeathTest, FailuresAreFatal) {
  tofe_set_progname("quill", "quill");
  TempDir dir;
  EXPECT_EXIT(tofe_line_reader((dir / "missing").c_str(), 0), testing::ExitedWithCode(1),
              "^quill: Couldn't open .*/missing: No such file or directory\n$");
  EXPECT_EXIT(
      {
        tofe_line_reader_ptr reader(tofe_line_reader(dir.path().c_str(), 0));
        tofe_line_reader_next(reader.get());
      },
      testing::ExitedWithCode(1), "^quill: Can't read .*: Is a directory\n$");
}

}  // namespace
