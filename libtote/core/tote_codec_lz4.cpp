/*
 * The lz4 codecs of the codec layer over liblz4 (see tote_codec_lz4.h).
 */
#include "core/tote_codec_lz4.h"

#include <cerrno>
#include <climits>
#include <string>

#include <lz4.h>
#include <lz4frame.h>

#include "tote.h"

// Wraps liblz4 for lz4 frames and for legacy blocks, which the two magic tests tell apart by their
// first four bytes. start() must succeed before decode(), which takes a frame in pieces and keeps
// its place in a context that later streams reuse. decode_legacy_block() needs no context, since
// it gets a whole block at once. The encoder makes a frame in one call and appends it to the
// caller's vector.
bool __tote_lz4_frame_magic(const unsigned char *p) {
  return p[0] == 0x04 && p[1] == 0x22 && p[2] == 0x4D && p[3] == 0x18;
}

bool __tote_lz4_legacy_magic(const unsigned char *p) {
  return p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4C && p[3] == 0x18;
}

// liblz4's worst case for incompressible data is n + n/255 + 16, here 8388608 + 32896 + 16 =
// 8421520 bytes.
size_t __tote_lz4_legacy_bound() {
  return static_cast<size_t>(LZ4_compressBound(static_cast<int>(tote_lz4_legacy_block_size)));
}

tote_lz4_decoder::~tote_lz4_decoder() { LZ4F_freeDecompressionContext(context_); }

bool tote_lz4_decoder::start() {
  if (context_ != nullptr) {
    LZ4F_resetDecompressionContext(context_);
    return true;
  }
  return !LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION)) &&
         context_ != nullptr;
}

tote_decode_step tote_lz4_decoder::decode(std::span<const unsigned char> in,
                                          std::span<unsigned char> out) {
  tote_decode_step step;
  size_t used = in.size();
  size_t produced = out.size();
  const size_t r = LZ4F_decompress(context_, out.data(), &produced, in.data(), &used, nullptr);
  step.used = used;
  step.produced = produced;
  if (LZ4F_isError(r)) {
    step.status = tote_decode_status::failed;
    // liblz4 returns an error as a negative code wrapped into size_t, so negating it gives the
    // plain code: (size_t)-2 becomes 2.
    step.library_code = static_cast<int>(-static_cast<long>(r));
    failure_ = LZ4F_getErrorName(r);
    // A context that met an error must be reset before it can decode another frame.
    LZ4F_resetDecompressionContext(context_);
    return step;
  }
  step.status = r == 0 ? tote_decode_status::stream_end : tote_decode_status::ok;
  return step;
}

long tote_lz4_decoder::decode_legacy_block(std::span<const unsigned char> block,
                                           std::span<unsigned char> out) {
  // The size test also keeps block.size() within int for the cast below.
  if (block.size() > __tote_lz4_legacy_bound() || out.size() < tote_lz4_legacy_block_size)
    return -1;
  // The capacity passed is 8 MiB even when out is larger, so a block that decodes to more counts
  // as damaged.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()),
                                    reinterpret_cast<char *>(out.data()),
                                    static_cast<int>(block.size()),
                                    static_cast<int>(tote_lz4_legacy_block_size));
  return n < 0 ? -1 : n;
}

bool __tote_lz4_compress_frame(std::span<const unsigned char> in, int level,
                               std::vector<unsigned char> &out, tote_codec_error &error) {
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max1MB;
  preferences.frameInfo.blockMode = LZ4F_blockIndependent;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  preferences.compressionLevel = level;
  const size_t bound = LZ4F_compressFrameBound(in.size(), &preferences);
  const size_t start = out.size();
  // Room for the worst case is added first and cut back to the real size r afterwards; on an error
  // out returns to its old length, with the earlier bytes untouched.
  out.resize(start + bound);
  const size_t r =
      LZ4F_compressFrame(out.data() + start, bound, in.data(), in.size(), &preferences);
  if (LZ4F_isError(r)) {
    out.resize(start);
    error.number = TOTE_ERRNO_MISC;
    error.message = std::string("lz4 compression failed: ") + LZ4F_getErrorName(r);
    return false;
  }
  out.resize(start + r);
  return true;
}
