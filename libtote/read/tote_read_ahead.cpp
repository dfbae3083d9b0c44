/*
 * The read-ahead buffer every filter and format reads through: look-ahead
 * without consuming, consume and skip, on any stage of the filter chain
 * and on the top stage for format readers (the contract is at the top of
 * tote_read_private.h).
 *
 * Each stage hands out blocks of its own output.  A read-ahead request
 * that fits in the current block is answered with a pointer into that
 * block; only a request that straddles blocks is assembled in the stage's
 * copy buffer, which grows by doubling and lives as long as the stage.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "read/tote_read_private.h"

/* Marks a stage failed and keeps the error the failure was reported with,
 * so every later request beyond the buffered bytes reports the same one
 * (the handle's error text is cleared at each public call). */
void __tote_read_fail_stage(tote_read_filter *filter) {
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
void __tote_read_report_failure(tote_read_filter *f) {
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

namespace {

/* Returned for a zero-byte look-ahead when nothing is buffered yet. */
const char kEmptyBlock[1] = {0};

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
  __tote_read_report_failure(f);
  avail = TOTE_FATAL;
  return nullptr;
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
    __tote_read_fail_stage(f);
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
          __tote_read_fail_stage(f);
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
      __tote_read_fail_stage(f);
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
    __tote_read_fail_stage(f);
    return TOTE_FATAL;
  }
  uint64_t want = static_cast<uint64_t>(count);
  if (want > static_cast<uint64_t>(f->avail) + f->client_avail) {
    tote_set_error(f->archive, TOTE_ERRNO_PROGRAMMER,
                   "Internal error: consumed %jd bytes beyond those read ahead",
                   static_cast<intmax_t>(count));
    __tote_read_fail_stage(f);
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
    __tote_read_fail_stage(f);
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
    __tote_read_report_failure(f);
    return TOTE_FATAL;
  }

  if (f->skip != nullptr && !f->end_of_file) {
    int64_t skipped = f->skip(f, static_cast<int64_t>(remaining));
    if (skipped < 0) {
      __tote_read_fail_stage(f);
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
    __tote_read_fail_stage(a->filter);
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

bool __tote_read_can_seek(struct tote_read *a) {
  const tote_read_filter *f = a->filter;
  return a->client_seeker != nullptr && f != nullptr && f->upstream == nullptr && !f->fatal;
}

int64_t __tote_read_seek(struct tote_read *a, int64_t offset, int whence) {
  if (!__tote_read_can_seek(a)) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Internal error: the input cannot seek");
    return TOTE_FATAL;
  }
  tote_read_filter *f = a->filter;
  const int64_t landed = a->client_seeker(a, a->client_data, offset, whence);
  /* Whatever was read ahead no longer follows the read position. */
  f->avail = 0;
  f->next = f->copy_buffer.get();
  f->client_buff = f->client_next = nullptr;
  f->client_total = f->client_avail = 0;
  f->end_of_file = false;
  if (landed < 0) {
    if (a->error == nullptr) tote_set_error(a, TOTE_ERRNO_MISC, "Seek failed");
    __tote_read_fail_stage(f);
    return TOTE_FATAL;
  }
  f->position = landed;
  a->file_position = landed;
  return landed;
}
