/*
 * The read core: the reading handle, filter bidding (which stacks
 * decompression stages over the client stage), format bidding, the
 * read-ahead buffer every filter and format reads through, header and
 * data calls, option strings, close and finish.
 *
 * Each stage hands out blocks of its own output.  A read-ahead request
 * that fits in the current block is answered with a pointer into that
 * block; only a request that straddles blocks is assembled in the stage's
 * copy buffer, which grows by doubling and lives as long as the stage.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

constexpr int64_t kMaxClientSkipRequest = int64_t{1} << 62;

/* Below this a direct copy saves nothing: the next read-ahead block,
 * which the following header needs anyway, brings such a tail along. */
constexpr int64_t kMinDirectCopy = 32768;

/* Returned for a zero-byte look-ahead when nothing is buffered yet. */
const char kEmptyBlock[1] = {0};

tote_read *as_read(struct tote *t) { return static_cast<tote_read *>(t); }

/* Marks a stage failed and keeps the error the failure was reported with,
 * so every later request beyond the buffered bytes reports the same one
 * (the handle's error text is cleared at each public call). */
void fail_stage(tote_read_filter *filter) {
  if (!filter->fatal) {
    filter->fatal = true;
    tote_read *a = filter->archive;
    filter->failure_errno = a->error_number;
    try {
      filter->failure_message = a->error != nullptr ? a->error : "";
    } catch (const std::bad_alloc &) {
      filter->failure_message.clear();
    }
  }
  filter->client_buff = nullptr;
  filter->client_next = nullptr;
  filter->client_total = 0;
  filter->client_avail = 0;
}

/* Sets the handle's error to the failure a stage met. */
void report_failure(tote_read_filter *f) {
  tote_read *a = f->archive;
  tote_clear_error(a);
  if (!f->failure_message.empty()) {
    tote_set_error(a, f->failure_errno, "%s", f->failure_message.c_str());
  } else if (f->bidder != nullptr) {
    tote_set_error(a, f->failure_errno != 0 ? f->failure_errno : TOTE_ERRNO_MISC,
                   "%s decompression failed", f->name != nullptr ? f->name : "Stream");
  } else {
    tote_set_error(a, f->failure_errno != 0 ? f->failure_errno : TOTE_ERRNO_MISC,
                   "Error reading archive");
  }
}

/* Read-ahead on a failed stage.  What the stage produced before failing
 * is still in the copy buffer and is served as usual; a request beyond
 * it reports the failure.  Bidders looking at the top stage are the
 * exception: to them the stage simply ends after those bytes, so that a
 * bidder asking far ahead does not turn a readable prefix into an error
 * (the failure comes when a reader actually needs the missing bytes). */
const void *ahead_on_failed_stage(tote_read_filter *f, size_t min, ssize_t &avail) {
  if (f->avail > 0 && f->avail >= min) {
    avail = static_cast<ssize_t>(f->avail);
    return f->next;
  }
  tote_read *a = f->archive;
  if (a->bidding && f == a->filter) {
    avail = static_cast<ssize_t>(f->avail);
    return min == 0 ? kEmptyBlock : nullptr;
  }
  report_failure(f);
  avail = TOTE_FATAL;
  return nullptr;
}

/* ---- Client stage ------------------------------------------------------ */

ssize_t client_read_proxy(tote_read_filter *self, const void **block) {
  tote_read *a = self->archive;
  ssize_t got = a->client_reader(a, self->data, block);
  if (got > 0) a->raw_position += got;
  return got;
}

/* Asks the client skipper repeatedly until it returns 0 (so after a
 * complete skip it is called once more with a request of 0).  A negative
 * return stops the loop and is passed on. */
int64_t client_skip_proxy(tote_read_filter *self, int64_t request) {
  tote_read *a = self->archive;
  if (a->client_skipper == nullptr) return 0;
  int64_t total = 0;
  for (;;) {
    int64_t ask = std::min(request, kMaxClientSkipRequest);
    int64_t got = a->client_skipper(a, self->data, ask);
    if (got < 0) return got;
    if (got == 0) break;
    if (got > ask) got = ask;  // a skipper that overshoots is taken at its request
    a->raw_position += got;
    total += got;
    request -= got;
  }
  return total;
}

int client_close_proxy(tote_read_filter *self) {
  tote_read *a = self->archive;
  int r = TOTE_OK;
  if (a->client_closer != nullptr) r = a->client_closer(a, self->data);
  self->data = nullptr;
  return r;
}

