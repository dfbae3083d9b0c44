/*
 * compress (.Z) stage: an LZW encoder with codes of 9 to 16 bits, written
 * without an outside library.
 *
 *   1F 9D 90            magic, flags: block mode (0x80) | maximum width 16
 *   codes               packed least-significant bit first
 *
 * Codes are written in groups of eight codes of the current width (a group
 * is exactly "width" bytes).  When the width grows, or after CLEAR (code
 * 256), the rest of the current group is filled with zero bytes, so the
 * next code starts a new group; readers skip to the group boundary at the
 * same moment.  Codes 257 and up name table entries.  Once all 65536 codes
 * are taken the table is frozen; every 10000 input bytes the compression
 * ratio is checked, and when it stops improving the table is cleared and
 * the width drops back to 9.
 *
 * The string table is an open-addressing hash over a prime number of
 * slots, keyed by (byte << 16) + prefix code, with a double-hash probe.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "write/tote_write_private.h"

namespace {

constexpr int kHashSize = 69001;  /* prime, about 1.05 times the code space */
constexpr int kMaxMaxCode = 1 << 16;
constexpr int kFirstFree = 257;
constexpr int kClear = 256;
constexpr int64_t kCheckGap = 10000;

struct compress_state : tote_write_private_data {
  int64_t in_count = 0;
  int64_t out_count = 0;
  int64_t checkpoint = kCheckGap;

  int code_len = 9;        /* current width in bits */
  int cur_maxcode = 511;   /* largest code of the current width */
  int max_maxcode = kMaxMaxCode;

  int32_t hashtab[kHashSize];
  uint16_t codetab[kHashSize];

  int free_ent = kFirstFree;
  int64_t compress_ratio = 0;  /* best ratio seen so far */

  int cur_code = 0;   /* code of the current string */
  int32_t cur_fcode = 0;

  int bit_offset = 0;        /* bit position within the current group */
  unsigned bit_buf = 0;      /* the partial output byte */

  std::vector<unsigned char> compressed;
  size_t compressed_offset = 0;
};

compress_state *state_of(tote_write *a) {
  return static_cast<compress_state *>(a->compressor.data.get());
}

/* A full buffer goes out before the next byte is stored, so a client
 * failure leaves the buffer full but never overrun. */
int output_byte(tote_write *a, compress_state *state, unsigned char c) {
  if (state->compressed_offset == state->compressed.size()) {
    if (__tote_write_client_output(a, state->compressed.data(), state->compressed.size()) != TOTE_OK)
      return TOTE_FATAL;
    state->compressed_offset = 0;
  }
  state->compressed[state->compressed_offset++] = c;
  ++state->out_count;
  return TOTE_OK;
}

int output_code(tote_write *a, compress_state *state, int ocode) {
  const int width = state->code_len;
  unsigned code = static_cast<unsigned>(ocode);
  int bits = state->bit_offset % 8;

  /* The partial byte plus the code's low bits always make a full byte. */
  state->bit_buf |= (code << bits) & 0xff;
  if (output_byte(a, state, static_cast<unsigned char>(state->bit_buf)) != TOTE_OK)
    return TOTE_FATAL;
  code >>= 8 - bits;
  int left = width - (8 - bits);
  if (left >= 8) {
    if (output_byte(a, state, static_cast<unsigned char>(code & 0xff)) != TOTE_OK) return TOTE_FATAL;
    code >>= 8;
    left -= 8;
  }
  state->bit_offset += width;
  state->bit_buf = code & ((1u << left) - 1);
  if (state->bit_offset == width * 8) state->bit_offset = 0;

  if (ocode == kClear || state->free_ent > state->cur_maxcode) {
    /* Finish the group so the next code, of another width, starts one. */
    if (state->bit_offset > 0) {
      int done = 0;
      if (state->bit_offset % 8 != 0) {
        if (output_byte(a, state, static_cast<unsigned char>(state->bit_buf)) != TOTE_OK)
          return TOTE_FATAL;
        done = 1;
      }
      for (int i = state->bit_offset / 8 + done; i < width; ++i)
        if (output_byte(a, state, 0) != TOTE_OK) return TOTE_FATAL;
    }
    state->bit_buf = 0;
    state->bit_offset = 0;
    if (ocode == kClear) {
      state->code_len = 9;
      state->cur_maxcode = 511;
    } else {
      ++state->code_len;
      state->cur_maxcode =
          state->code_len == 16 ? state->max_maxcode : (1 << state->code_len) - 1;
    }
  }
  return TOTE_OK;
}

void clear_table(compress_state *state) {
  std::memset(state->hashtab, 0xff, sizeof state->hashtab);
}

