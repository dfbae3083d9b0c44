// The messages of quill and wren that say why: system errors with their
// reason and the program's prefix, a file-format error never shown as a
// system error, undefined --options items; the default archive on
// standard input and output and the refusal of a terminal (run under a
// pseudo-terminal); symbolic links' own times restored.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "tote.h"

using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::TempDir;
using tote_test::read_file;
using tote_test::run_quill;
using tote_test::run_wren;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

const std::string delayed = "quill: Error exit delayed from previous errors.\n";

// Runs quill with standard input and output on a new pseudo-terminal and
// standard error on a pipe; `out` gets what reached the terminal.
RunResult quill_on_terminal(const std::vector<std::string> &args,
                            const std::vector<std::string> &env = {}) {
  RunResult result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return result;
  const std::string slave_name = ptsname(master);
  int err_pipe[2];
  EXPECT_EQ(pipe(err_pipe), 0);
  std::vector<std::string> argv_text = {tote_test::quill_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &word : argv_text)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0)
      _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    unsetenv("TAPE");
    for (const auto &setting : env)
      putenv(const_cast<char *>(setting.c_str()));
    alarm(30);   // a quill that waits for the terminal must not hang the test
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(err_pipe[0], buffer, sizeof buffer)) > 0)
    result.err.append(buffer, static_cast<size_t>(got));
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fcntl(master, F_SETFL, O_NONBLOCK);
  while ((got = read(master, buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<size_t>(got));
  close(master);
  return result;
}

TEST(DefaultArchive, NeverATerminal) {
  struct stat st;
  if (stat("/dev/tape", &st) == 0)
    GTEST_SKIP() << "/dev/tape exists here";
  TempDir dir;
  write_file(dir / "f", "data");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"-c", dir / "f"}, {}, "quill: Refusing to write archive contents to terminal (missing -f option?)\n"},
      {{"-cf", "-", dir / "f"}, {}, "quill: Refusing to write archive contents to terminal (missing -f option?)\n"},
      {{"-cz", dir / "f"}, {"TAPE=-"}, "quill: Refusing to write archive contents to terminal (missing -f option?)\n"},
      {{"-t"}, {}, "quill: Refusing to read archive contents from terminal (missing -f option?)\n"},
      {{"-x"}, {"TAPE=-"}, "quill: Refusing to read archive contents from terminal (missing -f option?)\n"},
  };
  for (const Case &c : cases) {
    RunResult r = quill_on_terminal(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // A named archive is written though the terminal is there.
  RunResult named = quill_on_terminal({"-cf", dir / "a.tar", "-C", dir.path(), "f"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_GT(read_file(dir / "a.tar").size(), 512u);
}

TEST(DefaultArchive, TapeDashMeansStandardInputAndOutput) {
  TempDir dir;
  write_file(dir / "f", "data");
  RunOptions options = tote_test::in_dir(dir.path());
  options.env["TAPE"] = "-";
  RunResult created = run_quill({"-c", "f"}, options);
  ASSERT_EQ(created.status, 0) << created.err;
  RunOptions input = tote_test::with_input(created.out);
  input.env["TAPE"] = "-";
  RunResult listed = run_quill({"-t"}, input);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "f\n");
}

// Runs a shell command as an unprivileged user (read-only directories
// and unreadable files mean nothing to root).
RunResult as_nobody(const std::string &command) {
  RunOptions options;
  options.env["LC_ALL"] = "C";
  if (geteuid() != 0)
    return sh(command, options);
  return sh("exec setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                shell_quote(command),
            options);
}

TEST(Messages, SystemFailuresSayWhy) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string quill = shell_quote(tote_test::quill_path());
  RunResult made = sh("set -e; cd " + shell_quote(dir.path()) +
                      "; mkdir -p t/sub ro; echo x > t/f; echo y > t/sub/g;"
                      " chmod -R a+rX t; " + quill + " -cf t.tar --sort=name t; chmod a+r t.tar;"
                      " chmod 555 ro; chmod 000 t/sub/g");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string in_dir = "cd " + shell_quote(dir.path()) + " && ";

  struct Case {
    std::string command;
    bool unprivileged;
    std::string err;
  } cases[] = {
      // Extraction into a read-only directory: every line has the prefix,
      // the member and the reason, which for the members below "t" is why
      // "t" could not be made, not that it is missing.
      {quill + " -xf t.tar -C ro", true,
       "quill: t/: Can't create 't': Permission denied\n"
       "quill: t/f: Failed to create dir 't': Permission denied\n"
       "quill: t/sub/: Failed to create dir 't': Permission denied\n"
       "quill: t/sub/g: Failed to create dir 't': Permission denied\n" + delayed},
      // -C into a missing directory: the reason, no blank line.
      {quill + " -xf t.tar -C missing/dir", false,
       "quill: could not chdir to 'missing/dir': No such file or directory\n"},
      // An unreadable file on create is named by its path in the archive.
      {quill + " -cf /dev/null t", true, "quill: t/sub/g: could not open file: Permission denied\n" + delayed},
      {quill + " -tf missing.tar", false,
       "quill: Error opening archive: Failed to open 'missing.tar': No such file or directory\n"},
      // A full device.
      {quill + " -cf /dev/full t/f", false,
       "quill: /dev/full: Write error: No space left on device\n" + delayed},
      {quill + " -cf - t/f > /dev/full", false,
       "quill: standard output: Write error: No space left on device\n" + delayed},
  };
  for (const Case &c : cases) {
    RunResult r = c.unprivileged ? as_nobody(in_dir + c.command) : sh(in_dir + c.command);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
}

TEST(Messages, FormatErrorsAreNotSystemErrors) {
  TempDir dir;
  std::string noise;
  for (int i = 0; i < 3000; ++i)
    noise += static_cast<char>((i * 7919 + 13) % 251);
  write_file(dir / "noise", noise);
  write_file(dir / "f", "data");
  ASSERT_EQ(run_quill({"-cf", dir / "a.tar", "-C", dir.path(), "f"}).status, 0);
  write_file(dir / "truncated", read_file(dir / "a.tar").substr(0, 700));

  struct Case {
    std::string archive;
    std::string quill_err;
    std::string wren_err;
  } cases[] = {
      {dir / "noise", "quill: Unrecognized archive format\n" + delayed,
       "wren: Unrecognized archive format\n"},
      {dir / "truncated",
       "quill: Truncated input file (needed 512 bytes, only 188 available)\n" + delayed,
       "wren: Truncated input file (needed 512 bytes, only 188 available)\n"},
  };
  for (const Case &c : cases) {
    RunResult q = run_quill({"-tf", c.archive});
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.err, c.quill_err);
    RunResult w = run_wren({"-it"}, tote_test::with_input(read_file(c.archive)));
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, c.wren_err);
  }
}