/* ---- Operation table ----------------------------------------------------- */

int read_close(struct tote *);
int read_finish(struct tote *);

const tote_vtable *read_vtable() {
  /* The writing slots stay empty: the generic dispatch reports them. */
  static const tote_vtable table = {read_close, read_finish, nullptr, nullptr, nullptr, nullptr};
  return &table;
}

/* ---- Filter chain -------------------------------------------------------- */

/* Closes every stage from the top down, then releases them all. */
int close_filters(tote_read *a) {
  int r = TOTE_OK;
  for (tote_read_filter *f = a->filter; f != nullptr; f = f->upstream) {
    if (f->close != nullptr) {
      r = __tote_worse(r, f->close(f));
      f->close = nullptr;
    }
  }
  a->filter = nullptr;
  a->filter_stages.clear();
  return r;
}

std::unique_ptr<tote_read_filter> new_stage() {
  try {
    return std::make_unique<tote_read_filter>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

/* Filter bidding: rounds repeat until no bidder recognises the top stage. */
int build_stream(tote_read *a) {
  for (;;) {
    tote_read_filter_bidder *best = nullptr;
    int best_bid = 0;
    a->bidding = true;
    for (auto &bidder : a->bidders) {
      if (bidder.bid == nullptr) continue;
      int bid = bidder.bid(&bidder, a->filter);
      if (bid > best_bid) {
        best_bid = bid;
        best = &bidder;
      }
    }
    a->bidding = false;
    if (best == nullptr) {
      /* A source read that failed while the bidders looked (a
       * directory, an I/O error) ends the open here, with the source's
       * message, which the first header call would otherwise clear. */
      if (a->filter->fatal && a->filter->upstream == nullptr) {
        report_failure(a->filter);
        return TOTE_FATAL;
      }
      a->compression_name = a->filter->name;
      a->compression_code = a->filter->code;
      return TOTE_OK;
    }
    /* Input that decompresses to something recognised again would
     * otherwise stack stages without end. */
    if (a->filter_stages.size() > TOTE_READ_MAX_FILTERS) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Input requires too many filters for decoding");
      return TOTE_FATAL;
    }
    std::unique_ptr<tote_read_filter> stage = new_stage();
    if (!stage) {
      tote_set_error(a, ENOMEM, "No memory");
      return TOTE_FATAL;
    }
    stage->bidder = best;
    stage->archive = a;
    stage->upstream = a->filter;
    int r = best->init(stage.get());
    if (r != TOTE_OK) return r;
    __tote_read_filter_started(stage.get());
    tote_read_filter *top = stage.get();
    try {
      a->filter_stages.push_back(std::move(stage));
    } catch (const std::bad_alloc &) {
      if (top->close != nullptr) top->close(top);
      tote_set_error(a, ENOMEM, "No memory");
      return TOTE_FATAL;
    }
    a->filter = top;
    ssize_t avail = 0;
    __tote_read_filter_ahead(top, 1, &avail);
    if (avail < 0) {
      close_filters(a);
      return TOTE_FATAL;
    }
  }
}

/* Format bidding: the highest bid wins, ties to the earlier slot. */
int choose_format(tote_read *a) {
  int best = -1;
  int best_bid = 0;
  a->bidding = true;
  for (int i = 0; i < TOTE_READ_FORMAT_SLOTS; i++) {
    tote_format_descriptor &slot = a->formats[i];
    if (slot.bid == nullptr) continue;
    a->format = &slot;
    int bid = slot.bid(a);
    a->format = nullptr;
    if (bid == TOTE_FATAL) {
      a->bidding = false;
      return TOTE_FATAL;
    }
    if (best < 0 || bid > best_bid) {
      best = i;
      best_bid = bid;
    }
  }
  a->bidding = false;
  if (best < 0)
    __tote_errx(1, "No formats were registered; you must invoke at least one "
                   "tote_read_support_format_XXX function in order to successfully "
                   "read an archive.");
  /* A stream that failed while the formats looked at it is reported as
   * the failure it is, not as an unknown format. */
  if (best_bid < 1 && a->filter->fatal) {
    report_failure(a->filter);
    return TOTE_FATAL;
  }
  if (best_bid < 1) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Unrecognized archive format");
    return TOTE_FATAL;
  }
  /* A failure met while bidding is reported later, by the read that
   * needs the missing bytes. */
  if (a->filter->fatal) tote_clear_error(a);
  a->format = &a->formats[best];
  return TOTE_OK;
}

