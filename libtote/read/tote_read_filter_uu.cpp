/*
 * uudecode stage: finds uuencoded or base64 blocks in text and yields the
 * decoded bytes.  Text between blocks is skipped; several blocks decode to
 * their concatenation.
 *
 *   begin 644 name                 begin-base64 644 name
 *   M<length char, then groups>    base64 lines (A-Z a-z 0-9 + /, = pad)
 *   `                              ====
 *   end
 *
 * A uuencoded data line starts with a length character c announcing
 * (c - 0x20) & 0x3F bytes, then four characters (0x20-0x60) for each three
 * bytes.  A line announcing 0 bytes ends the data and "end" follows.
 * Lines end with LF, CR LF or a lone CR.
 *
 * Lines are decoded straight from the upstream window; only a line cut by
 * the end of a window is copied into a carry buffer, which never grows past
 * kLongLine: a longer line is decided on its first bytes (begin lines, uu
 * data lines) and the rest skipped, or, for base64, decoded in pieces.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
/* Output room kept free for any one line handled from the carry buffer. */
constexpr size_t kLongLine = 1024;
constexpr size_t kMinRoom = kLongLine;
/* The bid looks no further than this for a begin line. */
constexpr size_t kBidLimit = 128 * 1024;

enum class uu_step { scan_begin, uu_data, uu_end, base64_data };

/* find_eol results. */
enum class eol { found, not_text, need_more };

bool is_uu(unsigned char c) { return c >= 0x20 && c <= 0x60; }
int uu_value(unsigned char c) { return (c - 0x20) & 0x3F; }

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool is_base64(unsigned char c) { return c == '=' || base64_value(c) >= 0; }
bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

/* Looks for the end of the line that starts at `start`, resuming at
 * *scan.  A CR as the last byte ends the line unless `cr_needs_next`. */
eol find_eol(const unsigned char *p, size_t start, size_t *scan, size_t end, bool cr_needs_next,
             size_t *length, size_t *terminator) {
  for (size_t i = *scan; i < end; i++) {
    unsigned char c = p[i];
    if (c >= 0x20 && c <= 0x7E) continue;
    if (c == '\n') {
      *length = i - start;
      *terminator = 1;
      return eol::found;
    }
    if (c == '\r') {
      if (i + 1 < end) {
        *length = i - start;
        *terminator = p[i + 1] == '\n' ? 2 : 1;
        return eol::found;
      }
      if (cr_needs_next) {
        *scan = i;
        return eol::need_more;
      }
      *length = i - start;
      *terminator = 1;
      return eol::found;
    }
    *scan = i;
    return eol::not_text;
  }
  *scan = end;
  return eol::need_more;
}

/* "begin NNN x" / "begin-base64 NNN x": 1 for uuencode, 2 for base64, else 0.
 * The shortest accepted line has a one-character name. */
int begin_kind(const unsigned char *line, size_t length) {
  size_t keyword;
  int kind;
  if (length >= 11 && std::memcmp(line, "begin ", 6) == 0) {
    keyword = 6;
    kind = 1;
  } else if (length >= 18 && std::memcmp(line, "begin-base64 ", 13) == 0) {
    keyword = 13;
    kind = 2;
  } else {
    return 0;
  }
  if (!is_octal(line[keyword]) || !is_octal(line[keyword + 1]) ||
      !is_octal(line[keyword + 2]) || line[keyword + 3] != ' ')
    return 0;
  return kind;
}

/* ---- Bid ---------------------------------------------------------------- */

/* A growing look-ahead over the upstream stage, addressed by offsets. */
struct bid_view {
  tote_read_filter *up;
  const unsigned char *p = nullptr;
  size_t have = 0;
  bool at_eof = false;

  bool grow() {
    if (at_eof || have >= kBidLimit) return false;
    size_t want = std::min(have + std::max<size_t>(160, have), kBidLimit);
    ssize_t avail = 0;
    const void *q = __tote_read_filter_ahead(up, want, &avail);
    if (q == nullptr) {
      if (avail < 0) return false;
      at_eof = true;
      if (static_cast<size_t>(avail) <= have) return false;
      q = __tote_read_filter_ahead(up, static_cast<size_t>(avail), &avail);
      if (q == nullptr) return false;
    }
    p = static_cast<const unsigned char *>(q);
    have = static_cast<size_t>(avail);
    return true;
  }

