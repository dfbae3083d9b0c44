/*
 * RPM stage: skips a package's lead, signature and header and yields the
 * payload (normally compressed, so the read core bids on it again).
 *
 * Layout, big-endian:
 *   lead (96 bytes): ED AB EE DB, major (3 or 4), minor, type (2: 0 or 1), ...
 *   header structures, each:
 *     intro (16): 8E AD E8 01, reserved (4), index count (4), data size (4)
 *     index (16 * count), data (size)
 *     zero padding
 *   payload: everything after the last header.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/tote_endian.h"
#include "read/tote_read_private.h"

namespace {

constexpr uint64_t kLeadSize = 96;
constexpr size_t kIntroSize = 16;
const unsigned char kHeaderMagic[4] = {0x8E, 0xAD, 0xE8, 0x01};

// Steps run lead, header, header_data, padding, then back to header for as long as the next intro
// carries the magic. The first intro without it, after at least one real header, leads to archive,
// which is never left.
enum class rpm_step { lead, header, header_data, padding, archive };

struct rpm_state : tote_read_private_data {
  // Upstream bytes consumed so far; rpm_read measures the lead with it, so it has to start at 0.
  uint64_t total_in = 0;
  // Counted from the start of the current header's intro, so it already stands at 16 when
  // header_data begins; header_length includes the intro for the same reason.
  uint64_t header_position = 0;
  uint64_t header_length = 0;
  // Collects an intro that may arrive split over several windows. It is also handed out as output
  // when it proves to be payload, so it must outlive that read.
  unsigned char intro[kIntroSize] = {};
  rpm_step step = rpm_step::lead;
  bool first_header = true;
  /* Intro bytes that turned out to start the payload, still to be returned. */
  size_t intro_pending = 0;
};

rpm_state *state_of(tote_read_filter *f) { return __tote_read_state<rpm_state>(f->state); }

// Returns the number of bits checked: 32 for the magic, then 8 each for the major version and the
// two type bytes, 56 in all. The minor version, p[5], may be anything and earns nothing.
int rpm_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 8, &avail));
  if (p == nullptr) return 0;
  int bits = 0;
  if (p[0] != 0xED || p[1] != 0xAB || p[2] != 0xEE || p[3] != 0xDB) return 0;
  bits += 32;
  if (p[4] != 3 && p[4] != 4) return 0;
  bits += 8;
  if (p[6] != 0) return 0;
  bits += 8;
  if (p[7] != 0 && p[7] != 1) return 0;
  bits += 8;
  return bits;
}

// Each pass of the loop handles one upstream window under the current step, and only payload bytes
// make it return data. Whatever a step leaves unused stays upstream and is seen again by the next
// pass.
ssize_t rpm_read(tote_read_filter *f, const void **out) {
  rpm_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  for (;;) {
    if (st->intro_pending > 0) {
      *out = st->intro + (kIntroSize - st->intro_pending);
      ssize_t n = static_cast<ssize_t>(st->intro_pending);
      st->intro_pending = 0;
      return n;
    }
    ssize_t avail = 0;
    const unsigned char *p =
        static_cast<const unsigned char *>(__tote_read_filter_ahead(up, 1, &avail));
    if (avail < 0) return TOTE_FATAL;
    if (p == nullptr || avail == 0) {
      /* The payload may be empty, but the package must be complete. */
      bool complete = st->step == rpm_step::archive || st->step == rpm_step::padding ||
                      (st->step == rpm_step::header && !st->first_header &&
                       st->header_position == 0);
      if (complete) return 0;
      tote_set_error(f->archive, TOTE_ERRNO_FILE_FORMAT, "Truncated rpm input");
      return TOTE_FATAL;
    }
    size_t have = static_cast<size_t>(avail);
    size_t used = 0;
    switch (st->step) {
      case rpm_step::lead:
        // With windows of 40 and then 100 bytes, this takes 40, then 56; the other 44 belong to
        // the first header.
        used = static_cast<size_t>(std::min<uint64_t>(have, kLeadSize - st->total_in));
        if (st->total_in + used == kLeadSize) {
          st->step = rpm_step::header;
          st->header_position = 0;
          st->header_length = 0;
          st->first_header = true;
        }
        break;
      case rpm_step::header:
        used = std::min<size_t>(have, kIntroSize - st->header_position);
        std::memcpy(st->intro + st->header_position, p, used);
        st->header_position += used;
        if (st->header_position == kIntroSize) {
          if (std::memcmp(st->intro, kHeaderMagic, 4) != 0) {
            if (st->first_header) {
              tote_set_error(f->archive, TOTE_ERRNO_FILE_FORMAT, "Unrecoginized rpm header");
              return TOTE_FATAL;
            }
            // These 16 bytes are consumed below like any intro, so the copy in st->intro is the
            // only one left. The next pass returns it before asking upstream for more, which keeps
            // the payload in order.
            st->step = rpm_step::archive;
            st->intro_pending = kIntroSize;
          } else {
            uint64_t count = tote_be32dec(st->intro + 8);
            uint64_t size = tote_be32dec(st->intro + 12);
            // A count of 7 and a size of 1000 give 16 + 112 + 1000 = 1128, of which 1112 are still
            // to be skipped. Both fields are widened to 64 bits first, so even their largest
            // values cannot overflow the sum.
            st->header_length = kIntroSize + 16 * count + size;
            st->first_header = false;
            st->step = rpm_step::header_data;
          }
        }
        break;
      case rpm_step::header_data:
        used = static_cast<size_t>(
            std::min<uint64_t>(have, st->header_length - st->header_position));
        st->header_position += used;
        if (st->header_position == st->header_length) st->step = rpm_step::padding;
        break;
      case rpm_step::padding:
        while (used < have && p[used] == 0) used++;
        // A nonzero byte ends the padding and is left unconsumed as the first byte of the next
        // intro. A window of zeros only keeps this step going.
        if (used < have) {
          st->step = rpm_step::header;
          st->header_position = 0;
          st->header_length = 0;
        }
        break;
      case rpm_step::archive:
        /* Passed through without copying: the upstream window stays valid
         * until the next ahead call on it. */
        __tote_read_filter_consume(up, avail);
        st->total_in += have;
        *out = p;
        return avail;
    }
    __tote_read_filter_consume(up, static_cast<int64_t>(used));
    st->total_in += used;
  }
}

int rpm_close(tote_read_filter *f) {
  f->state.reset();
  return TOTE_OK;
}

// Reads no input; the lead is skipped on the first rpm_read. The state is allocated before any
// field of the filter is set, so a failed allocation leaves them untouched.
int rpm_init(tote_read_filter *f) {
  std::unique_ptr<rpm_state> st;
  try {
    st = std::make_unique<rpm_state>();
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for rpm");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_RPM;
  f->name = "rpm";
  f->read = rpm_read;
  f->skip = nullptr;
  f->close = rpm_close;
  f->state = std::move(st);
  return TOTE_OK;
}

}  // namespace

int tote_read_support_compression_rpm(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    tote_clear_error(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = rpm_bid;
    bidder->init = rpm_init;
    bidder->options = nullptr;
    // rpm_bid keeps nothing between calls, so the bidder has no state to release.
    bidder->free = nullptr;
    return TOTE_OK;
  });
}