void reset_data_copy(tote_read *a) {
  a->read_data_block = nullptr;
  a->read_data_offset = 0;
  a->read_data_output_offset = 0;
  a->read_data_remaining = 0;
  a->read_data_pending_status = TOTE_OK;
}

/* The format's skip, or reading blocks to the end.  TOTE_EOF from a
 * format's own skip means the input ended inside the entry. */
int skip_entry_data(tote_read *a) {
  int r;
  if (a->format->read_data_skip != nullptr) {
    r = a->format->read_data_skip(a);
  } else {
    const void *buffer;
    size_t size;
    int64_t offset;
    do {
      r = tote_read_data_block(a, &buffer, &size, &offset);
    } while (r == TOTE_OK);
    if (r == TOTE_EOF) r = TOTE_OK;
  }
  a->state = TOTE_STATE_HEADER;
  reset_data_copy(a);
  return r;
}

int next_header(tote_read *a, struct tote_entry *entry, const char *function_name) {
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA, function_name);
  a->file_count++;
  tote_entry_clear(entry);
  tote_clear_error(a);

  if (a->format == nullptr) {
    if (choose_format(a) != TOTE_OK) {
      a->state = TOTE_STATE_FATAL;
      return TOTE_FATAL;
    }
  }

  if (a->state == TOTE_STATE_DATA) {
    int r = skip_entry_data(a);
    if (r == TOTE_EOF) {
      tote_set_error(a, EIO, "Premature end-of-file.");
      a->state = TOTE_STATE_FATAL;
      return TOTE_FATAL;
    }
    if (r == TOTE_FATAL) a->state = TOTE_STATE_FATAL;
    if (r != TOTE_OK) return r;
  }

  a->header_position = a->file_position;
  a->current_entry = entry;
  int r = a->format->read_header(a, entry);
  switch (r) {
    case TOTE_OK:
    case TOTE_WARN:
      a->state = TOTE_STATE_DATA;
      break;
    case TOTE_EOF:
      a->state = TOTE_STATE_EOF;
      break;
    case TOTE_FATAL:
      a->state = TOTE_STATE_FATAL;
      break;
    default:
      break;
  }
  reset_data_copy(a);
  return r;
}

/* One option string over the format slots.  Every slot scans the whole
 * string, so options meant for every module (no module prefix) and
 * options for later slots reach their readers whatever the order. */
int apply_format_options(tote_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return TOTE_OK;
  bool syntax_error = false;
  tote_format_descriptor *saved = a->format;
  for (auto &slot : a->formats) {
    if (slot.name == nullptr || slot.options == nullptr) continue;
    const char *cursor = text;
    for (;;) {
      char key[64];
      char value[64];
      int used = __tote_parse_options(cursor, slot.name, sizeof key, key, sizeof value, value);
      if (used == 0) break;
      if (used < 0) {
        syntax_error = true;
        break;
      }
      cursor += used;
      a->format = &slot;
      int r = slot.options(a, key, value[0] != '\0' ? value : nullptr);
      a->format = saved;
      if (r == TOTE_FATAL) return TOTE_FATAL;
    }
  }
  if (syntax_error) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Illegal format options.");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int apply_filter_options(tote_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return TOTE_OK;
  if (a->filter == nullptr) return __tote_read_remember_filter_options(a, text);
  bool syntax_error = false;
  for (tote_read_filter *f = a->filter; f != nullptr; f = f->upstream) {
    if (f->bidder == nullptr || f->bidder->options == nullptr || f->name == nullptr) continue;
    const char *cursor = text;
    for (;;) {
      char key[64];
      char value[64];
      int used = __tote_parse_options(cursor, f->name, sizeof key, key, sizeof value, value);
      if (used == 0) break;
      if (used < 0) {
        syntax_error = true;
        break;
      }
      cursor += used;
      int r = f->bidder->options(f->bidder, key, value[0] != '\0' ? value : nullptr);
      if (r == TOTE_FATAL) return TOTE_FATAL;
    }
  }
  if (syntax_error) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Illegal format options.");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

/* After the format's end marker the decoded stream holds only padding,
 * but decoding it to its end is what lets the decoder check its trailer
 * (CRC, length) and notice a stream cut short: a truncated or damaged
 * compressed archive must not pass as complete.  The client stage is not
 * read further: uncompressed input has nothing left to check. */
int drain_decoded_stream(tote_read *a) {
  tote_read_filter *top = a->filter;
  if (top == nullptr || top->bidder == nullptr) return TOTE_OK;
  for (;;) {
    ssize_t got = 0;
    __tote_read_filter_ahead(top, 1, &got);
    if (got < 0) return TOTE_FATAL;
    if (got == 0) return TOTE_OK;
    __tote_read_filter_consume(top, got);
  }
}

int read_close(struct tote *t) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_close");
  tote_clear_error(a);
  /* Only a handle that reached the end of the archive is drained: a
   * client that stops early does not pay for decoding the rest. */
  const bool reached_end = a->state == TOTE_STATE_EOF;
  a->state = TOTE_STATE_CLOSED;
  int r = TOTE_OK;
  if (reached_end) r = drain_decoded_stream(a);
  if (a->cleanup_tote_extract != nullptr) {
    auto cleanup = a->cleanup_tote_extract;
    a->cleanup_tote_extract = nullptr;
    r = __tote_worse(r, cleanup(a));
    a->extract = nullptr;
  }
  r = __tote_worse(r, close_filters(a));
  a->source_fd = -1;  // closed with the client stage (or no longer ours to read)
  for (auto &bidder : a->bidders) {
    if (bidder.free != nullptr) {
      auto release = bidder.free;
      bidder.free = nullptr;
      r = __tote_worse(r, release(&bidder));
      bidder.data = nullptr;
    }
  }
  return r;
}

