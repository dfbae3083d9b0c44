/*
 * The write core: the writing kind of handle, its calling order
 *
 *   new -> (format, stage, options, blocking) -> open -> { header, data* }*
 *       -> close -> finish
 *
 * and the services shared by format writers and compression stages.  The
 * core writes no archive bytes itself: format writers emit through the
 * stage's write operation, stages deliver to the client writer.
 *
 * States: NEW until open; HEADER between entries; DATA after a header
 * passed the skip-file check; CLOSED after close; FATAL once the output is
 * unusable (a failed open, or a stage that could not write), after which
 * every header, data and finish-entry call reports TOTE_FATAL.
 */
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "core/tote_option_items.h"
#include "write/tote_write_private.h"

namespace {

constexpr const char *kNoWriter =
    "No write callback is registered?  This is probably an internal programming error.";

int write_close(struct tote *);
int write_finish(struct tote *);
int write_header(struct tote *, struct tote_entry *);
int write_finish_entry(struct tote *);
ssize_t write_data(struct tote *, const void *, size_t);

const tote_vtable write_operations = {
    write_close, write_finish, write_header, write_finish_entry, write_data, nullptr,
};

/* A handle whose output failed earlier: keep the first reason visible. */
int refuse_fatal(tote_write *a) {
  if (a->error == nullptr || a->error[0] == '\0')
    tote_set_error(a, TOTE_ERRNO_MISC, "Archive output is unusable after an earlier fatal error");
  return TOTE_FATAL;
}

/* Notes a fatal result so later calls refuse cleanly. */
int mark(tote_write *a, int status) {
  if (status == TOTE_FATAL) a->state = TOTE_STATE_FATAL;
  return status;
}

int finish_current_entry(tote_write *a) {
  int status = TOTE_OK;
  if (a->state == TOTE_STATE_DATA && a->entry_open && a->format.finish_entry != nullptr)
    status = a->format.finish_entry(a);
  a->entry_open = false;
  if (a->state == TOTE_STATE_DATA) a->state = TOTE_STATE_HEADER;
  return mark(a, status);
}

int write_finish_entry(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA | TOTE_STATE_FATAL,
                     "tote_write_finish_entry");
  if (a->state == TOTE_STATE_FATAL) return refuse_fatal(a);
  return finish_current_entry(a);
}

int write_header(struct tote *handle, struct tote_entry *entry) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA | TOTE_STATE_FATAL,
                     "tote_write_header");
  if (a->state == TOTE_STATE_FATAL) return refuse_fatal(a);
  tote_clear_error(a);

  int finished = finish_current_entry(a);
  if (finished < TOTE_OK && finished != TOTE_WARN) return finished;

  if (entry == nullptr) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No entry given to tote_write_header");
    return TOTE_FAILED;
  }
  if (a->skip_file_dev != 0 && a->skip_file_dev == static_cast<int64_t>(tote_entry_dev(entry)) &&
      a->skip_file_ino != 0 && a->skip_file_ino == tote_entry_ino64(entry)) {
    tote_set_error(a, 0, "Can't add archive to itself");
    return TOTE_FAILED;
  }
  if (a->format.write_header == nullptr) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No archive format was selected for writing");
    return mark(a, TOTE_FATAL);
  }

  int status = a->format.write_header(a, entry);
  a->state = TOTE_STATE_DATA;
  a->entry_open = status >= TOTE_WARN;
  mark(a, status);
  return __tote_worse(finished, status);
}

ssize_t write_data(struct tote *handle, const void *buffer, size_t length) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_DATA | TOTE_STATE_FATAL, "tote_write_data");
  if (a->state == TOTE_STATE_FATAL) return refuse_fatal(a);
  tote_clear_error(a);
  /* A refused header opened no entry: its data has nowhere to go. */
  if (!a->entry_open || a->format.write_data == nullptr) return 0;
  ssize_t written = a->format.write_data(a, buffer, length);
  if (written == TOTE_FATAL) a->state = TOTE_STATE_FATAL;
  return written;
}

