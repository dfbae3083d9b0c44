/*
 * External-program decompression stage: the archive bytes are piped
 * through a child process (its standard input fed from the upstream
 * stage, its standard output read as this stage's output).  Both pipes
 * are non-blocking on this side; when neither can move, poll waits.
 *
 * The command is split into words (no shell) and run with "-d" added,
 * since the program is asked to decode; a command that already has the
 * word "-d" is run as given.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "core/tote_program_child.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr int kProgramBidWithoutSignature = 2147483647;

struct program_bidder : tote_read_private_data {
  std::string command;
  std::vector<unsigned char> signature;
  bool used = false;
};

/* The child already decodes in a process of its own, concurrently with
 * the caller, and the pipe is its queue: a worker thread here would add a
 * copy and no parallelism, so this stage declines decode-ahead.  (The
 * child is started at init, on the caller's thread; the child layer does
 * nothing but redirect and exec after fork, so other stages' workers
 * running at that moment are no hazard.) */
struct program_filter : tote_read_private_data, tote_read_filter_threads {
  bool set_threads(tote_read_filter *, unsigned) override { return false; }

  std::string name;  // "Program: " + command
  pid_t child = 0;
  int exit_status = 0;
  pid_t waitpid_result = 0;
  int child_stdin = -1;
  int child_stdout = -1;
  std::unique_ptr<char[]> block;
  /* The child's end is judged (and its message set) once. */
  bool judged = false;
  int judgement = TOTE_OK;
};

program_filter *state_of(tote_read_filter *f) { return __tote_read_state<program_filter>(f->state); }

int program_bid(tote_read_filter_bidder *bidder, tote_read_filter *up) {
  auto *state = __tote_read_state<program_bidder>(bidder->state);
  if (!state->signature.empty()) {
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(up, state->signature.size(), &avail);
    if (p == nullptr || std::memcmp(p, state->signature.data(), state->signature.size()) != 0)
      return 0;
    return static_cast<int>(std::min<size_t>(state->signature.size(), 1u << 27) * 8);
  }
  /* Without a signature the program takes the first round only. */
  if (state->used) return 0;
  state->used = true;
  return kProgramBidWithoutSignature;
}

void close_end(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

/* How a reaped child ended: TOTE_OK, or TOTE_WARN with a message. */
int judge_child(tote_read_filter *f, program_filter *st) {
  if (st->waitpid_result < 0) {
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Child process exited badly");
    return TOTE_WARN;
  }
  if (WIFSIGNALED(st->exit_status)) {
    /* A decoder that stopped once its output was no longer wanted. */
    if (WTERMSIG(st->exit_status) == SIGPIPE) return TOTE_OK;
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Child process exited with signal %d",
                   WTERMSIG(st->exit_status));
    return TOTE_WARN;
  }
  if (WIFEXITED(st->exit_status) && WEXITSTATUS(st->exit_status) != 0) {
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Child process exited with status %d",
                   WEXITSTATUS(st->exit_status));
    return TOTE_WARN;
  }
  return TOTE_OK;
}

/* Closes both pipes, reaps the child and judges how it ended. */
int child_stop(tote_read_filter *f, program_filter *st) {
  close_end(&st->child_stdin);
  close_end(&st->child_stdout);
  if (st->child > 0) {
    st->waitpid_result = __tote_wait_child(st->child, &st->exit_status);
    st->child = 0;
    st->judgement = judge_child(f, st);
    st->judged = true;
  }
  return st->judged ? st->judgement : TOTE_OK;
}

/* The child's input is finished: it sees end of file, and from now on
 * this side only waits for its output. */
void end_child_input(program_filter *st) {
  close_end(&st->child_stdin);
  __tote_set_blocking(st->child_stdout, true);
}