int read_finish(struct tote *t) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_finish");
  int r = TOTE_OK;
  if (a->state != TOTE_STATE_CLOSED) r = read_close(a);
  for (auto &slot : a->formats) {
    if (slot.cleanup != nullptr) {
      auto cleanup = slot.cleanup;
      slot.cleanup = nullptr;
      a->format = &slot;
      cleanup(a);
    }
  }
  a->format = nullptr;
  __tote_string_free(&a->error_string);
  a->error = nullptr;
  tote_entry_free(a->entry);
  a->entry = nullptr;
  a->magic = 0;
  std::unique_ptr<tote_read> owner(a);
  return r;
}

bool grow_copy_buffer(tote_read_filter *f, size_t min) {
  size_t size = f->copy_buffer_size != 0 ? f->copy_buffer_size : min;
  while (size < min) {
    if (size > std::numeric_limits<size_t>::max() / 2) return false;
    size *= 2;
  }
  if (size > static_cast<size_t>(std::numeric_limits<ssize_t>::max())) return false;
  std::unique_ptr<char[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<char[]>(size);
  } catch (const std::bad_alloc &) {
    return false;
  } catch (const std::length_error &) {
    return false;
  }
  if (f->avail > 0) std::memmove(buffer.get(), f->next, f->avail);
  f->copy_buffer = std::move(buffer);
  f->copy_buffer_size = size;
  f->next = f->copy_buffer.get();
  return true;
}

}  // namespace

/* ---- Construction and registration -------------------------------------- */

struct tote *tote_read_new(void) {
  std::unique_ptr<tote_read> a;
  try {
    a = std::make_unique<tote_read>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  a->magic = TOTE_READ_MAGIC;
  a->state = TOTE_STATE_NEW;
  a->vtable = read_vtable();
  a->entry = tote_entry_new();
  if (a->entry == nullptr) return nullptr;
  return a.release();
}

struct tote_read_filter_bidder *__tote_read_get_bidder(struct tote_read *a) {
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "__tote_read_get_bidder");
  for (auto &bidder : a->bidders) {
    if (bidder.bid == nullptr) {
      bidder = tote_read_filter_bidder{};
      return &bidder;
    }
  }
  __tote_errx(1, "Not enough slots for compression registration");
}

int __tote_read_register_format(struct tote_read *a, void *data, const char *name,
    int (*bid)(struct tote_read *),
    int (*options)(struct tote_read *, const char *, const char *),
    int (*read_header)(struct tote_read *, struct tote_entry *),
    int (*read_data)(struct tote_read *, const void **, size_t *, int64_t *),
    int (*read_data_skip)(struct tote_read *),
    int (*cleanup)(struct tote_read *)) {
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "__tote_read_register_format");
  for (auto &slot : a->formats) {
    if (slot.bid == bid) return TOTE_WARN;
    if (slot.bid == nullptr) {
      slot.data = data;
      slot.name = name;
      slot.bid = bid;
      slot.options = options;
      slot.read_header = read_header;
      slot.read_data = read_data;
      slot.read_data_skip = read_data_skip;
      slot.cleanup = cleanup;
      return TOTE_OK;
    }
  }
  __tote_errx(1, "Not enough slots for format registration");
}