int write_close(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_close");
  /* The stage's buffers are gone after the first close. */
  if (a->state == TOTE_STATE_CLOSED) return TOTE_OK;
  tote_clear_error(a);

  int status = TOTE_OK;
  /* Whatever happens while the archive is ended (an exception from a
   * client's writer, say), the stage is released and the client's closer
   * runs, so that the handle can always be freed. */
  try {
    if (a->state == TOTE_STATE_DATA && a->entry_open && a->format.finish_entry != nullptr)
      status = __tote_worse(status, a->format.finish_entry(a));
    a->entry_open = false;
    if (a->format.finish != nullptr) status = __tote_worse(status, a->format.finish(a));
    __tote_write_replace_format(a);  /* destroy, with the operations cleared */
    if (a->compressor.finish != nullptr) status = __tote_worse(status, a->compressor.finish(a));
  } catch (...) {
    tote_set_error(a, ENOMEM, "Out of memory");
    status = TOTE_FATAL;
    a->entry_open = false;
    __tote_write_replace_format(a);
  }
  /* Nothing may reach the stage once it has released its state. */
  a->compressor.write = nullptr;
  a->compressor.finish = nullptr;
  a->compressor.data.reset();
  a->compressor.config.reset();
  /* Called at most once, even when it throws. */
  tote_close_callback *closer = a->client_closer;
  a->client_closer = nullptr;
  if (closer != nullptr) status = __tote_worse(status, closer(a, a->client_data));
  a->client_writer = nullptr;
  a->sink_fd = -1;
  a->sink_is_device = false;
  a->client_opener = nullptr;
  a->state = TOTE_STATE_CLOSED;
  return status;
}

int write_finish(struct tote *handle) {
  tote_write *a = tote_write_cast(handle);
  __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_finish");
  std::unique_ptr<tote_write> owner(a);  /* freed on every path */
  int status = TOTE_OK;
  if (a->state != TOTE_STATE_CLOSED) {
    try {
      status = write_close(a);
    } catch (...) {
      status = TOTE_FATAL;  /* nobody is left to read the error */
    }
  }
  __tote_string_free(&owner->error_string);
  owner->error = nullptr;
  owner->magic = 0;
  return status;
}

/* Runs option items through one module's options operation; `taken`
 * (when given) counts the items the module accepted. */
int apply_options(tote_write *a, const char *options, const char *module,
                  int (*handler)(tote_write *, const char *, const char *),
                  const char *malformed_message, int *taken = nullptr) {
  char key[64];
  char value[64];
  int result = TOTE_OK;
  const char *cursor = options;
  for (;;) {
    int used = __tote_parse_options(cursor, module != nullptr ? module : "", sizeof key, key,
                                    sizeof value, value);
    if (used == 0) return result;
    if (used < 0) {
      tote_set_error(a, TOTE_ERRNO_MISC, "%s", malformed_message);
      return TOTE_WARN;
    }
    int status = handler(a, key, value[0] == '\0' ? nullptr : value);
    if (status == TOTE_FATAL) return TOTE_FATAL;
    if (status < TOTE_OK) {
      // TOTE_FAILED: the module knows the key but refuses the value.
      tote_set_error(a, TOTE_ERRNO_MISC, "Unsupported option ``%s''", key);
      result = status == TOTE_FAILED ? TOTE_FAILED : (result == TOTE_FAILED ? result : TOTE_WARN);
    } else if (taken != nullptr) {
      ++*taken;
    }
    cursor += used;
  }
}

/* The combined options call, item by item: an item must be taken by the
 * module it names, or without a module by the format or the stage.  An
 * item for a module this handle does not use is ignored when the module
 * exists; anything else is reported as "Undefined option: module:key". */
