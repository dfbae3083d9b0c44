/*
 * compress (.Z) decompression stage: an LZW decoder.
 *
 * Stream layout: 1F 9D, then a flags byte (bits 0-4 the maximum code
 * width, at most 16; bit 7 block mode, in which code 256 clears the
 * table), then codes packed least-significant bit first.  Codes start 9
 * bits wide and widen by one bit whenever the table outgrows the width.
 * The encoder writes codes in sections of `width` bytes (eight codes), so
 * after a clear code the rest of the section is padding.  The stream has
 * no end marker: it ends with the input.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr int kMaxWidth = 16;
constexpr int kClearCode = 256;
/* Longer than any string of a 16-bit table (at most 65536 - 256 bytes). */
constexpr size_t kStackSize = 65304;

constexpr int kEndOfStream = -1;
/* A code the table cannot hold; reported once, by the caller. */
constexpr int kInvalidCode = -2;

struct compress_state : tote_read_private_data, tote_read_filter_threads {
  /* The header was read at init from the stage below, and the window
   * still points into that stage's block; the stage may read elsewhere
   * from now on (on a worker), so the window's bytes are kept here. */
  bool set_threads(tote_read_filter *, unsigned) override {
    held.assign(next_in, next_in + avail_in);
    next_in = held.data();
    return true;
  }

  const unsigned char *next_in = nullptr;
  size_t avail_in = 0;
  std::vector<unsigned char> held;
  uint32_t bit_buffer = 0;
  int bit_count = 0;
  uint64_t bytes_in_section = 0;

  std::unique_ptr<unsigned char[]> block;
  bool block_mode = false;
  bool end_of_stream = false;
  bool failed = false;  // invalid data met after output was produced

  int maxcode = 0;   // 1 << maximum width
  int maxcode_bits = 0;
  int section_end_code = 0;
  int bits = 0;

  int oldcode = -1;
  int finbyte = 0;
  int free_ent = 0;

  unsigned char suffix[65536];
  uint16_t prefix[65536];
  unsigned char stack[kStackSize];
  size_t stack_top = 0;  // bytes on the stack
};

compress_state *state_of(tote_read_filter *f) { return __tote_read_state<compress_state>(f->state); }

int compress_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 2, &avail));
  if (p == nullptr) return 0;
  return p[0] == 0x1F && p[1] == 0x9D ? 16 : 0;
}

/* The next `n` bits (n <= 16), kEndOfStream at the end of input, or
 * TOTE_FATAL when the upstream fails. */
int getbits(tote_read_filter *f, int n) {
  static const uint32_t mask[] = {0x00,   0x01,   0x03,   0x07,   0x0f,   0x1f,
                                  0x3f,   0x7f,   0xff,   0x1ff,  0x3ff,  0x7ff,
                                  0xfff,  0x1fff, 0x3fff, 0x7fff, 0xffff};
  compress_state *st = state_of(f);
  while (st->bit_count < n) {
    if (st->avail_in == 0) {
      ssize_t avail = 0;
      const void *p = __tote_read_filter_ahead(f->upstream, 1, &avail);
      if (avail < 0) return TOTE_FATAL;
      if (p == nullptr || avail == 0) return kEndOfStream;
      /* The whole window is taken now; it stays valid until the next ahead. */
      __tote_read_filter_consume(f->upstream, avail);
      st->next_in = static_cast<const unsigned char *>(p);
      st->avail_in = static_cast<size_t>(avail);
    }
    st->bit_buffer |= static_cast<uint32_t>(*st->next_in++) << st->bit_count;
    st->avail_in--;
    st->bit_count += 8;
    st->bytes_in_section++;
  }
  int code = static_cast<int>(st->bit_buffer & mask[n]);
  st->bit_buffer >>= n;
  st->bit_count -= n;
  return code;
}

int invalid(tote_read_filter *) { return kInvalidCode; }

int report_invalid(tote_read_filter *f) {
  tote_set_error(f->archive, TOTE_ERRNO_FILE_FORMAT, "Invalid compressed data");
  return TOTE_FATAL;
}

/* Decodes one code onto the stack: TOTE_OK, kEndOfStream, kInvalidCode or
 * TOTE_FATAL (the upstream failed). */