/* ---- Options ------------------------------------------------------------ */

int tote_read_set_format_options(struct tote *t, const char *text) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_format_options");
  return apply_format_options(a, text);
}

int tote_read_set_filter_options(struct tote *t, const char *text) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_filter_options");
  return apply_filter_options(a, text);
}

int tote_read_set_options(struct tote *t, const char *text) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_options");
  tote_clear_error(a);
  int r = apply_format_options(a, text);
  if (r != TOTE_OK) return r;
  return apply_filter_options(a, text);
}

/* ---- Open --------------------------------------------------------------- */

int tote_read_open(struct tote *t, void *client_data, tote_open_callback *opener,
                   tote_read_callback *reader, tote_close_callback *closer) {
  return tote_read_open2(t, client_data, opener, reader, nullptr, closer);
}

int tote_read_open2(struct tote *t, void *client_data, tote_open_callback *opener,
                    tote_read_callback *reader, tote_skip_callback *skipper,
                    tote_close_callback *closer) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_open");
  tote_clear_error(a);
  if (reader == nullptr) __tote_errx(1, "No reader function provided to tote_read_open");

  if (opener != nullptr) {
    int r = opener(a, client_data);
    if (r != TOTE_OK) {
      if (closer != nullptr) closer(a, client_data);
      return r;
    }
  }

  a->client_reader = reader;
  a->client_skipper = skipper;
  a->client_closer = closer;

  std::unique_ptr<tote_read_filter> stage = new_stage();
  if (!stage) {
    tote_set_error(a, ENOMEM, "No memory");
    if (closer != nullptr) closer(a, client_data);
    return TOTE_FATAL;
  }
  stage->archive = a;
  stage->read = client_read_proxy;
  stage->skip = client_skip_proxy;
  stage->close = client_close_proxy;
  stage->data = client_data;
  stage->name = "none";
  stage->code = TOTE_COMPRESSION_NONE;
  tote_read_filter *client = stage.get();
  try {
    a->filter_stages.push_back(std::move(stage));
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "No memory");
    if (closer != nullptr) closer(a, client_data);
    return TOTE_FATAL;
  }
  a->filter = client;

  int r = build_stream(a);
  if (r == TOTE_OK) a->state = TOTE_STATE_HEADER;
  return r;
}

/* ---- Headers and data ----------------------------------------------------- */

int tote_read_next_header2(struct tote *t, struct tote_entry *entry) {
  return next_header(as_read(t), entry, "tote_read_next_header2");
}

int tote_read_next_header(struct tote *t, struct tote_entry **entry) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                     "tote_read_next_header");
  *entry = a->entry;
  return next_header(a, a->entry, "tote_read_next_header");
}

int64_t tote_read_header_position(struct tote *t) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_header_position");
  return a->header_position;
}

void tote_read_extract_set_skip_file(struct tote *t, int64_t device, int64_t inode) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_extract_set_skip_file");
  a->skip_file_dev = device;
  a->skip_file_ino = inode;
}

int tote_read_data_block(struct tote *t, const void **buffer, size_t *size, int64_t *offset) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data_block");
  if (a->format == nullptr || a->format->read_data == nullptr) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER,
                   "Internal error: No format_read_data_block function registered");
    return TOTE_FATAL;
  }
  return a->format->read_data(a, buffer, size, offset);
}