  /* 1 with the line at `start`, 0 when no terminator is reachable, -1 for
   * a byte that is not text. */
  int get_line(size_t start, size_t *length, size_t *terminator) {
    size_t scan = start;
    for (;;) {
      size_t end = std::min(have, kBidLimit);
      eol r = find_eol(p, start, &scan, end, !at_eof || end < have, length, terminator);
      if (r == eol::found) return 1;
      if (r == eol::not_text) return -1;
      if (!grow()) return 0;
    }
  }
};

int uu_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  bid_view view{up};
  ssize_t avail = 0;
  const void *first = __tote_read_filter_ahead(up, 1, &avail);
  if (first == nullptr) return 0;
  view.p = static_cast<const unsigned char *>(first);
  view.have = static_cast<size_t>(avail);

  int bonus = 20;
  size_t offset = 0;
  size_t length = 0, terminator = 0;
  int kind = 0;
  for (;;) {
    if (view.get_line(offset, &length, &terminator) != 1) return 0;
    kind = begin_kind(view.p + offset, length);
    offset += length + terminator;
    if (kind != 0) break;
    bonus = 0;
  }
  if (offset >= view.have && !view.grow()) return 0;
  if (view.get_line(offset, &length, &terminator) != 1) return 0;
  const unsigned char *line = view.p + offset;

  if (kind == 1) {
    if (length == 0 || !is_uu(line[0])) return 0;
    int n = uu_value(line[0]);
    if (n > 45) return 0;
    ssize_t left = static_cast<ssize_t>(length) - 1;
    size_t pos = 1;
    int in_group = 0;
    /* Two characters carry a group's first byte, one each the others. */
    while (n > 0 && left > 0) {
      ssize_t need = in_group == 0 ? 2 : 1;
      if (need > left) {
        left -= need;
        break;
      }
      for (ssize_t k = 0; k < need; k++, pos++)
        if (!is_uu(line[pos])) return 0;
      left -= need;
      n--;
      in_group = (in_group + 1) % 3;
    }
    if (left < 0) return 0;
    offset += length + terminator;
    if (offset >= view.have && !view.grow()) return 0;
    if (offset < view.have && is_uu(view.p[offset])) return bonus + 30;
    return 0;
  }

  for (size_t i = 0; i < length; i++)
    if (!is_base64(line[i])) return 0;
  offset += length + terminator;
  if (offset + 6 > view.have) view.grow();
  size_t rest = view.have > offset ? view.have - offset : 0;
  const unsigned char *next = view.p + offset;
  if (rest >= 5 && std::memcmp(next, "====\n", 5) == 0) return bonus + 40;
  if (rest >= 6 && std::memcmp(next, "====\r\n", 6) == 0) return bonus + 40;
  if (rest >= 1 && is_base64(next[0])) return bonus + 30;
  return 0;
}

/* ---- Decoder -------------------------------------------------------------- */

struct uu_state : tote_read_private_data {
  int64_t total = 0;
  std::vector<unsigned char> carry;  // a line cut by the end of a window
  std::unique_ptr<unsigned char[]> block;
  uu_step step = uu_step::scan_begin;
  bool skipping = false;      // the rest of the current line is ignored
  bool continuation = false;  // the current base64 line was partly decoded
  bool pending_cr = false;    // a CR ended the last window: swallow a following LF
  bool input_done = false;
  bool failed = false;        // report "Insufficient compressed data" next time
};

uu_state *state_of(tote_read_filter *f) { return __tote_read_state<uu_state>(f->state); }

/* How one line (or a piece of one) was handled. */
struct line_result {
  bool ok = true;
  size_t made = 0;      // bytes written to the output
  size_t taken = 0;     // characters of the line used (base64 may stop early)
  bool skip_rest = false;
};

/* Decodes base64 groups from line[0..length).  `complete`: the line's end
 * is known; otherwise only whole groups are taken. */
