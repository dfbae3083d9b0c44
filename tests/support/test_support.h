// Helpers shared by the test binaries: running the built programs with
// captured output, scratch directories, small file utilities, and the
// rule for tests whose peer program is missing.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tote_test {

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

struct RunOptions {
  std::string input;                          // fed to standard input
  std::string cwd;                            // working directory ("" = current)
  std::map<std::string, std::string> env;     // variables to set (value "\x01unset" removes)
  bool pass_stdin = true;
};

// Runs argv[0] (a path) with the given arguments without a shell.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs a shell command line through /bin/sh -c (for peers in pipelines).
RunResult sh(const std::string& command, const RunOptions& options = {});

// Paths of the built programs.
std::string quill_path();
std::string wren_path();

// Run the built quill or wren with the given arguments (argv[0] is added).
RunResult run_quill(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult run_wren(const std::vector<std::string>& args, const RunOptions& options = {});

// Options that only set the working directory (and standard input).
RunOptions in_dir(const std::string& cwd);
RunOptions with_input(const std::string& input, const std::string& cwd = "");

// A fresh directory under $TMPDIR that is removed with its contents when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool have_program(const std::string& name);   // found on PATH
std::string shell_quote(const std::string& text);

// Peers.  A test that needs a peer program (GNU tar, cpio, zip, python3,
// xorriso, ...) and does not find it fails when TOTE_REQUIRE_PEERS=1 is set
// in the environment (scripts/test sets it, so CI never drops an
// interoperability check silently) and is skipped otherwise, for a
// developer running one test by hand.
bool peers_required();
// The programs among `programs` not found on PATH, separated by spaces
// ("" when every one is there).
std::string missing_programs(std::initializer_list<std::string> programs);

}  // namespace tote_test

// Ends the current test (a void function: a test body or SetUp) because a
// peer is unavailable; `what` says which, e.g. "GNU tar not installed".
#define TOTE_PEER_UNAVAILABLE(what)                                              \
  do {                                                                           \
    if (::tote_test::peers_required())                                           \
      GTEST_FAIL() << "peer unavailable with TOTE_REQUIRE_PEERS=1: " << (what);  \
    else                                                                         \
      GTEST_SKIP() << "peer unavailable: " << (what);                            \
  } while (0)

// Requires each named program on PATH, or ends the test as above.
#define TOTE_REQUIRE_PEER_OR_SKIP(...)                                          \
  do {                                                                          \
    const std::string tote_missing_peers_ =                                     \
        ::tote_test::missing_programs({__VA_ARGS__});                           \
    if (!tote_missing_peers_.empty())                                           \
      TOTE_PEER_UNAVAILABLE(tote_missing_peers_ + " not installed");            \
  } while (0)
