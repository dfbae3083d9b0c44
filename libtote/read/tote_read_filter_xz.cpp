/*
 * xz and lzma-alone decompression stages over liblzma.
 *
 * xz streams start with FD 37 7A 58 5A 00; streams that follow one another
 * decode as one.  An lzma-alone stream has a 13-byte header, little-endian:
 *   properties (1): (pb * 5 + lp) * 9 + lc
 *   dictionary size (4)
 *   uncompressed size (8), all ones when unknown
 * and no magic, so its bid weighs how plausible those fields are.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <lzma.h>

#include "core/tote_endian.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;

struct xz_state {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool eof = false;
  std::unique_ptr<uint8_t[]> block;
  const char *truncated_message = nullptr;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  int failed_errno = 0;
  const char *failed_message = nullptr;
};

xz_state *state_of(tote_read_filter *f) { return static_cast<xz_state *>(f->data); }

int xz_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  static const unsigned char magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  ssize_t avail = 0;
  const void *p = __tote_read_filter_ahead(up, 6, &avail);
  if (p == nullptr || std::memcmp(p, magic, 6) != 0) return 0;
  return 48;
}

bool power_of_two_dictionary(uint32_t size) {
  for (int shift = 12; shift <= 27; shift++)
    if (size == (uint32_t{1} << shift)) return true;
  return false;
}

int lzma_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 14, &avail));
  if (p == nullptr) return 0;
  if (p[0] > 0xE0) return 0;
  int bits = 0;
  if (p[0] == 0x5D || p[0] == 0x5E) bits += 8;
  if (tote_le64dec(p + 5) == UINT64_MAX) bits += 64;
  uint32_t dictionary = tote_le32dec(p + 1);
  if (!power_of_two_dictionary(dictionary)) {
    if (dictionary < 0x300000 || dictionary > 0x3F00000 || dictionary % 0x100000 != 0 ||
        bits != 72)
      return 0;
  }
  return bits + 32;
}

/* Message and error number for a liblzma result met while decoding. */
const char *code_message(lzma_ret r, int *number) {
  *number = TOTE_ERRNO_MISC;
  switch (r) {
    case LZMA_MEM_ERROR:
      *number = ENOMEM;
      return "Lzma library error: Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      *number = ENOMEM;
      return "Lzma library error: Out of memory";
    case LZMA_FORMAT_ERROR:
      return "Lzma library error: format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "Lzma library error: Invalid options";
    case LZMA_DATA_ERROR:
      return "Lzma library error: Corrupted input data";
    case LZMA_BUF_ERROR:
      return "Lzma library error:  No progress is possible";
    default:
      return "Lzma decompression failed:  Unknown error";
  }
}

ssize_t xz_read(tote_read_filter *f, const void **out) {
  xz_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s", st->failed_message);
    return TOTE_FATAL;
  }
  uint8_t *block = st->block.get();
  size_t produced = 0;

  while (produced < kBlockSize && !st->eof) {
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(up, 1, &avail);
    if (avail < 0) {
      if (produced > 0) break;  // the upstream stays failed; the next read reports it
      return TOTE_FATAL;
    }
    size_t offered = p != nullptr ? static_cast<size_t>(avail) : 0;
    size_t room = kBlockSize - produced;
    st->stream.next_in = static_cast<const uint8_t *>(p);
    st->stream.avail_in = offered;
    st->stream.next_out = block + produced;
    st->stream.avail_out = room;
    lzma_ret r = lzma_code(&st->stream, offered > 0 ? LZMA_RUN : LZMA_FINISH);
    if (offered > 0) __tote_read_filter_consume(up, static_cast<int64_t>(offered - st->stream.avail_in));
    produced += room - st->stream.avail_out;
    if (r == LZMA_STREAM_END) {
      st->eof = true;
      continue;
    }
    if (r == LZMA_OK) continue;
    int number = TOTE_ERRNO_MISC;
    const char *message = code_message(r, &number);
    /* Input that simply stops is reported as such. */
    if (r == LZMA_BUF_ERROR && offered == 0) message = st->truncated_message;
    st->eof = true;
    if (produced > 0) {
      st->failed = true;
      st->failed_errno = number;
      st->failed_message = message;
      break;
    }
    tote_set_error(f->archive, number, "%s", message);
    return TOTE_FATAL;
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int xz_close(tote_read_filter *f) {
  std::unique_ptr<xz_state> st(state_of(f));
  f->data = nullptr;
  if (st) lzma_end(&st->stream);
  return TOTE_OK;
}

int init_common(tote_read_filter *f, bool xz) {
  std::unique_ptr<xz_state> st;
  try {
    st = std::make_unique<xz_state>();
    st->block = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for xz decompression");
    return TOTE_FATAL;
  }
  f->code = xz ? TOTE_COMPRESSION_XZ : TOTE_COMPRESSION_LZMA;
  f->name = xz ? "xz" : "lzma";
  st->truncated_message = xz ? "Truncated xz input" : "Truncated lzma input";
  st->stream.next_in = nullptr;
  st->stream.avail_in = 0;
  st->stream.next_out = st->block.get();
  st->stream.avail_out = kBlockSize;
  lzma_ret r = xz ? lzma_stream_decoder(&st->stream, kMemoryLimit, LZMA_CONCATENATED)
                  : lzma_alone_decoder(&st->stream, kMemoryLimit);
  if (r != LZMA_OK) {
    switch (r) {
      case LZMA_MEM_ERROR:
        tote_set_error(f->archive, ENOMEM,
                       "Internal error initializing compression library: Cannot allocate memory");
        break;
      case LZMA_OPTIONS_ERROR:
        tote_set_error(f->archive, TOTE_ERRNO_MISC,
                       "Internal error initializing compression library: Invalid or unsupported "
                       "options");
        break;
      default:
        tote_set_error(f->archive, TOTE_ERRNO_MISC, "Internal error initializing lzma library");
        break;
    }
    lzma_end(&st->stream);
    f->data = nullptr;
    return TOTE_FATAL;
  }
  f->read = xz_read;
  f->skip = nullptr;
  f->close = xz_close;
  f->data = st.release();
  return TOTE_OK;
}

int xz_init(tote_read_filter *f) { return init_common(f, true); }
int lzma_init(tote_read_filter *f) { return init_common(f, false); }

int register_bidder(struct tote *t, int (*bid)(tote_read_filter_bidder *, tote_read_filter *),
                    int (*init)(tote_read_filter *)) {
  tote_read *a = static_cast<tote_read *>(t);
  tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
  tote_clear_error(a);
  if (bidder == nullptr) return TOTE_FATAL;
  bidder->data = nullptr;
  bidder->bid = bid;
  bidder->init = init;
  bidder->options = nullptr;
  bidder->free = nullptr;
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_xz(struct tote *t) {
  return register_bidder(t, xz_bid, xz_init);
}

int tote_read_support_compression_lzma(struct tote *t) {
  return register_bidder(t, lzma_bid, lzma_init);
}
