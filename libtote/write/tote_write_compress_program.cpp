/*
 * External program as the compression stage: the archive bytes go to a
 * child process's standard input, and whatever it writes to its standard
 * output goes to the client writer, in the pieces the child produced (no
 * blocking and no padding of the last piece).
 *
 * Both pipe ends are non-blocking on our side.  Whenever the child's input
 * is full its output is drained, so neither pipe can stall it; poll()
 * sleeps only when neither direction can move.  SIGPIPE is ignored while
 * children run, so a child that stops reading shows up as EPIPE here.  The
 * child is always reaped before the stage's state is released.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/tote_io.h"
#include "core/tote_program_child.h"
#include "write/tote_write_private.h"

namespace {

/* The handle's compression name once the stage has released its own. */
constexpr const char *kGenericName = "program";

struct program_config : tote_write_private_data {
  std::string command;
};

struct program_state : tote_write_private_data {
  std::string name;  /* "Program: " + command */
  pid_t child = -1;
  int child_stdin = -1;
  int child_stdout = -1;
  std::vector<unsigned char> buffer;  /* output read from the child */
  /* Set once the child was reaped early, after its input broke. */
  bool reaped = false;
  int reaped_status = 0;

  void close_stdin() {
    if (child_stdin >= 0) close(child_stdin);
    child_stdin = -1;
  }
  void close_stdout() {
    if (child_stdout >= 0) close(child_stdout);
    child_stdout = -1;
  }
  /* Closes both pipes and reaps the child; its wait status, or -1. */
  int stop() {
    close_stdin();
    close_stdout();
    int status = 0;
    if (child > 0) {
      if (__tote_wait_child(child, &status) < 0) status = -1;
      child = -1;
    }
    return status;
  }
  ~program_state() override { stop(); }
};

program_state *state_of(tote_write *a) {
  return static_cast<program_state *>(a->compressor.data.get());
}

program_config *config_of(tote_write *a) {
  return static_cast<program_config *>(a->compressor.config.get());
}

/* Passes count bytes of the child's output on to the client. */
int deliver(tote_write *a, program_state *state, size_t count) {
  return __tote_write_client_output(a, state->buffer.data(), count);
}

/* Writes some of the bytes to the child, draining its output whenever its
 * input is full.  The count written (> 0); 0 when the child's input was
 * closed; -1 on failure. */
ssize_t child_write(tote_write *a, program_state *state, const unsigned char *p, size_t length) {
  if (state->child_stdin == -1 || length == 0) return -1;
  for (;;) {
    ssize_t written;
    do {
      written = write(state->child_stdin, p, length);
    } while (written < 0 && errno == EINTR);
    if (written > 0) return written;
    if (written == 0) {
      state->close_stdin();
      __tote_set_blocking(state->child_stdout, true);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;

    if (state->child_stdout == -1) {
      __tote_set_blocking(state->child_stdin, true);
      __tote_check_child(state->child_stdin, -1);
      continue;
    }
    ssize_t got = __tote_io_read(state->child_stdout, state->buffer.data(), state->buffer.size());
    if (got == 0 || (got < 0 && errno == EPIPE)) {
      state->close_stdout();
      __tote_set_blocking(state->child_stdin, true);
      continue;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      __tote_check_child(state->child_stdin, state->child_stdout);
      continue;
    }
    if (deliver(a, state, static_cast<size_t>(got)) != TOTE_OK) return -1;
  }
}

int drain_child(tote_write *a, program_state *state);

/* The reason for a broken pipe to the child: a child that failed (one
 * that could not even be started exits with 254) is the clearer message. */
int report_write_failure(tote_write *a, program_state *state) {
  if (a->error != nullptr && a->error[0] != '\0') return TOTE_FATAL;  /* the client's */
  if (!state->reaped && state->child_stdin == -1 && state->child_stdout == -1)
    state->reaped = true;  /* nothing left to drain */
  if (!state->reaped) {
    /* The child stopped reading: pass on what it still writes, reap it. */
    if (drain_child(a, state) != TOTE_OK) return TOTE_FATAL;
    state->reaped_status = state->stop();
    state->reaped = true;
  }
  if (state->reaped_status != 0)
    tote_set_error(a, EIO, "Filter exited with failure.");
  else
    tote_set_error(a, EIO, "Can't write to filter");
  return TOTE_FATAL;
}

int program_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  program_state *state = state_of(a);
  if (state->reaped) return report_write_failure(a, state);
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;
  while (remaining > 0) {
    ssize_t written = child_write(a, state, p, remaining);
    if (written <= 0) return report_write_failure(a, state);
    p += written;
    remaining -= static_cast<size_t>(written);
  }
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

/* Closes the child's input and passes on the rest of its output. */
int drain_child(tote_write *a, program_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  state->close_stdin();
  __tote_set_blocking(state->child_stdout, true);
  while (state->child_stdout != -1) {
    ssize_t got = __tote_io_read(state->child_stdout, state->buffer.data(), state->buffer.size());
    if (got == 0 || (got < 0 && errno == EPIPE)) break;
    if (got < 0) {
      tote_set_error(a, errno, "Read from filter failed unexpectedly.");
      return TOTE_FATAL;
    }
    if (deliver(a, state, static_cast<size_t>(got)) != TOTE_OK) return TOTE_FATAL;
  }
  return TOTE_OK;
}

int program_finish(tote_write *a) {
  program_state *state = state_of(a);
  int status = TOTE_OK;
  if (state != nullptr) {
    status = drain_child(a, state);
    int wait_status = state->reaped ? state->reaped_status : state->stop();
    if (wait_status != 0) {
      /* The child's failure explains any broken pipe met before it. */
      tote_clear_error(a);
      tote_set_error(a, EIO, "Filter exited with failure.");
      status = TOTE_FATAL;
    }
    a->compression_name = kGenericName;
  }
  a->compressor.data.reset();
  a->compressor.config.reset();
  return status;
}

int program_init(tote_write *a) {
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;
  program_config *config = config_of(a);

  std::unique_ptr<program_state> state;
  try {
    state = std::make_unique<program_state>();
    state->name = "Program: ";
    if (config != nullptr) state->name += config->command;
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate data for compression");
    return TOTE_FATAL;
  }
  a->compression_code = TOTE_COMPRESSION_PROGRAM;
  if (__tote_write_allocate_block(a, state->buffer) != TOTE_OK) return TOTE_FATAL;
  state->child = __tote_create_child(config != nullptr ? config->command.c_str() : "",
                                     &state->child_stdin, &state->child_stdout);
  if (state->child == -1) {
    state->child_stdin = -1;
    state->child_stdout = -1;
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Can't initialise filter");
    return TOTE_FATAL;
  }
  a->compression_name = state->name.c_str();
  a->compressor.data = std::move(state);
  a->compressor.write = program_write;
  a->compressor.finish = program_finish;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_program(struct tote *handle, const char *command) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_program");
    __tote_write_replace_compressor(a);
    if (command == nullptr) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No program given for the compression stage");
      return TOTE_FATAL;
    }
    auto config = std::make_unique<program_config>();
    config->command = command;
    a->compressor.config = std::move(config);
    a->compressor.init = program_init;
    a->compressor.finish = program_finish;
    a->compression_code = TOTE_COMPRESSION_PROGRAM;
    a->compression_name = kGenericName;
    return TOTE_OK;
  });
}
