/*
 * The read core: the reading handle, its client stage, filter bidding
 * (which stacks decompression stages over the client stage), format
 * bidding, header and data calls, close and finish.
 *
 * Elsewhere: the read-ahead services (tote_read_ahead.cpp), the copy of
 * entry data into a descriptor (tote_read_data_into_fd.cpp) and option
 * strings (tote_read_options.cpp).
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

tote_read *as_read(struct tote *t) { return static_cast<tote_read *>(t); }

/* ---- Client stage ------------------------------------------------------ */

ssize_t client_read_proxy(tote_read_filter *self, const void **block) {
  tote_read *a = self->archive;
  ssize_t got = a->client_reader(a, a->client_data, block);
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
    int64_t got = a->client_skipper(a, a->client_data, ask);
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
  if (a->client_closer != nullptr) r = a->client_closer(a, a->client_data);
  a->client_data = nullptr;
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
        __tote_read_report_failure(a->filter);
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
    __tote_read_report_failure(a->filter);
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
  if (a->entry_data_unavailable) {
    a->entry_data_unavailable = false;
    a->state = TOTE_STATE_HEADER;
    reset_data_copy(a);
    return TOTE_OK;
  }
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
  a->entry_data_unavailable = false;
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
      /* A failed entry: the caller may skip it (or try to read it) and go
       * on to the next header; the reader has already dealt with its
       * bytes. */
      a->state = TOTE_STATE_DATA;
      a->entry_data_unavailable = true;
      break;
  }
  reset_data_copy(a);
  return r;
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
  if (a->extract != nullptr) {
    /* Released before it runs, so that a second close finds nothing. */
    std::unique_ptr<tote_read_extract_record> extract = std::move(a->extract);
    r = __tote_worse(r, extract->finish(a));
  }
  r = __tote_worse(r, close_filters(a));
  a->source_fd = -1;  // closed with the client stage (or no longer ours to read)
  a->client_seeker = nullptr;
  for (auto &bidder : a->bidders) {
    if (bidder.free != nullptr) {
      auto release = bidder.free;
      bidder.free = nullptr;
      r = __tote_worse(r, release(&bidder));
      bidder.state.reset();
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
    slot.state.reset();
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

}  // namespace

/* ---- Construction and registration -------------------------------------- */

struct tote *tote_read_new(void) noexcept {
  return __tote_guarded<struct tote *>(nullptr, nullptr, []() -> struct tote * {
    auto a = std::make_unique<tote_read>();
    a->magic = TOTE_READ_MAGIC;
    a->state = TOTE_STATE_NEW;
    a->vtable = read_vtable();
    a->entry = tote_entry_new();
    if (a->entry == nullptr) return nullptr;
    return a.release();
  });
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

int __tote_read_register_format(struct tote_read *a,
    std::unique_ptr<tote_read_private_data> state, const char *name,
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
      slot.state = std::move(state);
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

/* ---- Open --------------------------------------------------------------- */

namespace {

/* The client stage over the callbacks, then filter bidding.  `owned` is
 * the library source's record (null for a client's own callbacks): the
 * client stage keeps it until the chain is released. */
int open_chain(tote_read *a, void *client_data, std::unique_ptr<tote_read_private_data> owned,
               tote_open_callback *opener, tote_read_callback *reader,
               tote_skip_callback *skipper, tote_close_callback *closer) {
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

  a->client_data = client_data;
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
  stage->state = std::move(owned);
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

}  // namespace

int tote_read_open(struct tote *t, void *client_data, tote_open_callback *opener,
                   tote_read_callback *reader, tote_close_callback *closer) noexcept {
  return __tote_guard(t, [&] {
    return tote_read_open2(t, client_data, opener, reader, nullptr, closer);
  });
}

int tote_read_open2(struct tote *t, void *client_data, tote_open_callback *opener,
                    tote_read_callback *reader, tote_skip_callback *skipper,
                    tote_close_callback *closer) noexcept {
  return __tote_guard(t, [&] {
    return open_chain(as_read(t), client_data, nullptr, opener, reader, skipper, closer);
  });
}

int __tote_read_open_source(struct tote_read *a, std::unique_ptr<tote_read_private_data> source,
                            tote_read_callback *reader, tote_skip_callback *skipper,
                            tote_close_callback *closer) {
  void *client_data = source.get();
  return open_chain(a, client_data, std::move(source), nullptr, reader, skipper, closer);
}

/* ---- Headers and data ----------------------------------------------------- */

int tote_read_next_header2(struct tote *t, struct tote_entry *entry) noexcept {
  return __tote_guard(t, [&] {
    return next_header(as_read(t), entry, "tote_read_next_header2");
  });
}

int tote_read_next_header(struct tote *t, struct tote_entry **entry) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                       "tote_read_next_header");
    *entry = a->entry;
    return next_header(a, a->entry, "tote_read_next_header");
  });
}

int64_t tote_read_header_position(struct tote *t) noexcept {
  return __tote_guarded<int64_t>(t, TOTE_FATAL, [&]() -> int64_t {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_header_position");
    return a->header_position;
  });
}

void tote_read_extract_set_skip_file(struct tote *t, int64_t device, int64_t inode) noexcept {
  __tote_guarded<int>(t, 0, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_extract_set_skip_file");
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
    return 0;
  });
}

int tote_read_data_block(struct tote *t, const void **buffer, size_t *size,
                         int64_t *offset) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data_block");
    if (a->entry_data_unavailable) {
      if (a->error == nullptr)
        tote_set_error(a, TOTE_ERRNO_MISC, "No data for an entry whose header failed");
      return TOTE_FAILED;
    }
    if (a->format == nullptr || a->format->read_data == nullptr) {
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER,
                     "Internal error: No format_read_data_block function registered");
      return TOTE_FATAL;
    }
    return a->format->read_data(a, buffer, size, offset);
  });
}

ssize_t tote_read_data(struct tote *t, void *buffer, size_t size) noexcept {
  return __tote_guarded<ssize_t>(t, TOTE_FATAL, [&]() -> ssize_t {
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
        if (r == TOTE_EOF) {
          /* A sparse file may end in a hole: the end of its data is the
           * end of the entry, and what lies between reads as zeros.  Only
           * regular files: other entries' data (a link's target) is not
           * theirs to read. */
          tote_entry *entry = a->current_entry;
          if (block_offset <= a->read_data_output_offset || entry == nullptr ||
              tote_entry_filetype(entry) != AE_IFREG)
            break;
          block = nullptr;
          block_size = 0;
        } else if (r < 0) {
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
  });
}

int tote_read_data_into_buffer(struct tote *t, void *buffer, ssize_t size) noexcept {
  return __tote_guard(t, [&] {
    char *dest = static_cast<char *>(buffer);
    while (size > 0) {
      ssize_t got = tote_read_data(t, dest, static_cast<size_t>(size));
      if (got < 0) return static_cast<int>(got);
      if (got == 0) break;
      dest += got;
      size -= got;
    }
    return TOTE_OK;
  });
}

int tote_read_data_skip(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_DATA, "tote_read_data_skip");
    int r = skip_entry_data(a);
    return r == TOTE_EOF ? TOTE_OK : r;
  });
}

