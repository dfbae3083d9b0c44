// Fuzz target: reading through a real descriptor, so that the descriptor
// and file-name sources (seekable and not) and the direct copy of entry
// data into a descriptor run on fuzzed input.  Every filter and format is
// supported.
//
// Byte 0 picks the set-up:
//   bits 0-1  source: memfd by descriptor, memfd by name (/proc/self/fd/N),
//             pipe by descriptor, pipe by name
//   bits 2-3  data: read into a buffer, skipped, copied into a memfd
//             (tote_read_data_into_fd, the direct copy where the source
//             allows), copied into a pipe that is drained as it fills
//   bits 4-6  the block size of the source
// The rest of the input is the archive.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_read_harness.h"

namespace {

// Fills `fd` with the whole input (a memfd grows; a pipe is sized to hold
// it, so no second thread is needed).  False when that cannot be done.
bool fill(int fd, const uint8_t *data, size_t size, bool is_pipe) {
  if (is_pipe && size > 0 && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)) < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const size_t block_sizes[] = {1, 7, 512, 4096, 10240, 65536, 1 << 20, 3};
  const int source = data[0] & 3;
  const int data_mode = (data[0] >> 2) & 3;
  const size_t block = block_sizes[(data[0] >> 4) & 7];
  ++data;
  --size;

  int fd = -1;
  int pipe_write = -1;
  const bool is_pipe = source >= 2;
  if (is_pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    fd = fds[0];
    pipe_write = fds[1];
    if (!fill(pipe_write, data, size, true)) {
      close(fd);
      close(pipe_write);
      return 0;
    }
    close(pipe_write);
  } else {
    fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (!fill(fd, data, size, false) || lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      return 0;
    }
  }

  struct tote *a = tote_read_new();
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  int opened;
  if ((source & 1) == 0) {
    opened = tote_read_open_fd(a, fd, block);
  } else {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    opened = tote_read_open_filename(a, name.c_str(), block);
  }

  if (opened == TOTE_OK && data_mode < 2) {
    fuzz_read_setup setup{};
    setup.max_entries = 1000;
    fuzz_walk_entries(a, setup, data_mode == 1);
  } else if (opened == TOTE_OK) {
    // Copies into a memfd (truncated between entries) or a pipe kept
    // non-blocking and drained after each entry, which may refuse part of
    // a large entry: a short write is an error the reader must report.
    int out = -1, drain = -1;
    if (data_mode == 2) {
      out = memfd_create("fuzz-data", MFD_CLOEXEC);
    } else {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        drain = fds[0];
        out = fds[1];
      }
    }
    struct tote_entry *entry = nullptr;
    int retries = 0;
    for (int guard = 0; out >= 0 && guard < 1000; ++guard) {
      int r = tote_read_next_header(a, &entry);
      if (r == TOTE_RETRY) {
        if (++retries >= 16) break;
        continue;
      }
      if (r == TOTE_EOF || r == TOTE_FATAL || entry == nullptr) break;
      if (tote_entry_size(entry) > (INT64_C(1) << 24)) {
        if (tote_read_data_skip(a) == TOTE_FATAL) break;
        continue;
      }
      if (data_mode == 2 && (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)) break;
      int copied = tote_read_data_into_fd(a, out);
      if (drain >= 0) {
        char sink[65536];
        while (read(drain, sink, sizeof sink) > 0) {
        }
      }
      if (copied == TOTE_FATAL) break;
    }
    if (out >= 0) close(out);
    if (drain >= 0) close(drain);
  }
  tote_read_finish(a);
  close(fd);
  return 0;
}
