// Helpers shared by the test binaries: running the built programs with
// captured output, scratch directories, and small file utilities.
#pragma once

#include <map>
#include <string>
#include <vector>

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

}  // namespace tote_test
