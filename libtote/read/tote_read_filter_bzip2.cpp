/*
 * bzip2 decompression stage over libbz2.
 *
 * A stream starts "BZh" and a block-size digit '1'-'9', followed by either
 * the block magic 31 41 59 26 53 59 ("1AY&SY") or, for an empty stream,
 * the end-of-stream magic 17 72 45 38 50 90.  Streams that follow one
 * another decode as one; anything else after a stream ends the data.
 *
 * With more than one thread, input made of many streams (as parallel
 * compressors write it) is decoded stream by stream on a pool of
 * workers: the input in view is cut at every byte-aligned place where a
 * stream header is followed by a block or end-of-stream magic, each
 * piece is decoded on its own, and a piece counts only if it decodes to
 * the end of a stream exactly at its last byte.  A piece is consumed
 * from the stage below only once it and every piece before it counted;
 * at the first doubt (a magic inside compressed data, damage, a cut, a
 * stream too long to cut, a failure below) the stream there is decoded
 * in sequence as with one thread, so output and errors are the same.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <bzlib.h>

#include "core/tote_decoder.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kBlockSize = 65536;
/* Shortest stream: header, end-of-stream magic and its CRC. */
constexpr size_t kStreamMinimum = 14;
/* A candidate stream longer than this is decoded in sequence (a stream
 * of 900 KiB of input is at most a little over 900 KiB). */
constexpr size_t kMaxPieceInput = (size_t{1} << 20) + (size_t{64} << 10);
/* A piece that decodes to more than this is decoded in sequence. */
constexpr size_t kMaxPieceOutput = size_t{8} << 20;
/* Compressed bytes in flight per worker. */
constexpr size_t kInputPerWorker = size_t{512} << 10;
/* First output room of a piece (a 900 KiB stream fits). */
constexpr size_t kPieceOutputStart = size_t{1} << 20;
/* Largest block handed out of a decoded piece. */
constexpr size_t kHandOut = size_t{1} << 20;

const unsigned char kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
const unsigned char kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

/* "BZh1".."BZh9" followed by a block or end-of-stream magic. */
bool stream_starts_at(const unsigned char *p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
         (std::memcmp(p + 4, kBlockMagic, 6) == 0 || std::memcmp(p + 4, kEndMagic, 6) == 0);
}

/* One candidate stream, decoded by a worker. */
struct bzip2_piece {
  std::vector<unsigned char> input;
  std::vector<unsigned char> output;
  bool finished = false;  /* under the pool's lock */
  bool ok = false;        /* decoded to a stream end exactly at its last byte */
};

void decode_piece(bzip2_piece &piece) {
  tote_bzip2_decoder decoder;
  if (decoder.start() != BZ_OK) return;
  size_t in = 0;
  size_t out = 0;
  for (;;) {
    if (out == piece.output.size()) {
      if (piece.output.size() >= kMaxPieceOutput) return;
      piece.output.resize(std::min(kMaxPieceOutput, std::max(piece.output.size() * 2,
                                                             kPieceOutputStart)));
    }
    const tote_decode_step step = decoder.decode(
        {piece.input.data() + in, piece.input.size() - in},
        {piece.output.data() + out, piece.output.size() - out});
    in += step.used;
    out += step.produced;
    if (step.status == tote_decode_status::stream_end) {
      piece.output.resize(out);
      piece.ok = in == piece.input.size();
      return;
    }
    if (step.status != tote_decode_status::ok) return;
    if (in == piece.input.size() && step.produced == 0) return;  /* cut short */
  }
}

/* Workers that decode pieces in the order given; started as needed and
 * joined by the destructor.  Without any thread the waiting caller
 * decodes the pieces itself. */
class bzip2_pool {
 public:
  explicit bzip2_pool(unsigned threads) : threads_(threads) {}
  ~bzip2_pool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
      queue_.clear();
    }
    changed_.notify_all();
    for (std::thread &t : workers_) t.join();
  }

  void submit(std::shared_ptr<bzip2_piece> piece) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(piece));
    }
    changed_.notify_one();
    if (workers_.size() < threads_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (...) {
        threads_ = static_cast<unsigned>(workers_.size());
      }
    }
  }

  void wait(bzip2_piece &piece) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!piece.finished) {
      if (workers_.empty() && !queue_.empty()) {
        std::shared_ptr<bzip2_piece> next = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        decode_piece(*next);
        hold.lock();
        next->finished = true;
        continue;
      }
      changed_.wait(hold);
    }
  }

  /* Pieces not started yet are dropped. */
  void cancel() {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.clear();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<bzip2_piece> piece = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      decode_piece(*piece);
      hold.lock();
      piece->finished = true;
      changed_.notify_all();
    }
  }

  unsigned threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<bzip2_piece>> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

struct bzip2_state : tote_read_private_data, tote_read_filter_threads {
  bool set_threads(tote_read_filter *, unsigned count) override {
    threads = count;
    return true;
  }