int set_all_options(tote_write *a, const char *options) {
  tote_clear_error(a);
  if (options == nullptr || options[0] == '\0') return TOTE_OK;
  int result = TOTE_OK;
  std::string undefined;
  std::string bad_value;  // an item whose module took the key but not the value
  std::string notice;     // a warning a module left while taking an item
  for (const tote_option_item &item : __tote_option_items(options)) {
    char key[64];
    char value[64];
    if (item.text.empty() ||
        __tote_parse_options(item.text.c_str(), item.module.c_str(), sizeof key, key,
                             sizeof value, value) < 0) {
      result = TOTE_WARN;
      continue;
    }
    int taken = 0;
    int format_status = TOTE_OK;
    int stage_status = TOTE_OK;
    tote_clear_error(a);
    if (a->format.options != nullptr &&
        (format_status = apply_options(a, item.text.c_str(),
                                       a->format.format_name != nullptr ? a->format.format_name : "",
                                       a->format.options, "Malformed options string.", &taken)) ==
            TOTE_FATAL)
      return TOTE_FATAL;
    if (a->compressor.options != nullptr &&
        (stage_status = apply_options(a, item.text.c_str(),
                                      a->compression_name != nullptr ? a->compression_name : "",
                                      a->compressor.options, "Illegal format options.", &taken)) ==
            TOTE_FATAL)
      return TOTE_FATAL;
    if (taken > 0) {
      const char *left = tote_error_string(a);
      if (notice.empty() && left != nullptr && left[0] != '\0') notice = left;
      continue;
    }
    const bool format_named = a->format.format_name != nullptr && item.module == a->format.format_name;
    const bool stage_named = a->compression_name != nullptr && item.module == a->compression_name;
    const bool in_use = format_named || stage_named;
    if (!item.module.empty() && !in_use && __tote_known_option_module(item.module)) continue;
    if ((format_named && format_status == TOTE_FAILED) ||
        (stage_named && stage_status == TOTE_FAILED)) {
      if (bad_value.empty()) bad_value = item.text;
      continue;
    }
    if (undefined.empty())
      undefined = item.module.empty() ? item.key : item.module + ":" + item.key;
  }
  tote_clear_error(a);
  if (!undefined.empty()) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Undefined option: %s", undefined.c_str());
    return TOTE_WARN;
  }
  if (!bad_value.empty()) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid option value: %s", bad_value.c_str());
    return TOTE_WARN;
  }
  if (result != TOTE_OK) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Malformed options string.");
  } else if (!notice.empty()) {
    // Taken, with a warning the caller may show (zstd's high levels).
    tote_set_error(a, TOTE_ERRNO_MISC, "%s", notice.c_str());
  }
  return result;
}

}  // namespace

/* ---- Shared services -------------------------------------------------- */

int __tote_write_output(tote_write *a, const void *buffer, size_t length) {
  if (a->compressor.write == nullptr) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Archive output is not open");
    return TOTE_FATAL;
  }
  return a->compressor.write(a, buffer, length);
}

int __tote_write_nulls(tote_write *a, uint64_t count) {
  while (count > 0) {
    size_t chunk = count < a->nulls.size() ? static_cast<size_t>(count) : a->nulls.size();
    int status = __tote_write_output(a, a->nulls.data(), chunk);
    if (status != TOTE_OK) return status;
    count -= chunk;
  }
  return TOTE_OK;
}

void __tote_write_replace_format(tote_write *a) {
  int (*destroy)(tote_write *) = a->format.destroy;
  /* No operation of the old writer may run once its state is gone. */
  a->format.options = nullptr;
  a->format.finish = nullptr;
  a->format.destroy = nullptr;
  a->format.finish_entry = nullptr;
  a->format.write_header = nullptr;
  a->format.write_data = nullptr;
  a->format.verbatim_data = nullptr;
  if (destroy != nullptr) destroy(a);
  a->format.format_data.reset();
  a->format.format_name = nullptr;
}

void __tote_write_replace_compressor(tote_write *a) {
  a->compressor.init = nullptr;
  a->compressor.options = nullptr;
  a->compressor.finish = nullptr;
  a->compressor.write = nullptr;
  a->compressor.data.reset();
  a->compressor.config.reset();
}

int __tote_write_client_open(tote_write *a) {
  if (a->client_opener == nullptr) return TOTE_OK;
  return a->client_opener(a, a->client_data);
}

int __tote_write_require_client(tote_write *a, int error_number, const char *message) {
  if (a->client_writer != nullptr) return TOTE_OK;
  tote_set_error(a, error_number, "%s", message != nullptr ? message : kNoWriter);
  return TOTE_FATAL;
}