/* Some bytes of the child's output (> 0), 0 at its end, or < 0. */
ssize_t child_read(tote_read_filter *f, program_filter *st, char *buffer, size_t size) {
  for (;;) {
    ssize_t n = __tote_io_read(st->child_stdout, buffer, size);
    if (n > 0) return n;
    if (n == 0 || errno == EPIPE) {
      int r = child_stop(f, st);
      return r == TOTE_OK ? 0 : r;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      tote_set_error(f->archive, errno, "Error reading from child process");
      return -1;
    }
    /* The child has nothing yet: feed it, or wait for it. */
    if (st->child_stdin == -1) {
      __tote_check_child(-1, st->child_stdout);
      continue;
    }
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(f->upstream, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return avail;
      end_child_input(st);
      continue;
    }
    ssize_t written;
    do {
      written = write(st->child_stdin, p, static_cast<size_t>(avail));
    } while (written < 0 && errno == EINTR);
    if (written > 0) {
      __tote_read_filter_consume(f->upstream, written);
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      __tote_check_child(st->child_stdin, st->child_stdout);
      continue;
    }
    int error = errno;
    end_child_input(st);
    /* A child that stopped reading early still has output to give. */
    if (written == 0 || error == EPIPE) continue;
    tote_set_error(f->archive, error, "Error writing to child process");
    return -1;
  }
}

ssize_t program_read(tote_read_filter *f, const void **out) {
  program_filter *st = state_of(f);
  char *block = st->block.get();
  size_t total = 0;
  *out = nullptr;
  while (st->child_stdout != -1 && total < kBlockSize) {
    ssize_t n = child_read(f, st, block + total, kBlockSize - total);
    if (n < 0) return TOTE_FATAL;
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total > 0) *out = block;
  return static_cast<ssize_t>(total);
}

int program_close(tote_read_filter *f) {
  program_filter *st = state_of(f);
  if (st == nullptr) return TOTE_OK;
  int r = child_stop(f, st);
  /* The handle's compression name pointed into this stage. */
  if (f->archive->compression_name == st->name.c_str()) f->archive->compression_name = "program";
  if (f->name == st->name.c_str()) f->name = "program";
  f->state.reset();
  return r;
}

int program_init(tote_read_filter *f) {
  auto *bidder = __tote_read_state<program_bidder>(f->bidder->state);
  std::unique_ptr<program_filter> st;
  std::vector<std::string> argv;
  try {
    st = std::make_unique<program_filter>();
    st->block = std::make_unique_for_overwrite<char[]>(kBlockSize);
    st->name = "Program: " + bidder->command;
    argv = __tote_split_command(bidder->command.c_str());
    if (std::find(argv.begin(), argv.end(), "-d") == argv.end()) argv.push_back("-d");
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate input data");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_PROGRAM;
  f->name = st->name.c_str();
  st->child = __tote_create_child(argv, &st->child_stdin, &st->child_stdout);
  if (st->child == -1) {
    st->child = 0;
    f->name = "program";
    tote_set_error(f->archive, TOTE_ERRNO_PROGRAMMER, "Can't initialise filter");
    return TOTE_FATAL;
  }
  f->read = program_read;
  f->skip = nullptr;
  f->close = program_close;
  f->state = std::move(st);
  return TOTE_OK;
}

int program_bidder_free(tote_read_filter_bidder *bidder) {
  bidder->state.reset();
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_program(struct tote *t, const char *command) noexcept {
  return __tote_guard(t, [&] {
    return tote_read_support_compression_program_signature(t, command, nullptr, 0);
  });
}

int tote_read_support_compression_program_signature(struct tote *t, const char *command,
                                                     const void *signature, size_t length) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    if (bidder == nullptr) return TOTE_FATAL;
    std::unique_ptr<program_bidder> state;
    try {
      state = std::make_unique<program_bidder>();
      state->command = command != nullptr ? command : "";
      if (signature != nullptr && length > 0) {
        const auto *bytes = static_cast<const unsigned char *>(signature);
        state->signature.assign(bytes, bytes + length);
      }
    } catch (const std::bad_alloc &) {
      return TOTE_FATAL;
    }
    bidder->state = std::move(state);
    bidder->bid = program_bid;
    bidder->init = program_init;
    bidder->options = nullptr;
    bidder->free = program_bidder_free;
    return TOTE_OK;
  });
}