  tote_bzip2_decoder decoder;
  bool valid = false;  // the decompressor is set up for the current stream
  bool eof = false;
  std::unique_ptr<char[]> block;
  /* A failure met after bytes were produced, reported by the next read. */
  bool failed = false;
  int failed_errno = 0;
  std::string failed_message;

  /* Decoding streams in parallel. */
  unsigned threads = 1;
  bool parallel_off = false;  /* given up for good (a failure below) */
  bool scan_done = false;     /* no further piece can be cut from what is in view */
  size_t covered = 0;         /* input bytes of the pieces in flight */
  std::deque<std::shared_ptr<bzip2_piece>> in_flight;
  std::shared_ptr<bzip2_piece> handing;  /* counted piece whose output is being handed out */
  size_t handing_at = 0;
  std::unique_ptr<bzip2_pool> pool;  /* last: joined before the pieces go */
};

bzip2_state *state_of(tote_read_filter *f) { return __tote_read_state<bzip2_state>(f->state); }

int bzip2_bid(tote_read_filter_bidder *, tote_read_filter *up) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_filter_ahead(up, kStreamMinimum, &avail));
  if (p == nullptr) return 0;
  return stream_starts_at(p) ? 24 + 5 + 48 : 0;
}

ssize_t fail(tote_read_filter *f, size_t produced, const void **out, int number,
             const char *message) {
  bzip2_state *st = state_of(f);
  /* A failure below this stage (no message of ours) stays with that
   * stage: the bytes made so far go out, and the next read meets the
   * failure again with its own words. */
  if (message == nullptr && produced > 0) {
    *out = st->block.get();
    return static_cast<ssize_t>(produced);
  }
  if (produced > 0) {
    st->failed = true;
    st->failed_errno = number;
    try {
      st->failed_message = message;
    } catch (const std::bad_alloc &) {
      st->failed_message.clear();
    }
    *out = st->block.get();
    return static_cast<ssize_t>(produced);
  }
  if (message != nullptr) tote_set_error(f->archive, number, "%s", message);
  *out = nullptr;
  return TOTE_FATAL;
}