ssize_t tote_read_data(struct tote *t, void *buffer, size_t size) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data");
  if (a->read_data_pending_status != TOTE_OK) {
    int r = a->read_data_pending_status;
    a->read_data_pending_status = TOTE_OK;
    return r;
  }
  size = std::min(size, static_cast<size_t>(std::numeric_limits<ssize_t>::max()));
  char *dest = static_cast<char *>(buffer);
  size_t produced = 0;

  while (size > 0) {
    if (a->read_data_remaining == 0) {
      const void *block = nullptr;
      size_t block_size = 0;
      int64_t block_offset = 0;
      int r = tote_read_data_block(a, &block, &block_size, &block_offset);
      if (r == TOTE_EOF) break;
      if (r < 0) {
        /* Bytes already produced are handed over now; the failure is
         * reported by the next call. */
        if (produced > 0) {
          a->read_data_pending_status = r;
          break;
        }
        return r;
      }
      a->read_data_block = static_cast<const char *>(block);
      a->read_data_remaining = block_size;
      a->read_data_offset = block_offset;
    }

    if (a->read_data_offset < a->read_data_output_offset) {
      if (produced > 0) break;  // the next call reports it
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
      return TOTE_RETRY;
    }

    /* A hole before the block reads as zeros. */
    uint64_t gap = static_cast<uint64_t>(a->read_data_offset - a->read_data_output_offset);
    size_t zeros = gap < size ? static_cast<size_t>(gap) : size;
    if (zeros > 0) {
      std::memset(dest, 0, zeros);
      dest += zeros;
      size -= zeros;
      produced += zeros;
      a->read_data_output_offset += static_cast<int64_t>(zeros);
    }

    if (size > 0 && a->read_data_remaining > 0) {
      size_t n = std::min(a->read_data_remaining, size);
      std::memcpy(dest, a->read_data_block, n);
      dest += n;
      size -= n;
      produced += n;
      a->read_data_block += n;
      a->read_data_remaining -= n;
      a->read_data_offset += static_cast<int64_t>(n);
      a->read_data_output_offset += static_cast<int64_t>(n);
    }
  }
  return static_cast<ssize_t>(produced);
}

int tote_read_data_into_buffer(struct tote *t, void *buffer, ssize_t size) {
  char *dest = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t got = tote_read_data(t, dest, static_cast<size_t>(size));
    if (got < 0) return static_cast<int>(got);
    if (got == 0) break;
    dest += got;
    size -= got;
  }
  return TOTE_OK;
}

int tote_read_data_skip(struct tote *t) {
  tote_read *a = as_read(t);
  __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data_skip");
  int r = skip_entry_data(a);
  return r == TOTE_EOF ? TOTE_OK : r;
}

/* ---- Read-ahead services -------------------------------------------------- */

const void *__tote_read_filter_ahead(struct tote_read_filter *f, size_t min, ssize_t *avail_out) {
  ssize_t ignored;
  ssize_t &avail = avail_out != nullptr ? *avail_out : ignored;
  if (f->fatal) return ahead_on_failed_stage(f, min, avail);
  if (min == 0) {
    if (f->avail > 0) {
      avail = static_cast<ssize_t>(f->avail);
      return f->next;
    }
    avail = static_cast<ssize_t>(f->client_avail);
    return f->client_next != nullptr ? f->client_next : kEmptyBlock;
  }
  if (min > static_cast<size_t>(std::numeric_limits<ssize_t>::max())) {
    tote_set_error(f->archive, ENOMEM, "Unable to allocate copy buffer");
    fail_stage(f);
    avail = TOTE_FATAL;
    return nullptr;
  }

  for (;;) {
    /* Everything asked for is already in the copy buffer. */
    if (f->avail >= min) {
      avail = static_cast<ssize_t>(f->avail);
      return f->next;
    }

    /* The buffered bytes are the ones just before client_next in the
     * current block: hand back a pointer into the block instead. */
    if (f->client_total >= f->client_avail + f->avail &&
        f->client_avail + f->avail >= min) {
      f->client_next -= f->avail;
      f->client_avail += f->avail;
      f->avail = 0;
      f->next = f->copy_buffer.get();
      avail = static_cast<ssize_t>(f->client_avail);
      return f->client_next;
    }

    /* Keep the buffered bytes at the start when the request would run
     * past the end of the buffer. */
    if (f->copy_buffer && f->next != f->copy_buffer.get() &&
        static_cast<size_t>(f->next - f->copy_buffer.get()) + min > f->copy_buffer_size) {
      if (f->avail > 0) std::memmove(f->copy_buffer.get(), f->next, f->avail);
      f->next = f->copy_buffer.get();
    }

    if (f->client_avail > 0) {
      if (min > f->copy_buffer_size) {
        if (!grow_copy_buffer(f, min)) {
          tote_set_error(f->archive, ENOMEM, "Unable to allocate copy buffer");
          fail_stage(f);
          avail = TOTE_FATAL;
          return nullptr;
        }
      }
      char *free_start = f->next + f->avail;
      size_t space = f->copy_buffer_size - static_cast<size_t>(free_start - f->copy_buffer.get());
      size_t n = std::min({space, min - f->avail, f->client_avail});
      std::memcpy(free_start, f->client_next, n);
      f->client_next += n;
      f->client_avail -= n;
      f->avail += n;
      continue;
    }

    /* The block is used up: bytes still buffered stay visible at the end. */
    if (f->end_of_file) {
      avail = static_cast<ssize_t>(f->avail);
      return nullptr;
    }
    const void *block = nullptr;
    ssize_t got = f->read(f, &block);
    if (got < 0) {
      /* What is already in the copy buffer stays readable. */
      fail_stage(f);
      return ahead_on_failed_stage(f, min, avail);
    }
    if (got == 0) {
      f->client_buff = f->client_next = nullptr;
      f->client_total = f->client_avail = 0;
      f->end_of_file = true;
      avail = static_cast<ssize_t>(f->avail);
      return nullptr;
    }
    f->position += got;
    f->client_buff = f->client_next = static_cast<const char *>(block);
    f->client_total = f->client_avail = static_cast<size_t>(got);
  }
}