int compress_bytes(tote_write *a, compress_state *state, const unsigned char *p, size_t length) {
  if (length == 0) return TOTE_OK;
  if (state->in_count == 0) {
    state->cur_code = *p++;
    ++state->in_count;
    --length;
  }
  for (; length > 0; --length, ++p) {
    const int c = *p;
    ++state->in_count;
    state->cur_fcode = static_cast<int32_t>((c << 16) + state->cur_code);
    int i = (c << 8) ^ state->cur_code;

    if (state->hashtab[i] == state->cur_fcode) {
      state->cur_code = state->codetab[i];
      continue;
    }
    if (state->hashtab[i] >= 0) {
      int disp = i == 0 ? 1 : kHashSize - i;
      bool found = false;
      do {
        i -= disp;
        if (i < 0) i += kHashSize;
        if (state->hashtab[i] == state->cur_fcode) {
          found = true;
          break;
        }
      } while (state->hashtab[i] >= 0);
      if (found) {
        state->cur_code = state->codetab[i];
        continue;
      }
    }

    if (output_code(a, state, state->cur_code) != TOTE_OK) return TOTE_FATAL;
    state->cur_code = c;
    if (state->free_ent < state->max_maxcode) {
      state->codetab[i] = static_cast<uint16_t>(state->free_ent++);
      state->hashtab[i] = state->cur_fcode;
      continue;
    }
    if (state->in_count < state->checkpoint) continue;

    state->checkpoint = state->in_count + kCheckGap;
    int64_t ratio;
    if (state->in_count <= 0x7fffff) {
      ratio = state->in_count * 256 / state->out_count;
    } else {
      int64_t r = state->out_count / 256;
      ratio = r == 0 ? 0x7fffffff : state->in_count / r;
    }
    if (ratio > state->compress_ratio) {
      state->compress_ratio = ratio;
    } else {
      state->compress_ratio = 0;
      clear_table(state);
      state->free_ent = kFirstFree;
      if (output_code(a, state, kClear) != TOTE_OK) return TOTE_FATAL;
    }
  }
  return TOTE_OK;
}

int compress_write(tote_write *a, const void *buffer, size_t length) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (compress_bytes(a, state_of(a), static_cast<const unsigned char *>(buffer), length) !=
      TOTE_OK)
    return TOTE_FATAL;
  /* Counted like every other stage, so totals and progress see it. */
  a->file_position += static_cast<int64_t>(length);
  return TOTE_OK;
}

int finish_stream(tote_write *a, compress_state *state) {
  if (__tote_write_require_client(a) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_pad_uncompressed(a, static_cast<uint64_t>(state->in_count),
                                    [&](const unsigned char *zeros, size_t length) {
                                      return compress_bytes(a, state, zeros, length);
                                    }) != TOTE_OK)
    return TOTE_FATAL;
  if (state->in_count > 0 && output_code(a, state, state->cur_code) != TOTE_OK) return TOTE_FATAL;
  if (state->bit_offset % 8 != 0 &&
      output_byte(a, state, static_cast<unsigned char>(state->bit_buf)) != TOTE_OK)
    return TOTE_FATAL;
  return __tote_write_last_block(a, state->compressed, state->compressed_offset);
}

int compress_finish(tote_write *a) {
  compress_state *state = state_of(a);
  int status = state != nullptr ? finish_stream(a, state) : TOTE_OK;
  a->compressor.data.reset();
  return status;
}

int compress_init(tote_write *a) {
  a->compression_code = TOTE_COMPRESSION_COMPRESS;
  a->compression_name = "compress";
  if (a->bytes_per_block < 4) {
    tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Can't write Compress header as single block");
    return TOTE_FATAL;
  }
  int opened = __tote_write_client_open(a);
  if (opened != TOTE_OK) return opened;

  auto state = __tote_write_new_record<compress_state>(a, "Can't allocate data for compression");
  if (state == nullptr || __tote_write_allocate_block(a, state->compressed) != TOTE_OK)
    return TOTE_FATAL;
  clear_table(state.get());
  std::memset(state->codetab, 0, sizeof state->codetab);
  state->compressed[0] = 0x1f;
  state->compressed[1] = 0x9d;
  state->compressed[2] = 0x90;  /* block mode, 16-bit maximum */
  state->compressed_offset = 3;
  state->out_count = 3;

  a->compressor.data = std::move(state);
  a->compressor.write = compress_write;
  a->compressor.finish = compress_finish;
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_compression_compress(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_compress");
    __tote_write_replace_compressor(a);
    a->compressor.init = compress_init;
    a->compression_code = TOTE_COMPRESSION_COMPRESS;
    a->compression_name = "compress";
    return TOTE_OK;
  });
}
