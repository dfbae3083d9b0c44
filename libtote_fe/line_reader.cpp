// Line reader for name lists: splits a file or standard input into names
// ending at LF/CR (blank lines skipped) or at NUL bytes (empty names kept).
//
// The buffer holds [line_start, buffer_end) as pending text; reads never
// fill its last byte, so a final unterminated line can always be closed
// with a NUL in place. The buffer doubles only when it is full.
#include "io.h"
#include "tofe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

struct tofe_line_reader {
  int fd = -1;                 // -1 once end of input has been seen
  bool is_stdin = false;
  std::vector<char> buffer;    // size() is the capacity
  size_t buffer_end = 0;       // end of the valid bytes
  size_t line_start = 0;       // start of the line being assembled
  size_t line_end = 0;         // next byte to examine
  std::string path_copy;
  int null_separated = 0;
};

namespace {

constexpr size_t kInitialCapacity = 8192;

void close_input(struct tofe_line_reader &reader) {
  if (reader.fd >= 0 && !reader.is_stdin) ::close(reader.fd);
  reader.fd = -1;
}

// Makes room after the pending text and reads once into it.
void refill(struct tofe_line_reader &reader) {
  if (reader.line_start > 0) {
    size_t pending = reader.buffer_end - reader.line_start;
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.line_start, pending);
    reader.line_end -= reader.line_start;
    reader.buffer_end = pending;
    reader.line_start = 0;
  }
  size_t capacity = reader.buffer.size();
  if (reader.buffer_end + 1 >= capacity) {
    size_t doubled = capacity * 2;
    if (capacity > std::numeric_limits<size_t>::max() / 2 || doubled <= capacity ||
        doubled > reader.buffer.max_size())
      tofe_errc(1, ENOMEM, "Line too long in %s", reader.path_copy.c_str());
    try {
      reader.buffer.resize(doubled);
    } catch (const std::bad_alloc &) {
      tofe_errc(1, ENOMEM, "Line too long in %s", reader.path_copy.c_str());
    }
    capacity = doubled;
  }
  size_t room = capacity - 1 - reader.buffer_end;
  ssize_t got = tofe_read(reader.fd, reader.buffer.data() + reader.buffer_end, room);
  if (got < 0) tofe_errc(1, errno, "Can't read %s", reader.path_copy.c_str());
  if (got == 0) {
    close_input(reader);
    return;
  }
  reader.buffer_end += static_cast<size_t>(got);
}

}  // namespace

struct tofe_line_reader *tofe_line_reader(const char *path, int null_separated) {
  if (path == nullptr) path = "-";
  std::unique_ptr<struct tofe_line_reader> reader;
  try {
    reader = std::make_unique<struct tofe_line_reader>();
    reader->path_copy = path;
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "Can't open %s", path);
  }
  reader->null_separated = null_separated;
  if (std::strcmp(path, "-") == 0) {
    reader->fd = STDIN_FILENO;
    reader->is_stdin = true;
  } else {
    int fd;
    do {
      fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) tofe_errc(1, errno, "Couldn't open %s", path);
    reader->fd = fd;
  }
  try {
    reader->buffer.resize(kInitialCapacity);
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "Can't read %s", path);
  }
  return reader.release();
}

const char *tofe_line_reader_next(struct tofe_line_reader *reader) {
  if (reader == nullptr) return nullptr;
  char *text = reader->buffer.data();
  for (;;) {
    while (reader->line_end < reader->buffer_end) {
      size_t at = reader->line_end;
      char c = text[at];
      if (reader->null_separated) {
        if (c == '\0') {
          size_t start = reader->line_start;
          reader->line_start = reader->line_end = at + 1;
          return text + start;
        }
      } else if (c == '\n' || c == '\r') {
        text[at] = '\0';
        size_t start = reader->line_start;
        reader->line_start = reader->line_end = at + 1;
        if (at > start) return text + start;
        continue;
      }
      reader->line_end = at + 1;
    }
    if (reader->fd < 0) break;
    refill(*reader);
    text = reader->buffer.data();
  }
  if (reader->line_end > reader->line_start) {
    // buffer_end < capacity always holds: reads leave the last byte free.
    text[reader->buffer_end] = '\0';
    size_t start = reader->line_start;
    reader->line_start = reader->line_end = reader->buffer_end;
    return text + start;
  }
  return nullptr;
}

void tofe_line_reader_free(struct tofe_line_reader *reader) {
  std::unique_ptr<struct tofe_line_reader> owned(reader);
  if (owned) close_input(*owned);
}