int start_stream(tote_read_filter *f) {
  bzip2_state *st = state_of(f);
  const int r = st->decoder.start();
  if (r == BZ_OK) {
    st->valid = true;
    return TOTE_OK;
  }
  int number = TOTE_ERRNO_MISC;
  const char *detail = tote_bzip2_decoder::start_failure_detail(r, &number);
  tote_set_error(f->archive, number, "Internal error initializing decompressor%s%s",
                 detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
  return TOTE_FATAL;
}

/* ---- Streams in parallel ------------------------------------------------- */

/* Cuts pieces from the input in view (nothing is consumed) and hands
 * them to the pool, up to one per worker. */
void cut_pieces(tote_read_filter *f) {
  bzip2_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  while (!st->parallel_off && !st->scan_done && st->in_flight.size() < st->threads &&
         st->covered < st->threads * kInputPerWorker) {
    const size_t want = st->covered + kMaxPieceInput;
    ssize_t avail = 0;
    const unsigned char *p =
        static_cast<const unsigned char *>(__tote_read_filter_ahead(up, want, &avail));
    bool at_end = false;
    if (p == nullptr && avail >= 0) {
      at_end = true;
      p = static_cast<const unsigned char *>(
          __tote_read_filter_ahead(up, static_cast<size_t>(avail), &avail));
    }
    if (p == nullptr || avail < 0) {
      /* The failure below is met again, and reported, in sequence. */
      tote_clear_error(f->archive);
      st->parallel_off = true;
      return;
    }
    const size_t have = static_cast<size_t>(avail);
    if (have - st->covered < kStreamMinimum || !stream_starts_at(p + st->covered)) {
      st->scan_done = true;
      return;
    }
    /* The next candidate start ends this piece. */
    size_t end = have;
    const size_t limit = have >= 10 ? have - 10 : 0;
    for (size_t at = st->covered + 4; at < limit;) {
      const void *b = std::memchr(p + at, 'B', limit - at);
      if (b == nullptr) break;
      at = static_cast<size_t>(static_cast<const unsigned char *>(b) - p);
      if (stream_starts_at(p + at)) {
        end = at;
        break;
      }
      at++;
    }
    if (end == have && !at_end) {
      st->scan_done = true;  /* too long to cut here: in sequence */
      return;
    }
    auto piece = std::make_shared<bzip2_piece>();
    piece->input.assign(p + st->covered, p + end);
    if (!st->pool) st->pool = std::make_unique<bzip2_pool>(st->threads);
    st->pool->submit(piece);
    st->in_flight.push_back(std::move(piece));
    st->covered = end;
    if (end == have) st->scan_done = true;
  }
}

/* At a stream boundary: the next block of decoded pieces, or 0 when the
 * stream here is for the sequential path. */
ssize_t parallel_step(tote_read_filter *f, const void **out) {
  bzip2_state *st = state_of(f);
  for (;;) {
    if (st->handing) {
      const size_t left = st->handing->output.size() - st->handing_at;
      if (left > 0) {
        const size_t n = std::min(left, kHandOut);
        *out = st->handing->output.data() + st->handing_at;
        st->handing_at += n;
        return static_cast<ssize_t>(n);
      }
      st->handing.reset();
      st->handing_at = 0;
    }
    cut_pieces(f);
    if (st->in_flight.empty()) {
      st->scan_done = false;
      return 0;
    }
    std::shared_ptr<bzip2_piece> front = st->in_flight.front();
    st->pool->wait(*front);
    if (!front->ok) {
      /* Decoded in sequence from its first byte; the later pieces are
       * cut again afterwards. */
      st->pool->cancel();
      st->in_flight.clear();
      st->covered = 0;
      st->scan_done = false;
      return 0;
    }
    st->in_flight.pop_front();
    st->covered -= front->input.size();
    __tote_read_filter_consume(f->upstream, static_cast<int64_t>(front->input.size()));
    front->input = std::vector<unsigned char>{};
    st->handing = std::move(front);
    st->handing_at = 0;
  }
}

ssize_t bzip2_read(tote_read_filter *f, const void **out) {
  bzip2_state *st = state_of(f);
  tote_read_filter *up = f->upstream;
  *out = nullptr;
  if (st->failed) {
    st->failed = false;
    tote_set_error(f->archive, st->failed_errno, "%s",
                   st->failed_message.empty() ? "bzip decompression failed"
                                              : st->failed_message.c_str());
    return TOTE_FATAL;
  }
  if (st->eof) return 0;
  char *block = st->block.get();
  size_t produced = 0;

  while (produced < kBlockSize) {
    if (!st->valid && st->threads > 1 &&
        (!st->parallel_off || st->handing || !st->in_flight.empty())) {
      if (produced > 0) break;  /* handed over before the pieces */
      const ssize_t n = parallel_step(f, out);
      if (n > 0) return n;
    }
    if (!st->valid) {
      /* A following stream must look like one; anything else ends the data. */
      if (bzip2_bid(nullptr, up) == 0) {
        ssize_t avail = 0;
        __tote_read_filter_ahead(up, 1, &avail);
        if (avail < 0) return fail(f, produced, out, 0, nullptr);
        st->eof = true;
        break;
      }
      int r = start_stream(f);
      if (r != TOTE_OK) return r;
    }
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(up, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return fail(f, produced, out, 0, nullptr);
      return fail(f, produced, out, TOTE_ERRNO_MISC, "Truncated bzip2 input");
    }
    tote_decode_step step = st->decoder.decode(
        {static_cast<const unsigned char *>(p), static_cast<size_t>(avail)},
        {reinterpret_cast<unsigned char *>(block) + produced, kBlockSize - produced});
    __tote_read_filter_consume(up, static_cast<int64_t>(step.used));
    produced += step.produced;
    if (step.status == tote_decode_status::ok) continue;
    if (step.status == tote_decode_status::stream_end) {
      st->valid = false;
      if (st->decoder.end() != BZ_OK) {
        tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up decompressor");
        return TOTE_FATAL;
      }
      continue;
    }
    /* The decoder state is unusable after an error: end it now. */
    st->decoder.end();
    st->valid = false;
    st->eof = true;
    return fail(f, produced, out, TOTE_ERRNO_MISC, "bzip decompression failed");
  }
  *out = produced > 0 ? block : nullptr;
  return static_cast<ssize_t>(produced);
}

int bzip2_close(tote_read_filter *f) {
  bzip2_state *st = state_of(f);
  int r = TOTE_OK;
  if (st != nullptr && st->valid && st->decoder.end() != BZ_OK) {
    tote_set_error(f->archive, TOTE_ERRNO_MISC, "Failed to clean up decompressor");
    r = TOTE_FATAL;
  }
  f->state.reset();
  return r;
}

int bzip2_init(tote_read_filter *f) {
  std::unique_ptr<bzip2_state> st;
  try {
    st = std::make_unique<bzip2_state>();
    st->block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  } catch (const std::bad_alloc &) {
    tote_set_error(f->archive, ENOMEM, "Can't allocate data for bzip2 decompression");
    return TOTE_FATAL;
  }
  f->code = TOTE_COMPRESSION_BZIP2;
  f->name = "bzip2";
  f->read = bzip2_read;
  f->skip = nullptr;
  f->close = bzip2_close;
  f->state = std::move(st);
  return TOTE_OK;
}

int bzip2_bidder_free(tote_read_filter_bidder *) { return TOTE_OK; }

}  // namespace

int tote_read_support_compression_bzip2(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = static_cast<tote_read *>(t);
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(a);
    if (bidder == nullptr) return TOTE_FATAL;
    bidder->bid = bzip2_bid;
    bidder->init = bzip2_init;
    bidder->options = nullptr;
    bidder->free = bzip2_bidder_free;
    return TOTE_OK;
  });
}
