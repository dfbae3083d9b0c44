// Process runner and scratch-directory helpers for the test binaries.
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <filesystem>

// Runs child programs with captured output and gives tests their scratch directories and file
// helpers. Each process start goes through run, which forks, ties three pipes to the child's
// standard streams and moves all data in one poll loop before it reaps the child. The shell helper
// builds on run, and directory cleanup and program lookup build on the shell helper, so names put
// into a command line are quoted first. Failed pipe, fork or mkdtemp calls throw
// std::runtime_error, while a child that cannot start shows up only as status 126 or 127.
extern char** environ;

namespace tote_test {

static void set_nonblocking(int fd) {
  // F_SETFL replaces the status flags as a set, so the current ones are read first and O_NONBLOCK
  // is added to them.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 do not carry O_CLOEXEC, so the standard streams survive execv while
    // the original pipe ends close.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // An ignored signal stays ignored across exec, so the default action is put back for the new
    // program.
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [key, value] : options.env) {
      if (value == "\x01unset")
        unsetenv(key.c_str());
      else
        setenv(key.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search and returns only on failure; _exit then leaves without running the
    // parent's exit handlers in the forked copy.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends, since a write end kept open here would keep the output
  // pipes from reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A blocking write of a large input could stall while the child itself waits for its output to
  // be read, and neither side would go on.
  set_nonblocking(in_pipe[1]);
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);
  size_t written = 0;
  if (options.input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_index = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_index = n++; }
    if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_index = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, int fd, std::string& sink, bool& open_flag) {
      // A closed pipe may report only POLLHUP, so that leads to a read too; the read returning 0
      // is what ends the stream.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) sink.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR)) open_flag = false;
    };
    drain(out_index, out_pipe[0], result.out, out_open);
    drain(err_index, err_pipe[0], result.err, err_open);
    if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child killed by signal 9 is reported as 137, the way a shell does it.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

RunResult sh(const std::string& command, const RunOptions& options) {
  return run({"/bin/sh", "-c", command}, options);
}

std::string quill_path() { return QUILL_PATH; }
std::string wren_path() { return WREN_PATH; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tote-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // Make everything writable first so read-only test trees can be removed.
  std::error_code ec;
  sh("chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null");
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool have_program(const std::string& name) {
  return sh("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0;
}

bool peers_required() {
  const char* value = std::getenv("TOTE_REQUIRE_PEERS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string missing_programs(std::initializer_list<std::string> programs) {
  std::string missing;
  for (const std::string& name : programs) {
    if (have_program(name)) continue;
    if (!missing.empty()) missing += ' ';
    missing += name;
  }
  return missing;
}

static RunResult run_built(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

RunResult run_quill(const std::vector<std::string>& args, const RunOptions& options) {
  return run_built(quill_path(), args, options);
}

RunResult run_wren(const std::vector<std::string>& args, const RunOptions& options) {
  return run_built(wren_path(), args, options);
}

RunOptions in_dir(const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return options;
}

RunOptions with_input(const std::string& input, const std::string& cwd) {
  RunOptions options;
  options.input = input;
  options.cwd = cwd;
  return options;
}

// Closes the quotes around each single quote and escapes it outside them: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace tote_test