int __tote_write_client_output(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  const char *p = static_cast<const char *>(buffer);
  while (length > 0) {
    ssize_t written = a->client_writer(a, a->client_data, p, length);
    if (written <= 0) {
      if (a->error == nullptr) tote_set_error(a, TOTE_ERRNO_MISC, "Write error");
      return TOTE_FATAL;
    }
    size_t taken = static_cast<size_t>(written) < length ? static_cast<size_t>(written) : length;
    a->raw_position += static_cast<int64_t>(taken);
    p += taken;
    length -= taken;
  }
  return TOTE_OK;
}

/* ---- Entry data from a descriptor ------------------------------------ */

namespace {

/* Puts back bytes read from fd that the entry did not take. */
void unread(int fd, size_t count) {
  if (count > 0) (void)lseek(fd, -static_cast<off_t>(count), SEEK_CUR);
}

/* Any format writer and stage: read into the handle's buffer, hand the
 * bytes to the writer.  room: what the entry still takes (-1: unknown). */
int64_t data_from_fd_through_writer(tote_write *a, int fd, int64_t length, int64_t room) {
  unsigned char *buffer = __tote_write_fd_copy_buffer(a);
  if (buffer == nullptr) return TOTE_FATAL;
  const size_t size = a->fd_copy_buffer.size();
  int64_t total = 0;
  while (total < length) {
    int64_t want = length - total;
    if (room >= 0 && room - total < want) want = room - total;
    if (want <= 0) break;
    size_t ask = static_cast<uint64_t>(want) < size ? static_cast<size_t>(want) : size;
    ssize_t got = __tote_write_source_read(fd, buffer, ask);
    if (got < 0) {
      tote_set_error(a, errno, "Read error on descriptor %d", fd);
      return TOTE_WARN;
    }
    if (got == 0) break;
    ssize_t written = a->format.write_data(a, buffer, static_cast<size_t>(got));
    if (written < 0) {
      if (written == TOTE_FATAL) {
        a->state = TOTE_STATE_FATAL;
        return TOTE_FATAL;
      }
      unread(fd, static_cast<size_t>(got));
      return TOTE_FAILED;  /* refused by the writer, not a read error */
    }
    total += written;
    if (written < got) {
      unread(fd, static_cast<size_t>(got - written));
      break;
    }
  }
  return total;
}

}  // namespace

unsigned char *__tote_write_fd_copy_buffer(tote_write *a) {
  constexpr size_t kFdCopyBuffer = 64 * 1024;
  if (a->fd_copy_buffer.empty()) {
    try {
      a->fd_copy_buffer.assign(kFdCopyBuffer, 0);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate a read buffer");
      return nullptr;
    }
  }
  return a->fd_copy_buffer.data();
}

extern "C" int64_t tote_write_data_from_fd(struct tote *handle, int fd, int64_t length) noexcept {
  return __tote_guarded<int64_t>(handle, TOTE_FATAL, [&]() -> int64_t {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_DATA | TOTE_STATE_FATAL,
                       "tote_write_data_from_fd");
    if (a->state == TOTE_STATE_FATAL) return refuse_fatal(a);
    tote_clear_error(a);
    if (length < 0) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Negative length given to tote_write_data_from_fd");
      return TOTE_FAILED;
    }
    if (!a->entry_open || a->format.write_data == nullptr || length == 0) return 0;

    /* When the writer stores the bytes as they are, nothing transforms
     * them on the way and the sink is a regular file, the stage reads them
     * into its long run buffer or has the kernel copy them.  Otherwise they
     * are read in pieces and handed to the writer. */
    int64_t room = a->format.verbatim_data != nullptr ? a->format.verbatim_data(a, 0) : -1;
    if (room < 0 || a->compressor.init != __tote_write_blocking_init || a->sink_fd < 0)
      return data_from_fd_through_writer(a, fd, length, room);

    uint64_t taken = 0;
    uint64_t want = static_cast<uint64_t>(length < room ? length : room);
    int status = __tote_write_blocking_from_fd(a, fd, want, &taken);
    a->format.verbatim_data(a, taken);
    if (status == TOTE_FATAL) {
      a->state = TOTE_STATE_FATAL;
      return TOTE_FATAL;
    }
    if (status != TOTE_OK) return status;
    return static_cast<int64_t>(taken);
  });
}

