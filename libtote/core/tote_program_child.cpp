/*
 * Child processes for the external-program stages: start a program with
 * its standard input and output on two pipes, wait for either pipe, reap.
 */
#include "core/tote_program_child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

/* Moves a descriptor above standard error, so the child's dup2 calls onto
 * 0 and 1 can never overwrite a pipe end still needed. */
bool lift(int *fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

/* A child that exits early must not kill the library's process when the
 * next write meets a closed pipe: the write fails with EPIPE instead.  A
 * handler the application installed is left alone. */
void ignore_sigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

std::vector<std::string> __tote_split_command(const char *command) {
  std::vector<std::string> words;
  if (command == nullptr) return words;
  std::string word;
  bool in_word = false;
  for (const char *c = command; *c != '\0'; c++) {
    if (*c == ' ' || *c == '\t' || *c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(*c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

void __tote_set_blocking(int fd, bool blocking) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  fcntl(fd, F_SETFL, flags);
}

pid_t __tote_create_child(const std::vector<std::string> &argv, int *child_stdin,
                          int *child_stdout) {
  if (argv.empty()) return -1;
  /* Everything the child needs is prepared before fork: after it, the
   * child calls only async-signal-safe functions. */
  std::vector<char *> args;
  try {
    for (const std::string &word : argv) args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
  } catch (...) {
    return -1;
  }

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (pipe2(to_child, O_CLOEXEC) != 0) return -1;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close_quietly(to_child[0]);
    close_quietly(to_child[1]);
    return -1;
  }
  auto close_all = [&]() {
    close_quietly(to_child[0]);
    close_quietly(to_child[1]);
    close_quietly(from_child[0]);
    close_quietly(from_child[1]);
  };
  if (!lift(&to_child[0]) || !lift(&to_child[1]) || !lift(&from_child[0]) ||
      !lift(&from_child[1])) {
    close_all();
    return -1;
  }

  ignore_sigpipe();
  pid_t child = fork();
  if (child < 0) {
    close_all();
    return -1;
  }
  if (child == 0) {
    /* dup2 clears close-on-exec on 0 and 1; every other pipe end is
     * closed here or at exec. */
    if (dup2(to_child[0], 0) < 0 || dup2(from_child[1], 1) < 0) _exit(254);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    execvp(args[0], args.data());
    _exit(254);
  }

  close(to_child[0]);
  close(from_child[1]);
  __tote_set_blocking(to_child[1], false);
  __tote_set_blocking(from_child[0], false);
  *child_stdin = to_child[1];
  *child_stdout = from_child[0];
  return child;
}

pid_t __tote_create_child(const char *command, int *child_stdin, int *child_stdout) {
  std::vector<std::string> words;
  try {
    words = __tote_split_command(command);
  } catch (...) {
    return -1;
  }
  return __tote_create_child(words, child_stdin, child_stdout);
}

void __tote_check_child(int child_stdin, int child_stdout) {
  struct pollfd fds[2];
  nfds_t count = 0;
  if (child_stdin != -1) fds[count++] = {child_stdin, POLLOUT, 0};
  if (child_stdout != -1) fds[count++] = {child_stdout, POLLIN, 0};
  if (count == 0) return;
  /* An interrupted wait simply returns: the callers try again. */
  poll(fds, count, -1);
}

pid_t __tote_wait_child(pid_t child, int *status) {
  pid_t r;
  do {
    r = waitpid(child, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}