int next_code(tote_read_filter *f) {
  compress_state *st = state_of(f);
  int code;
  /* A run of clear codes is taken in a loop, never by recursion. */
  for (;;) {
    code = getbits(f, st->bits);
    if (code < 0) return code;
    if (code != kClearCode || !st->block_mode) break;
    /* Skip the rest of the section so the next code starts on its boundary. */
    st->bit_buffer = 0;
    st->bit_count = 0;
    uint64_t width = static_cast<uint64_t>(st->bits);
    uint64_t skip = (width - st->bytes_in_section % width) % width;
    while (skip-- > 0) {
      int r = getbits(f, 8);
      if (r < 0) return r;
    }
    st->bytes_in_section = 0;
    st->bits = 9;
    st->section_end_code = (1 << 9) - 1;
    st->free_ent = 257;
    st->oldcode = -1;
  }

  if (code > st->free_ent) return invalid(f);
  int newcode = code;
  if (code == st->free_ent) {
    /* The string repeats its own first byte: it needs a previous string. */
    if (st->oldcode < 0) return invalid(f);
    st->stack[st->stack_top++] = static_cast<unsigned char>(st->finbyte);
    code = st->oldcode;
  }
  while (code >= 256) {
    if (st->stack_top >= kStackSize) return invalid(f);
    st->stack[st->stack_top++] = st->suffix[code];
    code = st->prefix[code];
  }
  if (st->stack_top >= kStackSize) return invalid(f);
  st->finbyte = code;
  st->stack[st->stack_top++] = static_cast<unsigned char>(code);

  if (st->free_ent < st->maxcode && st->oldcode >= 0) {
    st->prefix[st->free_ent] = static_cast<uint16_t>(st->oldcode);
    st->suffix[st->free_ent] = static_cast<unsigned char>(st->finbyte);
    st->free_ent++;
  }
  if (st->free_ent > st->section_end_code) {
    st->bits++;
    st->bytes_in_section = 0;
    if (st->bits >= st->maxcode_bits)
      st->section_end_code = st->maxcode;
    else
      st->section_end_code = (1 << st->bits) - 1;
  }
  st->oldcode = newcode;
  return TOTE_OK;
}

ssize_t compress_read(tote_read_filter *f, const void **out) {
  compress_state *st = state_of(f);
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    st->end_of_stream = true;
    return report_invalid(f);
  }
  if (st->end_of_stream) return 0;
  unsigned char *block = st->block.get();
  size_t produced = 0;
  while (produced < kBlockSize) {
    if (st->stack_top > 0) {
      block[produced++] = st->stack[--st->stack_top];
      continue;
    }
    int r = next_code(f);
    if (r == kEndOfStream) {
      st->end_of_stream = true;
      break;
    }
    if (r == kInvalidCode) {
      if (produced == 0) return report_invalid(f);
      st->failed = true;  // the bytes before it are handed over first
      break;
    }
    if (r < 0) {
      if (produced > 0) break;  // the upstream stays failed; the next read reports it
      return r;
    }
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int compress_close(tote_read_filter *f) {
  f->state.reset();
  return TOTE_OK;
}

int compress_init(tote_read_filter *f) {
  f->code = TOTE_COMPRESSION_COMPRESS;
  f->name = "compress (.Z)";
  std::unique_ptr<compress_state> st;
  try {
    st = std::make_unique<compress_state>();
    st->block = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for %s decompression", f->name);
    return TOTE_FATAL;
  }
  /* A failed init is not closed by the read core: the state goes with
   * the stage, and is dropped here at once. */
  compress_state *s = st.get();
  f->state = std::move(st);

  int magic1 = getbits(f, 8);
  int magic2 = getbits(f, 8);
  int flags = getbits(f, 8);
  if (magic1 < 0 || magic2 < 0 || flags < 0) {
    f->state.reset();
    if (magic1 != TOTE_FATAL && magic2 != TOTE_FATAL && flags != TOTE_FATAL)
      tote_set_error(f->archive, TOTE_ERRNO_FILE_FORMAT, "Truncated compress (.Z) header");
    return TOTE_FATAL;
  }
  s->maxcode_bits = flags & 0x1F;
  if (s->maxcode_bits > kMaxWidth) {
    tote_set_error(f->archive, TOTE_ERRNO_FILE_FORMAT,
                   "Invalid compressed data: maximum code width %d is above %d", s->maxcode_bits,
                   kMaxWidth);
    f->state.reset();
    return TOTE_FATAL;
  }
  s->maxcode = 1 << s->maxcode_bits;
  s->block_mode = (flags & 0x80) != 0;
  s->free_ent = s->block_mode ? 257 : 256;
  s->bits = 9;
  s->section_end_code = (1 << 9) - 1;
  s->oldcode = -1;
  for (int code = 255; code >= 0; code--) {
    s->prefix[code] = 0;
    s->suffix[code] = static_cast<unsigned char>(code);
  }
  int r = next_code(f);
  if (r == kEndOfStream) {
    s->end_of_stream = true;
  } else if (r < 0) {
    if (r == kInvalidCode) report_invalid(f);
    f->state.reset();
    return TOTE_FATAL;
  }
  f->read = compress_read;
  f->skip = nullptr;
  f->close = compress_close;
  return TOTE_OK;
}

int compress_bidder_free(tote_read_filter_bidder *bidder) {
  bidder->state.reset();
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_compress(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = compress_bid;
    bidder->init = compress_init;
    bidder->options = nullptr;
    bidder->free = compress_bidder_free;
    return TOTE_OK;
  });
}