/* ---- Creation, open, configuration ----------------------------------- */

extern "C" struct tote *tote_write_new(void) noexcept {
  return __tote_guarded<struct tote *>(nullptr, nullptr, [&]() -> struct tote * {
    auto a = std::make_unique<tote_write>();
    a->nulls.assign(a->null_length, 0);
    a->magic = TOTE_WRITE_MAGIC;
    a->state = TOTE_STATE_NEW;
    a->vtable = &write_operations;
    a->bytes_per_block = 10240;
    a->bytes_in_last_block = -1;
    tote_write_set_compression_none(a.get());
    return a.release();
  });
}

extern "C" int tote_write_open(struct tote *handle, void *client_data,
                               tote_open_callback *opener, tote_write_callback *writer,
                               tote_close_callback *closer) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_open");
    tote_clear_error(a);
    a->state = TOTE_STATE_HEADER;
    a->client_data = client_data;
    a->client_writer = writer;
    a->client_opener = opener;
    a->client_closer = closer;
    a->sink_fd = -1;  /* the ready-made file sinks set it in their open */
    a->sink_is_device = false;
    a->copy_range_refused = false;
    a->copy_range_worked = false;

    if (a->compressor.init == nullptr) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No compression stage was selected");
      return mark(a, TOTE_FATAL);
    }
    /* Plain blocking accepts 0 (unblocked output); a compressor needs a
     * real block to fill. */
    if (a->bytes_per_block < 0 ||
        (a->bytes_per_block == 0 && a->compressor.init != __tote_write_blocking_init)) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Invalid block size %d for this output",
                     a->bytes_per_block);
      return mark(a, TOTE_FATAL);
    }
    int status = a->compressor.init(a);
    if (status != TOTE_OK) {
      /* The stage is not running: later calls must not reach it. */
      a->compressor.write = nullptr;
      a->state = TOTE_STATE_FATAL;
    }
    return status;
  });
}

extern "C" int tote_write_set_bytes_per_block(struct tote *handle, int bytes_per_block) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_bytes_per_block");
    if (bytes_per_block < 0) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Invalid block size %d", bytes_per_block);
      return TOTE_FATAL;
    }
    a->bytes_per_block = bytes_per_block;
    return TOTE_OK;
  });
}

extern "C" int tote_write_get_bytes_per_block(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_get_bytes_per_block");
    return a->bytes_per_block;
  });
}

extern "C" int tote_write_set_bytes_in_last_block(struct tote *handle, int bytes_in_last_block) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_bytes_in_last_block");
    a->bytes_in_last_block = bytes_in_last_block;
    return TOTE_OK;
  });
}

extern "C" int tote_write_get_bytes_in_last_block(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_get_bytes_in_last_block");
    return a->bytes_in_last_block;
  });
}

extern "C" int tote_write_set_skip_file(struct tote *handle, int64_t device, int64_t inode) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_skip_file");
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
    return TOTE_OK;
  });
}

/* ---- Options ---------------------------------------------------------- */

extern "C" int tote_write_set_format_options(struct tote *handle, const char *options) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_format_options");
    tote_clear_error(a);
    if (options == nullptr || options[0] == '\0') return TOTE_OK;
    if (a->format.options == nullptr) return TOTE_OK;
    return apply_options(a, options, a->format.format_name, a->format.options,
                         "Malformed options string.");
  });
}

extern "C" int tote_write_set_compressor_options(struct tote *handle, const char *options) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compressor_options");
    tote_clear_error(a);
    if (options == nullptr || options[0] == '\0') return TOTE_OK;
    if (a->compressor.options == nullptr) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Unsupported option ``%s''", options);
      return TOTE_WARN;
    }
    return apply_options(a, options, a->compression_name, a->compressor.options,
                         "Illegal format options.");
  });
}

extern "C" int tote_write_set_options(struct tote *handle, const char *options) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_options");
    return set_all_options(tote_write_cast(handle), options);
  });
}
