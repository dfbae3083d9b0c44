// What the front ends report: damage in an archive fails the run, output
// that cannot be written fails it too, names are printed escaped, and
// copy-out refuses a source replaced after it was examined.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"
#include "wren.h"

using tote_test::read_file;
using tote_test::RunOptions;
using tote_test::RunResult;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::TempDir;
using tote_test::write_file;

namespace {

std::string Q() { return shell_quote(tote_test::quill_path()); }
std::string W() { return shell_quote(tote_test::wren_path()); }

RunResult wren_in(const std::vector<std::string>& args, const std::string& input,
                  const std::string& cwd = "") {
  std::vector<std::string> argv = {tote_test::wren_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input;
  options.cwd = cwd;
  return tote_test::run(argv, options);
}

// One ustar header block.
std::string ustar_header(const std::string& name, char type, size_t size) {
  std::string h(512, '\0');
  auto put = [&h](size_t at, size_t width, const std::string& text) {
    std::memcpy(&h[at], text.data(), std::min(text.size(), width));
  };
  auto octal = [&put](size_t at, size_t width, unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
    put(at, width, text);
  };
  put(0, 100, name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1600000000);
  h[156] = type;
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  std::memcpy(&h[148], text, 7);
  return h;
}

std::string padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// A pax extended header with the given body, then a file "f" holding
// "hello", then the end of the archive.
std::string pax_archive(const std::string& pax_body) {
  return ustar_header("PaxHeader/f", 'x', pax_body.size()) + padded(pax_body) +
         ustar_header("f", '0', 5) + padded("hello") + std::string(1024, '\0');
}

// "LEN key=value\n" with the length that makes the record well formed.
std::string pax_record(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

}  // namespace

// A warning about damage in the archive makes the exit status 1 in copy-in
// and in the listing (as in quill), while the entries are still used.
TEST(WrenStatus, ArchiveDamageFailsTheRun) {
  TempDir src;
  write_file(src / "a", "first");
  write_file(src / "b", "second");
  RunResult made = sh("cd " + shell_quote(src.path()) + " && printf 'a\\nb\\n' | " + W() +
                      " -o --quiet");
  ASSERT_EQ(0, made.status) << made.err;
  const size_t second = made.out.find("070707", 6);
  ASSERT_NE(std::string::npos, second);

  struct Case {
    const char* name;
    std::string archive;
    const char* message;
    const char* listed;
  } cases[] = {
      {"bad pax length", pax_archive("9 x=1\n"), "Ignoring malformed pax extended attribute", "f"},
      {"pax record over 1MB", pax_archive("99999999 a=b\n"),
       "Rejecting pax extended attribute > 1MB", "f"},
      {"bad sparse map", pax_archive(pax_record("GNU.sparse.map", "0,1,x")),
       "Malformed GNU.sparse.map", "f"},
      {"garbage between cpio members",
       made.out.substr(0, second) + "junk!" + made.out.substr(second),
       "Skipped 5 bytes before finding valid header", "b"},
  };
  for (const Case& c : cases) {
    TempDir dst;
    RunResult in = wren_in({"-i", "--quiet"}, c.archive, dst.path());
    EXPECT_EQ(1, in.status) << c.name << ": " << in.err;
    EXPECT_NE(std::string::npos, in.err.find(c.message)) << c.name << ": " << in.err;
    EXPECT_EQ(0, access((dst / c.listed).c_str(), F_OK)) << c.name;

    RunResult list = wren_in({"-it", "--quiet"}, c.archive);
    EXPECT_EQ(1, list.status) << c.name << ": " << list.err;
    EXPECT_NE(std::string::npos, list.out.find(std::string(c.listed) + "\n")) << c.name;

    // quill applies the same rule.
    write_file(dst / "archive", c.archive);
    RunResult q = tote_test::run({tote_test::quill_path(), "-tf", dst / "archive"});
    EXPECT_EQ(1, q.status) << c.name << ": " << q.err;
    EXPECT_NE(std::string::npos, q.err.find(c.message)) << c.name << ": " << q.err;
  }
}

// Listings and verbose names on standard output: a full disk or a closed
// pipe (with SIGPIPE ignored, as under many supervisors) is an error with
// its reason and exit status 1.
TEST(WrenStatus, UnwritableStandardOutputFailsTheRun) {
  TempDir t;
  // Enough output to overflow a pipe, so that a reader gone after the
  // first line makes the writes fail.
  const std::string name(200, 'n');
  write_file(t / name, "data");
  std::string names;
  for (int i = 0; i < 1500; ++i) names += name + "\n";
  write_file(t / "names", names);
  RunResult made = sh("cd " + shell_quote(t.path()) + " && " + W() +
                      " -o --quiet < names > a.cpio");
  ASSERT_EQ(0, made.status) << made.err;
  const std::string archive = shell_quote(t / "a.cpio");

  struct Case {
    std::string command;   // reads the archive
    bool extracts;         // writes files too
  } cases[] = {
      {W() + " -it < " + archive, false},
      {W() + " -itv < " + archive, false},
      {W() + " -iuv < " + archive, true},
      {Q() + " -tf " + archive, false},
      {Q() + " -tvf " + archive, false},
  };
  for (const Case& c : cases) {
    TempDir dst;
    const std::string cd = "cd " + shell_quote(dst.path()) + " && ";
    RunResult full = sh(cd + c.command + " > /dev/full");
    EXPECT_EQ(1, full.status) << c.command << ": " << full.err;
    EXPECT_NE(std::string::npos,
              full.err.find("Write error on standard output: No space left on device"))
        << c.command << ": " << full.err;
    if (c.extracts) {
      EXPECT_EQ("data", read_file(dst / name)) << c.command;
    }

    RunResult pipe = sh(cd + "trap '' PIPE; { " + c.command +
                        " 2>err; echo $? > status; } | head -1 > /dev/null");
    ASSERT_EQ(0, pipe.status) << pipe.err;
    EXPECT_EQ("1\n", read_file(dst / "status")) << c.command;
    EXPECT_NE(std::string::npos,
              read_file(dst / "err").find("Write error on standard output: Broken pipe"))
        << c.command << ": " << read_file(dst / "err");
  }
}

// Names with terminal control bytes are printed escaped in wren's
// listings, its verbose output and its messages; nothing raw gets through.
TEST(WrenNames, ControlBytesAreEscapedEverywhere) {
  TempDir src;
  const std::string clear = "\x1b[2Jclear";
  const std::string tab = "tab\there";
  write_file(src / clear, "x");
  write_file(src / tab, "y");
  symlink(("\x1b]0;" + clear).c_str(), (src / "link").c_str());
  RunResult made = sh("cd " + shell_quote(src.path()) + " && printf '%s\\n' " +
                      shell_quote(clear) + " " + shell_quote(tab) + " link | " + W() +
                      " -ov 2>err");
  ASSERT_EQ(0, made.status) << made.err;
  EXPECT_EQ("\\033[2Jclear\ntab\\there\nlink\n1 block\n", read_file(src / "err"));

  RunResult list = wren_in({"-it", "--quiet"}, made.out);
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("\\033[2Jclear\ntab\\there\nlink\n", list.out);

  RunResult longer = wren_in({"-itv", "--quiet"}, made.out);
  EXPECT_EQ(0, longer.status) << longer.err;
  EXPECT_NE(std::string::npos, longer.out.find(" \\033[2Jclear\n")) << longer.out;
  EXPECT_NE(std::string::npos, longer.out.find(" link -> \\033]0;\\033[2Jclear\n"))
      << longer.out;

  TempDir dst;
  RunResult in = wren_in({"-iv", "--quiet"}, made.out, dst.path());
  EXPECT_EQ(0, in.status) << in.err;
  EXPECT_EQ("\\033[2Jclear\ntab\\there\nlink\n", in.out);
  EXPECT_EQ("x", read_file(dst / clear));
  // Again over the newer files: each refusal names the file, escaped.
  RunResult again = wren_in({"-i", "--quiet"}, made.out, dst.path());
  EXPECT_NE(std::string::npos,
            again.err.find("\\033[2Jclear: File on disk is not older; skipping."))
      << again.err;

  for (const RunResult* r : {&made, &list, &longer, &in, &again}) {
    EXPECT_EQ(std::string::npos, r->err.find('\x1b')) << r->err;
    if (r != &made) {
      EXPECT_EQ(std::string::npos, r->out.find('\x1b')) << r->out;
    }
  }
}

// The file copy-out opens must be the one it examined: the same device and
// inode is not enough, since a replacement may get the old inode number
// (the change time then differs) or the file may have changed size.
TEST(WrenCopyOutSource, OpenedFileMustMatchWhatWasExamined) {
  TempDir t;
  write_file(t / "f", "12345");
  struct tote* disk = tote_read_disk_new();
  ASSERT_NE(nullptr, disk);
  struct tote_entry* entry = tote_entry_new();
  tote_entry_copy_sourcepath(entry, (t / "f").c_str());
  ASSERT_EQ(TOTE_OK, tote_read_disk_entry_from_file(disk, entry, -1, nullptr));
  struct stat examined;
  ASSERT_EQ(0, stat((t / "f").c_str(), &examined));

  struct Case {
    const char* change;
    void (*apply)(struct stat&);
    bool same;
  } cases[] = {
      {"nothing", [](struct stat&) {}, true},
      {"inode", [](struct stat& st) { st.st_ino += 1; }, false},
      {"device", [](struct stat& st) { st.st_dev += 1; }, false},
      {"change time (ns)", [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; }, false},
      {"change time (s)", [](struct stat& st) { st.st_ctim.tv_sec += 1; }, false},
      {"size", [](struct stat& st) { st.st_size += 1; }, false},
      {"type", [](struct stat& st) { st.st_mode = S_IFIFO | 0644; }, false},
      // Access and modification times alone do not matter here.
      {"access time", [](struct stat& st) { st.st_atim.tv_sec += 7; }, true},
  };
  for (const Case& c : cases) {
    struct stat st = examined;
    c.apply(st);
    EXPECT_EQ(c.same, same_source(st, entry)) << c.change;
  }

  // A real replacement of the same name, whatever inode it gets.
  unlink((t / "f").c_str());
  write_file(t / "f", "123456");
  struct stat replaced;
  ASSERT_EQ(0, stat((t / "f").c_str(), &replaced));
  EXPECT_FALSE(same_source(replaced, entry));
  tote_entry_free(entry);
  tote_read_finish(disk);
}

namespace {

// Runs "wren -o -r" in dir on the names, with a pseudo-terminal as its
// controlling terminal: the rename question for each file comes after the
// file was examined and before it is opened, so `between` runs exactly
// there.  Returns the exit status; the archive and messages are left in
// dir/out.cpio and dir/err.
int copy_out_with_question(const std::string& dir, const std::string& names,
                           const std::function<void()>& between) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const std::string slave = ptsname(master);
  write_file(dir + "/names", names);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);   // becomes the controlling terminal
    if (tty < 0 || chdir(dir.c_str()) != 0) _exit(126);
    int in = open("names", O_RDONLY);
    int out = open("out.cpio", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execl(tote_test::wren_path().c_str(), "wren", "-o", "-r", "--quiet",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[256];
  while (seen.find("? ") == std::string::npos) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  between();
  (void)!write(master, ".\n", 2);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct timespec change_time(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_ctim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// A file rewritten or replaced between being examined and being opened is
// skipped with a warning and fails the run, instead of being archived under
// the old header (padded or with other contents).
TEST(WrenCopyOutSource, ReplacedFileIsSkipped) {
  struct Case {
    const char* name;
    void (*replace)(const std::string& path);
  } cases[] = {
      // Same inode and size, new contents: only the change time tells.
      {"rewritten in place",
       [](const std::string& path) {
         const struct timespec before = change_time(path);
         do {
           usleep(1000);
           write_file(path, "ABCDEFGH");
         } while (same_time(before, change_time(path)));
       }},
      // A new, shorter file under the name (its inode may be the old one).
      {"replaced by a shorter file",
       [](const std::string& path) {
         unlink(path.c_str());
         write_file(path, "abc");
       }},
  };
  for (const Case& c : cases) {
    TempDir t;
    write_file(t / "f", "abcdefgh");
    int status = copy_out_with_question(t.path(), "f\n", [&] { c.replace(t / "f"); });
    EXPECT_EQ(1, status) << c.name;
    EXPECT_EQ("wren: f: file changed before it could be read; skipped\n", read_file(t / "err"))
        << c.name;
    RunResult list = wren_in({"-it", "--quiet"}, read_file(t / "out.cpio"));
    EXPECT_EQ(0, list.status) << c.name << ": " << list.err;
    EXPECT_EQ("", list.out) << c.name;
  }
}
