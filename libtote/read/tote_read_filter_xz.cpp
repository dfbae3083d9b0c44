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

#include "core/tote_decoder.h"
#include "core/tote_endian.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

// Size of the output block a stage owns, and so the most that one xz_read call can return.
constexpr size_t kBlockSize = 65536;

int report_start_failure(tote_read_filter *f, lzma_ret r) {
  int number = TOTE_ERRNO_MISC;
  const char *text = tote_lzma_decoder::start_failure_text(r, &number);
  tote_set_error(f->archive, number, "%s", text);
  return TOTE_FATAL;
}

// Per-filter state, created by init_common and owned by the filter until xz_close. The block is
// reused by every read, so data handed out by xz_read lasts only until the next one.
struct xz_state : tote_read_private_data, tote_read_filter_threads {
  tote_lzma_decoder decoder;
  bool xz = true;
  // Set at the end of the stream and also on a decoding failure; either way the decoder is not
  // called again.
  bool eof = false;
  std::unique_ptr<uint8_t[]> block;
  const char *truncated_message = nullptr;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  // Meaningful only while failed is true. The message is kept as a bare pointer, so its text must
  // live until the next read.
  int failed_errno = 0;
  const char *failed_message = nullptr;

  bool set_threads(tote_read_filter *, unsigned threads) override;
};

xz_state *state_of(tote_read_filter *f) { return __tote_read_state<xz_state>(f->state); }

/* xz streams of many blocks decode in parallel inside liblzma; the
 * stage itself may also run ahead on a worker. */
bool xz_state::set_threads(tote_read_filter *, unsigned threads) {
  using container = tote_lzma_decoder::container;
  // init_common has already started the decoder without a thread count. This starts it again with
  // threads, and goes back to the plain start if that is refused. Lzma-alone input keeps its first
  // decoder.
  if (xz && threads > 1 &&
      decoder.start(container::xz, tote_lzma_memory_limit, threads) != LZMA_OK)
    (void)decoder.start(container::xz, tote_lzma_memory_limit);
  return true;
}

int xz_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  static const unsigned char magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  ssize_t avail = 0;
  const void *p = __tote_read_filter_ahead(up, 6, &avail);
  if (p == nullptr || std::memcmp(p, magic, 6) != 0) return 0;
  // Six magic bytes matched, 8 bits each.
  return 48;
}

bool power_of_two_dictionary(uint32_t size) {
  // Accepts 4 KiB (1 << 12) up to 128 MiB (1 << 27).
  for (int shift = 12; shift <= 27; shift++)
    if (size == (uint32_t{1} << shift)) return true;
  return false;
}

int lzma_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  // Asks for the 13 header bytes and at least one byte of compressed data after them.
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 14, &avail));
  if (p == nullptr) return 0;
  // The largest valid properties byte is (4 * 5 + 4) * 9 + 8 = 224, or 0xE0.
  if (p[0] > 0xE0) return 0;
  int bits = 0;
  // 0x5D is 93 = (2 * 5 + 0) * 9 + 3, so pb 2, lp 0, lc 3; 0x5E differs only in lc 4.
  if (p[0] == 0x5D || p[0] == 0x5E) bits += 8;
  if (tote_le64dec(p + 5) == UINT64_MAX) bits += 64;
  uint32_t dictionary = tote_le32dec(p + 1);
  if (!power_of_two_dictionary(dictionary)) {
    // Other dictionary sizes pass only as whole mebibytes from 3 to 63, and only when both clues
    // above matched (8 + 64 = 72). So 6 MiB can pass, but 6 MiB plus one byte can't.
    if (dictionary < 0x300000 || dictionary > 0x3F00000 || dictionary % 0x100000 != 0 ||
        bits != 72)
      return 0;
  }
  // Gives 32, 40, 96 or 104. A power-of-two dictionary alone is enough for 32.
  return bits + 32;
}

ssize_t xz_read(tote_read_filter *f, const void **out) {
  xz_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  // Reports the failure put off by the previous call. eof stays set, so a further read returns 0.
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s", st->failed_message);
    return TOTE_FATAL;
  }
  uint8_t *block = st->block.get();
  size_t produced = 0;

  // One call may take several decoder steps, since upstream can offer its input in small pieces.
  while (produced < kBlockSize && !st->eof) {
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(up, 1, &avail);
    if (avail < 0) {
      if (produced > 0) break;  // the upstream stays failed; the next read reports it
      return TOTE_FATAL;
    }
    // Zero means the input has ended; the decoder is then called with an empty span and told that
    // nothing more will come.
    size_t offered = p != nullptr ? static_cast<size_t>(avail) : 0;
    tote_decode_step step = st->decoder.decode(
        {static_cast<const uint8_t *>(p), offered}, {block + produced, kBlockSize - produced},
        offered == 0);
    // Consume only after decoding, because p points at upstream's data. Bytes the decoder left
    // unused are offered again in the next round.
    if (offered > 0) __tote_read_filter_consume(up, static_cast<int64_t>(step.used));
    produced += step.produced;
    if (step.status == tote_decode_status::stream_end) {
      st->eof = true;
      continue;
    }
    if (step.status == tote_decode_status::ok) continue;
    const lzma_ret r = static_cast<lzma_ret>(step.library_code);
    int number = TOTE_ERRNO_MISC;
    const char *message = tote_lzma_decoder::failure_text(r, &number);
    /* Input that simply stops is reported as such. */
    if (r == LZMA_BUF_ERROR && offered == 0) message = st->truncated_message;
    st->eof = true;
    // If 10000 bytes came out before the error, this call returns those 10000 and the next returns
    // TOTE_FATAL, so good data isn't lost.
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
  f->state.reset();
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
  st->xz = xz;
  st->truncated_message = xz ? "Truncated xz input" : "Truncated lzma input";
  // On failure the local st frees the decoder and block; the filter receives its callbacks and
  // state only after a successful start.
  lzma_ret r = st->decoder.start(
      xz ? tote_lzma_decoder::container::xz : tote_lzma_decoder::container::alone,
      tote_lzma_memory_limit);
  if (r != LZMA_OK) return report_start_failure(f, r);
  f->read = xz_read;
  f->skip = nullptr;
  f->close = xz_close;
  f->state = std::move(st);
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
  bidder->bid = bid;
  bidder->init = init;
  bidder->options = nullptr;
  bidder->free = nullptr;
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_xz(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    return register_bidder(t, xz_bid, xz_init);
  });
}

int tote_read_support_compression_lzma(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    return register_bidder(t, lzma_bid, lzma_init);
  });
}