int64_t __tote_read_filter_consume(struct tote_read_filter *f, int64_t count) {
  if (count < 0) {
    tote_set_error(f->archive, TOTE_ERRNO_PROGRAMMER,
                   "Internal error: negative byte count %jd consumed", static_cast<intmax_t>(count));
    fail_stage(f);
    return TOTE_FATAL;
  }
  uint64_t want = static_cast<uint64_t>(count);
  if (want > static_cast<uint64_t>(f->avail) + f->client_avail) {
    tote_set_error(f->archive, TOTE_ERRNO_PROGRAMMER,
                   "Internal error: consumed %jd bytes beyond those read ahead",
                   static_cast<intmax_t>(count));
    fail_stage(f);
    return TOTE_FATAL;
  }
  size_t n = static_cast<size_t>(want);
  size_t from_copy = std::min(n, f->avail);
  f->next += from_copy;
  f->avail -= from_copy;
  n -= from_copy;
  f->client_next += n;
  f->client_avail -= n;
  return count;
}

int64_t __tote_read_filter_skip(struct tote_read_filter *f, int64_t count) {
  if (count < 0) {
    tote_set_error(f->archive, TOTE_ERRNO_PROGRAMMER,
                   "Internal error: negative byte count %jd skipped", static_cast<intmax_t>(count));
    fail_stage(f);
    return TOTE_FATAL;
  }
  int64_t total = 0;
  uint64_t remaining = static_cast<uint64_t>(count);
  size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, f->avail));
  f->next += n;
  f->avail -= n;
  remaining -= n;
  total += static_cast<int64_t>(n);
  n = static_cast<size_t>(std::min<uint64_t>(remaining, f->client_avail));
  f->client_next += n;
  f->client_avail -= n;
  remaining -= n;
  total += static_cast<int64_t>(n);
  if (remaining == 0) return total;
  if (f->fatal) {
    report_failure(f);
    return TOTE_FATAL;
  }

  if (f->skip != nullptr && !f->end_of_file) {
    int64_t skipped = f->skip(f, static_cast<int64_t>(remaining));
    if (skipped < 0) {
      fail_stage(f);
      return skipped;
    }
    if (static_cast<uint64_t>(skipped) > remaining) skipped = static_cast<int64_t>(remaining);
    f->position += skipped;
    remaining -= static_cast<uint64_t>(skipped);
    total += skipped;
    f->client_next = f->client_buff;
    f->client_total = 0;
    f->client_avail = 0;
  }

  while (remaining > 0) {
    ssize_t got = 0;
    __tote_read_filter_ahead(f, 1, &got);
    if (got < 0) return got;
    if (got == 0) return total;
    size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), remaining));
    __tote_read_filter_consume(f, static_cast<int64_t>(take));
    remaining -= take;
    total += static_cast<int64_t>(take);
  }
  return total;
}

/* ---- Direct copy to a descriptor ----------------------------------------- */

void __tote_read_set_format_data_to_fd(struct tote_read *a, int (*bid)(struct tote_read *),
    int64_t (*read_data_to_fd)(struct tote_read *, int, int64_t, int64_t, int64_t *)) {
  for (auto &slot : a->formats) {
    if (slot.bid == bid) {
      slot.read_data_to_fd = read_data_to_fd;
      return;
    }
  }
}

size_t __tote_read_buffered(struct tote_read *a) {
  const tote_read_filter *f = a->filter;
  if (f == nullptr) return 0;
  return f->avail + f->client_avail;
}

