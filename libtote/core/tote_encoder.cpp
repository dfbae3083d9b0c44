/*
 * Encoders over zlib, libbz2 and liblzma, and the texts of their failures
 * as the compressing stages and the zip writer report them.
 */
#include "core/tote_encoder.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/mman.h>

#include "core/tote_private.h"

namespace {

// Declared apart from its definition to carry the format attribute: argument 2 is the format and
// the values start at 3, so the compiler checks each call.
tote_codec_error codec_error(int number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A text longer than 255 characters is cut by vsnprintf, and the result is copied into the error's
// own string.
tote_codec_error codec_error(int number, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return tote_codec_error{number, text};
}

constexpr const char *kInitFailed = "Internal error initializing compression library";

/* The part of a length that zlib's and libbz2's counters can hold. */
template <class Count>
Count clamp_count(size_t size) {
  // With a 32-bit counter, 5 GiB is passed on as 4294967295 bytes; the rest stays in the caller's
  // span for the next step().
  constexpr size_t most = std::numeric_limits<Count>::max();
  return static_cast<Count>(size > most ? most : size);
}

/* ---- Memory for liblzma's match finder --------------------------------
 *
 * The encoder's hash chains and trees (about 90 MiB per worker at the
 * default level) are read at random; on 4 KiB pages nearly every lookup
 * misses the TLB.  Large blocks are mapped on their own and offered to
 * the kernel as transparent huge pages, which makes each block's
 * encoding about a seventh faster.  The bytes produced do not change.
 * Every block carries a 16-byte header before it: the start and length
 * of its mapping, or a zero length for one that came from malloc. */

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeThreshold = size_t{4} << 20;
constexpr size_t kHeader = 16;

struct block_header {
  void *base;
  size_t length;  /* 0: from malloc, base is the malloc'd pointer */
};
// Two 8-byte members fill the header exactly. A target with 4-byte pointers would stop here at
// compile time.
static_assert(sizeof(block_header) == kHeader);

// Puts a header in front of either kind of block, so lzma_block_free() can tell them apart from
// the pointer alone. A mapping that fails falls through to malloc.
void *lzma_block_alloc(void *, size_t count, size_t size) {
  // The product is tested by division, which cannot overflow, and the margin leaves room for the
  // header added below. A zero size skips the division.
  if (size != 0 && count > (SIZE_MAX - kHugePage - kHeader) / size) return nullptr;
  const size_t bytes = count * size;
  if (bytes >= kHugeThreshold) {
    // Room for the block, its header and the shift to a huge-page boundary, in whole huge pages. A
    // 4 MiB block gives 8388608 + 15, rounded down to a mapping of 8 MiB.
    const size_t length = (bytes + kHeader + 2 * kHugePage - 1) & ~(kHugePage - 1);
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(map);
      // Adding the header size before rounding up guarantees 16 bytes of the mapping below the
      // block. A mapping that already starts on a 2 MiB boundary therefore has its block 2 MiB
      // further on.
      const uintptr_t aligned = (start + kHeader + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
      /* Advice only: without huge pages the block works the same. */
      (void)madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
      auto *header = reinterpret_cast<block_header *>(aligned - kHeader);
      // munmap() needs the start of the mapping, which is not the address handed out.
      header->base = map;
      header->length = length;
      return reinterpret_cast<void *>(aligned);
    }
  }
  void *p = std::malloc(bytes + kHeader);
  if (p == nullptr) return nullptr;
  auto *header = static_cast<block_header *>(p);
  header->base = p;
  header->length = 0;
  return static_cast<unsigned char *>(p) + kHeader;
}

// The header lies inside the memory being released, so it is copied out first.
void lzma_block_free(void *, void *block) {
  if (block == nullptr) return;
  block_header header;
  std::memcpy(&header, static_cast<unsigned char *>(block) - kHeader, sizeof header);
  if (header.length != 0)
    munmap(header.base, header.length);
  else
    std::free(header.base);
}

const lzma_allocator kLzmaAllocator = {lzma_block_alloc, lzma_block_free, nullptr};

}  // namespace

// The message goes through "%s" so that a percent sign in it is not taken as a conversion.
void __tote_codec_report(struct tote *a, const tote_codec_error &error) {
  tote_set_error(a, error.number, "%s", error.message.c_str());
}

/* ---- deflate ------------------------------------------------------------ */

tote_deflate_encoder::~tote_deflate_encoder() {
  if (started_) deflateEnd(&stream_);
}

// May be called again on a used encoder: the old stream is released first, and started_ becomes
// true only when zlib accepted the new one.
bool tote_deflate_encoder::start(int level) {
  if (started_) {
    deflateEnd(&stream_);
    started_ = false;
  }
  // Null allocator members make zlib use its own default allocator.
  stream_ = z_stream{};
  // The negative window size selects raw deflate with a 32 KiB window; 8 is zlib's default memory
  // level.
  int ret = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (ret == Z_OK) {
    started_ = true;
    return true;
  }
  // The zip writer has a single text and number for this, whatever zlib returned.
  if (user_ == tote_deflate_user::zip) {
    error_ = codec_error(ENOMEM, "Can't init deflate compressor");
    return false;
  }
  switch (ret) {
    case Z_STREAM_ERROR:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s: invalid setup parameter", kInitFailed);
      break;
    case Z_MEM_ERROR:
      error_ = codec_error(ENOMEM, "%s", kInitFailed);
      break;
    case Z_VERSION_ERROR:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s: invalid library version", kInitFailed);
      break;
    default:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s", kInitFailed);
      break;
  }
  return false;
}

// Needs a successful start() before it; otherwise, or when the reset fails, the error is the one
// for initialization.
bool tote_deflate_encoder::restart() {
  if (started_ && deflateReset(&stream_) == Z_OK) return true;
  error_ = codec_error(TOTE_ERRNO_MISC, "%s", kInitFailed);
  return false;
}

// Works on the live stream, so it comes after start(). An empty dictionary succeeds without
// calling zlib.
bool tote_deflate_encoder::set_dictionary(std::span<const unsigned char> dictionary) {
  if (dictionary.empty()) return true;
  int ret = deflateSetDictionary(&stream_, dictionary.data(), clamp_count<uInt>(dictionary.size()));
  if (ret == Z_OK) return true;
  error_ = codec_error(TOTE_ERRNO_MISC, "%s", kInitFailed);
  return false;
}

// zlib keeps the compression state between calls but no hold on the spans, whose addresses are set
// anew each time. The caller repeats the same action until the answer is no longer `more`.
tote_encode_step tote_deflate_encoder::step(std::span<const unsigned char> &in,
                                            std::span<unsigned char> &out,
                                            tote_encode_action action) {
  const uInt in_count = clamp_count<uInt>(in.size());
  const uInt out_count = clamp_count<uInt>(out.size());
  stream_.next_in = const_cast<Bytef *>(in.data());
  stream_.avail_in = in_count;
  stream_.next_out = out.data();
  stream_.avail_out = out_count;
  /* A flush or the end applies only once all input is in zlib's hands. */
  const bool all_in = in_count == in.size();
  // For a finish with 5 GiB of input the first call passes 4294967295 bytes with Z_NO_FLUSH;
  // Z_FINISH goes out once the remainder fits in one call.
  int flush = Z_NO_FLUSH;
  if (all_in && action == tote_encode_action::sync_flush) flush = Z_SYNC_FLUSH;
  if (all_in && action == tote_encode_action::finish) flush = Z_FINISH;
  int ret = deflate(&stream_, flush);
  in = in.subspan(in_count - stream_.avail_in);
  // Counted from the clamped length, not the span's: 100 bytes offered with 40 left over moves the
  // span by 60.
  out = out.subspan(out_count - stream_.avail_out);
  switch (ret) {
    case Z_STREAM_END:
      return tote_encode_step::done;
    case Z_OK:
    case Z_BUF_ERROR:
      /* Z_BUF_ERROR: no progress was possible, which is no failure when
       * the output was full or nothing was left to do. */
      if (ret == Z_BUF_ERROR && out_count != 0 && in_count != 0) break;
      if (action == tote_encode_action::run) return in.empty() ? tote_encode_step::done
                                                               : tote_encode_step::more;
      // A completely filled output may hide flushed bytes still inside zlib, so the flush counts
      // as complete only when some room was left.
      if (action == tote_encode_action::sync_flush && in.empty() && stream_.avail_out != 0)
        return tote_encode_step::done;
      // Finishing with room for output must make progress or end the stream, so a stall here is a
      // failure.
      if (ret == Z_BUF_ERROR && out_count != 0 && action == tote_encode_action::finish) break;
      return tote_encode_step::more;
    default:
      break;
  }
  if (user_ == tote_deflate_user::zip)
    error_ = codec_error(TOTE_ERRNO_MISC, "ZIP compression failed");
  else
    error_ = codec_error(TOTE_ERRNO_MISC,
                         "GZip compression failed: deflate() call returned status %d", ret);
  return tote_encode_step::failed;
}

// started_ is cleared before the release, so neither a second end() nor the destructor releases
// the stream again. A second call returns true.
bool tote_deflate_encoder::end() {
  if (!started_) return true;
  started_ = false;
  /* Z_DATA_ERROR also means the stream was ended early after a failure. */
  if (deflateEnd(&stream_) == Z_OK) return true;
  error_ = codec_error(TOTE_ERRNO_MISC, "Failed to clean up compressor");
  return false;
}

/* ---- bzip2 -------------------------------------------------------------- */

tote_bzip2_encoder::~tote_bzip2_encoder() {
  if (started_) BZ2_bzCompressEnd(&stream_);
}

bool tote_bzip2_encoder::start(int level) {
  if (started_) {
    BZ2_bzCompressEnd(&stream_);
    started_ = false;
  }
  stream_ = bz_stream{};
  // 0 keeps libbz2 silent, and 30 is its default work factor for repetitive input.
  int ret = BZ2_bzCompressInit(&stream_, level, 0, 30);
  if (ret == BZ_OK) {
    started_ = true;
    return true;
  }
  switch (ret) {
    case BZ_PARAM_ERROR:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s: invalid setup parameter", kInitFailed);
      break;
    case BZ_MEM_ERROR:
      error_ = codec_error(ENOMEM, "%s: out of memory", kInitFailed);
      break;
    case BZ_CONFIG_ERROR:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s: mis-compiled library", kInitFailed);
      break;
    default:
      error_ = codec_error(TOTE_ERRNO_MISC, "%s", kInitFailed);
      break;
  }
  return false;
}

tote_encode_step tote_bzip2_encoder::step(std::span<const unsigned char> &in,
                                          std::span<unsigned char> &out,
                                          tote_encode_action action) {
  const unsigned in_count = clamp_count<unsigned>(in.size());
  const unsigned out_count = clamp_count<unsigned>(out.size());
  stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
  stream_.avail_in = in_count;
  stream_.next_out = reinterpret_cast<char *>(out.data());
  stream_.avail_out = out_count;
  // libbz2 expects no new input once finishing has begun, so BZ_FINISH waits until the whole span
  // fits the counter. From then on the caller keeps asking for finish with what is left of the
  // same input.
  const bool finishing = action == tote_encode_action::finish && in_count == in.size();
  int ret = BZ2_bzCompress(&stream_, finishing ? BZ_FINISH : BZ_RUN);
  in = in.subspan(in_count - stream_.avail_in);
  out = out.subspan(out_count - stream_.avail_out);
  switch (ret) {
    case BZ_RUN_OK:
      if (action != tote_encode_action::finish && in.empty()) return tote_encode_step::done;
      // Reached with input left over, or on a finish whose input was too long for one call.
      return tote_encode_step::more;
    case BZ_FINISH_OK:
      return tote_encode_step::more;
    case BZ_STREAM_END:
      return tote_encode_step::done;
    default:
      error_ = codec_error(TOTE_ERRNO_PROGRAMMER,
                           "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
      return tote_encode_step::failed;
  }
}

bool tote_bzip2_encoder::end() {
  if (!started_) return true;
  started_ = false;
  if (BZ2_bzCompressEnd(&stream_) == BZ_OK) return true;
  error_ = codec_error(TOTE_ERRNO_PROGRAMMER, "Failed to clean up compressor");
  return false;
}

/* ---- xz and lzma -------------------------------------------------------- */

tote_lzma_encoder::~tote_lzma_encoder() { end(); }

void tote_lzma_encoder::end() {
  if (started_) lzma_end(&stream_);
  started_ = false;
}

// Common tail of both start functions. On failure started_ stays false, so the partial allocations
// are released here, as end() would skip them.
bool tote_lzma_encoder::started(lzma_ret ret) {
  if (ret == LZMA_OK) {
    started_ = true;
    return true;
  }
  /* Whatever the encoder allocated before failing. */
  lzma_end(&stream_);
  if (ret == LZMA_MEM_ERROR)
    error_ = codec_error(ENOMEM, "%s: Cannot allocate memory", kInitFailed);
  else
    error_ = codec_error(TOTE_ERRNO_MISC, "%s: It's a bug in liblzma", kInitFailed);
  return false;
}

bool tote_lzma_encoder::start_xz(int level, unsigned threads, uint64_t block_size) {
  end();
  stream_ = LZMA_STREAM_INIT;
  // Set after LZMA_STREAM_INIT, which resets the allocator, and before the encoder makes its first
  // allocation.
  stream_.allocator = &kLzmaAllocator;
  lzma_mt mt{};
  mt.flags = 0;
  mt.block_size = block_size;
  mt.timeout = 0;
  mt.preset = static_cast<uint32_t>(level);
  // With no filter chain given, liblzma builds one from the preset.
  mt.filters = nullptr;
  mt.check = LZMA_CHECK_CRC64;
  /* Fewer workers until their memory fits in a quarter of the machine;
   * one always remains. */
  const uint64_t physical = lzma_physmem();
  // lzma_physmem() returns 0 when the amount is unknown, and then there is no limit. A machine
  // with 32 GiB gets a budget of 8 GiB.
  const uint64_t budget = physical != 0 ? physical / 4 : UINT64_MAX;
  mt.threads = threads < 1 ? 1 : threads;
  if (mt.threads > 16384) mt.threads = 16384;  /* liblzma's own ceiling */
  while (mt.threads > 1) {
    // UINT64_MAX is liblzma's answer for settings it cannot size, so it counts as not fitting. A
    // single worker is not measured at all.
    uint64_t need = lzma_stream_encoder_mt_memusage(&mt);
    if (need != UINT64_MAX && need <= budget) break;
    --mt.threads;
  }
  threads_ = mt.threads;
  return started(lzma_stream_encoder_mt(&stream_, &mt));
}

bool tote_lzma_encoder::start_alone(int level) {
  end();
  stream_ = LZMA_STREAM_INIT;
  // The preset function returns true on failure, for an unsupported level.
  if (lzma_lzma_preset(&options_, static_cast<uint32_t>(level))) {
    error_ = codec_error(TOTE_ERRNO_MISC, "%s", kInitFailed);
    return false;
  }
  threads_ = 1;
  stream_.allocator = &kLzmaAllocator;
  return started(lzma_alone_encoder(&stream_, &options_));
}

// liblzma counts in size_t, so no length is clamped and finish can be passed on at once. After
// that the caller keeps to finish and adds no input.
tote_encode_step tote_lzma_encoder::step(std::span<const unsigned char> &in,
                                         std::span<unsigned char> &out,
                                         tote_encode_action action) {
  stream_.next_in = in.data();
  stream_.avail_in = in.size();
  stream_.next_out = out.data();
  stream_.avail_out = out.size();
  const bool finishing = action == tote_encode_action::finish;
  lzma_ret ret = lzma_code(&stream_, finishing ? LZMA_FINISH : LZMA_RUN);
  in = in.subspan(in.size() - stream_.avail_in);
  out = out.subspan(out.size() - stream_.avail_out);
  switch (ret) {
    case LZMA_OK:
      if (!finishing && in.empty()) return tote_encode_step::done;
      return tote_encode_step::more;
    case LZMA_STREAM_END:
      // Only a finish may end the stream; an end during run is reported as an error.
      if (finishing) return tote_encode_step::done;
      error_ = codec_error(TOTE_ERRNO_MISC, "lzma compression data error");
      return tote_encode_step::failed;
    case LZMA_MEMLIMIT_ERROR:
      // Rounds up to whole MiB: 1048576 bytes give 1 and 1048577 give 2.
      error_ = codec_error(ENOMEM, "lzma compression error: %ju MiB would have been needed",
                           static_cast<uintmax_t>((lzma_memusage(&stream_) + 0xFFFFF) >> 20));
      return tote_encode_step::failed;
    default:
      error_ = codec_error(TOTE_ERRNO_MISC,
                           "lzma compression failed: lzma_code() call returned status %d",
                           static_cast<int>(ret));
      return tote_encode_step::failed;
  }
}