TEST(Messages, UndefinedOptionItemsAreErrors) {
  TempDir dir;
  write_file(dir / "f", "data");
  struct Case {
    std::vector<std::string> words;
    std::string err;   // "" : accepted
  } cases[] = {
      {{"-cz", "--options", "gzip:bogus"}, "quill: Undefined option: gzip:bogus\n"},
      {{"-cz", "--options", "gzip:compression-level=1,gzip:bogus=2"}, "quill: Undefined option: gzip:bogus\n"},
      {{"-c", "--options", "bogus"}, "quill: Undefined option: bogus\n"},
      {{"-c", "--options", "nosuch:key"}, "quill: Undefined option: nosuch:key\n"},
      {{"-c", "--format=pax", "--options", "pax:!bogus"}, "quill: Undefined option: pax:bogus\n"},
      {{"-c", "--options", ",,"}, "quill: Malformed options string.\n"},
      // Items the format or stage in use takes, and items for a module
      // that exists but is not in use, pass.
      {{"-cz", "--options", "gzip:compression-level=1"}, ""},
      {{"-cz", "--options", "compression-level=9"}, ""},
      {{"-c", "--options", "pax:!devino"}, ""},
      {{"-c", "--options", "xz:threads=2"}, ""},
      {{"-cJ", "--options", "xz:threads=2,pax:!devino"}, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.words;
    args.insert(args.end(), {"-f", dir / "o", "-C", dir.path(), "f"});
    RunResult r = run_quill(args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.words.back();
    EXPECT_EQ(r.err, c.err) << c.words.back();
  }
}

// Reading takes the same strictness: an item no reader or filter takes
// ends the run before anything is read.
TEST(Messages, UndefinedOptionItemsAreErrorsWhenReading) {
  TempDir dir;
  write_file(dir / "f", "data");
  ASSERT_EQ(run_quill({"-czf", dir / "a.tgz", "-C", dir.path(), "f"}).status, 0);
  struct Case {
    std::string options;
    std::string err;  // "" : accepted
  } cases[] = {
      {"gzip:bogus", "quill: Undefined option: gzip:bogus\n"},
      {"zip:nosuch", "quill: Undefined option: zip:nosuch\n"},
      {"nosuch:key", "quill: Undefined option: nosuch:key\n"},
      {"bogus", "quill: Undefined option: bogus\n"},
      {"zip:stream", ""},
      {"iso9660:!joliet,gzip:threads=2", ""},
      {"zstd:max-window=64M", ""},
      {"threads=1", ""},
  };
  for (const Case &c : cases) {
    RunResult r = run_quill({"-tf", dir / "a.tgz", "--options", c.options});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.options;
    EXPECT_EQ(r.err, c.err) << c.options;
    EXPECT_EQ(r.out, c.err.empty() ? "f\n" : "") << c.options;
  }
  // The separate format and filter calls keep passing over what they do
  // not know; only the combined call checks.
  struct tote *a = tote_read_new();
  ASSERT_NE(a, nullptr);
  tote_read_support_format_all(a);
  tote_read_support_compression_all(a);
  EXPECT_EQ(tote_read_set_format_options(a, "gzip:bogus"), TOTE_OK);
  EXPECT_EQ(tote_read_set_options(a, "gzip:bogus"), TOTE_WARN);
  EXPECT_STREQ(tote_error_string(a), "Undefined option: gzip:bogus");
  tote_read_finish(a);
}

TEST(Messages, SymbolicLinksGetTheirOwnTimes) {
  TempDir dir;
  RunResult made = sh("set -e; cd " + shell_quote(dir.path()) +
                      "; mkdir in; : > in/target; ln -s target in/l; ln -s nowhere in/dangling;"
                      " touch -h -d '2001-02-03 04:05:06 UTC' in/l in/dangling;"
                      " touch -d '2011-01-01 UTC' in/target");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(run_quill({"-cf", dir / "a.tar", "-C", dir.path(), "in"}).status, 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  RunResult x = run_quill({"-xf", dir / "a.tar", "-C", dir / "out"});
  ASSERT_EQ(x.status, 0) << x.err;
  for (const char *name : {"in/l", "in/dangling"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir / "out/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106) << name;
  }
  struct stat target;
  ASSERT_EQ(stat((dir / "out/in/target").c_str(), &target), 0);
  EXPECT_EQ(target.st_mtim.tv_sec, 1293840000) << "the target keeps its own time";
}

}  // namespace