namespace {

constexpr uint64_t kPageAlign = 4096;
constexpr size_t kBufferedCopy = size_t{1} << 20;

/* One large read from the archive and its write at *out.  TOTE_RETRY
 * (with the archive offset put back) when either side fails, so that the
 * block path meets the failure again and reports it in its own words. */
ssize_t copy_through_buffer(struct tote_read *a, int fd, loff_t *out, int64_t count) {
  try {
    if (a->copy_to_fd_buffer.empty()) a->copy_to_fd_buffer.resize(kBufferedCopy);
  } catch (const std::bad_alloc &) {
    return TOTE_RETRY;
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(count, kBufferedCopy));
  unsigned char *buffer = a->copy_to_fd_buffer.data();
  const ssize_t got = __tote_read_source_read(a->source_fd, buffer, want);
  if (got <= 0) return got == 0 ? 0 : TOTE_RETRY;
  size_t done = 0;
  while (done < static_cast<size_t>(got)) {
    ssize_t w = pwrite(fd, buffer + done, static_cast<size_t>(got) - done,
                       static_cast<off_t>(*out + static_cast<loff_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      (void)lseek(a->source_fd, -static_cast<off_t>(got), SEEK_CUR);
      return TOTE_RETRY;
    }
    done += static_cast<size_t>(w);
  }
  *out += got;
  return got;
}

}  // namespace

int64_t __tote_read_copy_to_fd(struct tote_read *a, int fd, int64_t *fd_offset, int64_t count) {
  tote_read_filter *f = a->filter;
  /* The descriptor's offset is the logical read position only when the
   * client stage is the top stage and holds nothing read ahead. */
  if (a->source_fd < 0 || a->copy_to_fd_refused || f == nullptr || f->upstream != nullptr ||
      f->fatal || f->avail != 0 || f->client_avail != 0 || count < kMinDirectCopy)
    return TOTE_RETRY;
  if (f->end_of_file) return 0;
  const off_t in = lseek(a->source_fd, 0, SEEK_CUR);
  if (in < 0) return TOTE_RETRY;
  loff_t out = static_cast<loff_t>(*fd_offset);
  ssize_t copied;
  if ((static_cast<uint64_t>(in) ^ static_cast<uint64_t>(out)) % kPageAlign != 0) {
    copied = copy_through_buffer(a, fd, &out, count);
    if (copied == TOTE_RETRY) return TOTE_RETRY;
  } else {
    do {
      copied = copy_file_range(a->source_fd, nullptr, fd, &out, static_cast<size_t>(count), 0);
    } while (copied < 0 && errno == EINTR);
    if (copied < 0) {
      /* Refusals that come from the pair of files or the system stay for
       * the handle; anything else (an I/O error, a full disk) is left to
       * the block path, which reports it as reading or writing would. */
      if (__tote_copy_range_unsupported(errno)) a->copy_to_fd_refused = true;
      return TOTE_RETRY;
    }
  }
  if (copied == 0) {
    f->end_of_file = true;
    return 0;
  }
  f->position += copied;
  a->raw_position += copied;
  a->file_position += copied;
  *fd_offset = static_cast<int64_t>(out);
  return copied;
}

const void *__tote_read_ahead(struct tote_read *a, size_t min, ssize_t *avail) {
  return __tote_read_filter_ahead(a->filter, min, avail);
}

int64_t __tote_read_consume(struct tote_read *a, int64_t count) {
  int64_t r = __tote_read_filter_consume(a->filter, count);
  if (r > 0) a->file_position += r;
  return r;
}

int64_t __tote_read_skip_lenient(struct tote_read *a, int64_t count) {
  int64_t r = __tote_read_filter_skip(a->filter, count);
  if (r > 0) a->file_position += r;
  return r;
}

int64_t __tote_read_skip(struct tote_read *a, int64_t count) {
  if (count < 0) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Internal error: negative byte count %jd skipped",
                   static_cast<intmax_t>(count));
    fail_stage(a->filter);
    return TOTE_FATAL;
  }
  int64_t skipped = __tote_read_skip_lenient(a, count);
  if (skipped == count) return count;
  /* A failed stage has already said why. */
  if (skipped < 0 && a->error != nullptr) return TOTE_FATAL;
  tote_set_error(a, TOTE_ERRNO_MISC, "Truncated input file (needed %jd bytes, only %jd available)",
                 static_cast<intmax_t>(count), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
  return TOTE_FATAL;
}