line_result decode_base64(const unsigned char *line, size_t length, bool complete,
                          unsigned char *out, size_t room) {
  line_result res;
  size_t i = 0;
  for (;;) {
    if (i >= length) break;
    if (!complete && length - i < 4) break;
    if (room - res.made < 3) break;
    int v[4];
    size_t got = 0;
    while (got < 4 && i + got < length) {
      int value = base64_value(line[i + got]);
      if (value < 0) break;
      v[got++] = value;
    }
    /* Decoding stops at '=' padding, a foreign character or the line end;
     * a group cut by a foreign character yields nothing. */
    size_t stop = i + got;
    if (got < 4 && stop < length && line[stop] != '=') {
      res.ok = false;
      res.taken = length;
      return res;
    }
    if (got >= 2) out[res.made++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    if (got >= 3) out[res.made++] = static_cast<unsigned char>(((v[1] & 0xF) << 4) | (v[2] >> 2));
    if (got == 4) {
      out[res.made++] = static_cast<unsigned char>(((v[2] & 0x3) << 6) | v[3]);
      i += 4;
      continue;
    }
    if (got == 1 && stop >= length) res.ok = false;  // a lone character cannot be a byte
    res.taken = length;
    res.skip_rest = !complete;
    return res;
  }
  res.taken = i;
  return res;
}

/* Handles one line by the decoder step.  An incomplete line is a long one
 * of which only the first kLongLine (or more) bytes are here. */
line_result handle_line(uu_state *st, const unsigned char *line, size_t length, bool complete,
                        unsigned char *out, size_t room) {
  line_result res;
  res.taken = length;
  switch (st->step) {
    case uu_step::scan_begin: {
      int kind = begin_kind(line, length);
      if (kind == 1) st->step = uu_step::uu_data;
      if (kind == 2) st->step = uu_step::base64_data;
      res.skip_rest = !complete;
      return res;
    }
    case uu_step::uu_end:
      if (complete && length == 3 && std::memcmp(line, "end", 3) == 0)
        st->step = uu_step::scan_begin;
      else
        res.ok = false;
      return res;
    case uu_step::uu_data: {
      if (length == 0 || !is_uu(line[0])) {
        res.ok = false;
        return res;
      }
      size_t n = static_cast<size_t>(uu_value(line[0]));
      if (n > length - 1) {
        res.ok = false;
        return res;
      }
      if (n == 0) {
        st->step = uu_step::uu_end;
        res.skip_rest = !complete;
        return res;
      }
      size_t pos = 1;
      while (n > 0) {
        size_t bytes = std::min<size_t>(n, 3);
        unsigned char c[4] = {0x20, 0x20, 0x20, 0x20};
        for (size_t k = 0; k <= bytes; k++) {
          if (pos + k >= length || !is_uu(line[pos + k])) {
            res.ok = false;
            return res;
          }
          c[k] = line[pos + k];
        }
        uint32_t group = (static_cast<uint32_t>(uu_value(c[0])) << 18) |
                         (static_cast<uint32_t>(uu_value(c[1])) << 12) |
                         (static_cast<uint32_t>(uu_value(c[2])) << 6) |
                         static_cast<uint32_t>(uu_value(c[3]));
        out[res.made++] = static_cast<unsigned char>(group >> 16);
        if (bytes > 1) out[res.made++] = static_cast<unsigned char>(group >> 8);
        if (bytes > 2) out[res.made++] = static_cast<unsigned char>(group);
        n -= bytes;
        pos += 4;
      }
      res.skip_rest = !complete;
      return res;
    }
    case uu_step::base64_data:
      if (!st->continuation && length >= 3 && std::memcmp(line, "===", 3) == 0) {
        st->step = uu_step::scan_begin;
        res.skip_rest = !complete;
        return res;
      }
      return decode_base64(line, length, complete, out, room);
  }
  return res;
}

ssize_t insufficient(tote_read_filter *f) {
  tote_set_error(f->archive, TOTE_ERRNO_MISC, "Insufficient compressed data");
  return TOTE_FATAL;
}

ssize_t uu_read(tote_read_filter *f, const void **out) {
  uu_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    return insufficient(f);
  }
  unsigned char *block = st->block.get();
  size_t produced = 0;
  bool bad = false;

  /* Applies the result of one line; false when the input is bad. */
  auto apply = [&](const line_result &res) {
    produced += res.made;
    if (!res.ok) bad = true;
    if (res.skip_rest) st->skipping = true;
    return res.ok;
  };

  while (!st->input_done && !bad && kBlockSize - produced >= kMinRoom) {
    ssize_t avail = 0;
    const unsigned char *p =
        static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 1, &avail));
    if (avail < 0) {
      if (produced > 0) break;  // the upstream stays failed; the next read reports it
      return TOTE_FATAL;
    }
    if (p == nullptr) {
      /* End of input: an unterminated last line is still a line. */
      st->input_done = true;
      if (!st->carry.empty() && !st->skipping)
        apply(handle_line(st, st->carry.data(), st->carry.size(), true, block + produced,
                          kBlockSize - produced));
      st->carry.clear();
      if (st->step != uu_step::scan_begin) bad = true;  // the block has no end line
      break;
    }
    size_t have = static_cast<size_t>(avail);
    size_t i = 0;
    while (i < have && !bad && kBlockSize - produced >= kMinRoom) {
      if (st->pending_cr) {
        st->pending_cr = false;
        if (p[i] == '\n') {
          i++;
          continue;
        }
      }
      size_t scan = i, length = 0, terminator = 0;
      eol r = find_eol(p, i, &scan, have, false, &length, &terminator);
      if (r == eol::not_text) {
        bad = true;
        break;
      }
      bool found = r == eol::found;
      size_t segment = found ? length : have - i;
      size_t after = found ? i + length + terminator : have;
      bool ends_window = found && after == have && p[after - 1] == '\r';

      if (st->skipping) {
        i = after;
        if (found) {
          st->skipping = false;
          st->continuation = false;
          st->pending_cr = ends_window;
        }
        continue;
      }

      if (!st->carry.empty()) {
        size_t space = kLongLine - st->carry.size();
        if (segment > space) {
          /* The carried line grew too long: decide it on what is here. */
          st->carry.insert(st->carry.end(), p + i, p + i + space);
          i += space;
          line_result res = handle_line(st, st->carry.data(), st->carry.size(), false,
                                        block + produced, kBlockSize - produced);
          if (!apply(res)) break;
          st->carry.erase(st->carry.begin(),
                          st->carry.begin() + static_cast<ptrdiff_t>(res.taken));
          if (st->skipping)
            st->carry.clear();
          else
            st->continuation = true;
          continue;
        }
        st->carry.insert(st->carry.end(), p + i, p + i + segment);
        i = after;
        if (!found) continue;
        st->pending_cr = ends_window;
        apply(handle_line(st, st->carry.data(), st->carry.size(), true, block + produced,
                          kBlockSize - produced));
        st->carry.clear();
        st->continuation = false;
        continue;
      }

      if (found) {
        line_result res =
            handle_line(st, p + i, length, true, block + produced, kBlockSize - produced);
        if (!apply(res)) break;
        if (res.taken < length) {
          /* Output room ran out inside a long base64 line. */
          i += res.taken;
          st->continuation = true;
          break;
        }
        i = after;
        st->pending_cr = ends_window;
        st->continuation = false;
        continue;
      }

      if (segment >= kLongLine) {
        line_result res =
            handle_line(st, p + i, segment, false, block + produced, kBlockSize - produced);
        if (!apply(res)) break;
        i += res.taken;
        if (st->skipping) {
          i = have;
        } else {
          st->continuation = true;
          if (have - i < 4) {
            st->carry.assign(p + i, p + have);
            i = have;
          }
        }
        continue;
      }
      /* A short line cut by the end of the window waits for the rest. */
      try {
        st->carry.assign(p + i, p + have);
      } catch (const std::bad_alloc &) {
        tote_set_error(f->archive, ENOMEM, "Can't allocate data for uudecode");
        return TOTE_FATAL;
      }
      i = have;
    }
    __tote_read_filter_consume(up, static_cast<int64_t>(i));
    if (i < have) break;
  }

  if (bad) {
    if (produced == 0) return insufficient(f);
    st->failed = true;
  }
  st->total += static_cast<int64_t>(produced);
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int uu_close(tote_read_filter *f) {
  f->state.reset();
  return TOTE_OK;
}

int uu_init(tote_read_filter *f) {
  std::unique_ptr<uu_state> st;
  try {
    st = std::make_unique<uu_state>();
    st->block = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    st->carry.reserve(kLongLine);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for uudecode");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_UU;
  f->name = "uu";
  f->read = uu_read;
  f->skip = nullptr;
  f->close = uu_close;
  f->state = std::move(st);
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_uu(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    tote_clear_error(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = uu_bid;
    bidder->init = uu_init;
    bidder->options = nullptr;
    bidder->free = nullptr;
    return TOTE_OK;
  });
}
