/*
 * The zstd codecs of the codec layer over libzstd (see tote_codec_zstd.h).
 */
#include "core/tote_codec_zstd.h"

#include <cerrno>
#include <cstring>

#include <zstd.h>
#include <zstd_errors.h>

#include "tote.h"

// Decodes and encodes zstd streams through libzstd contexts that are created on the first start()
// and reset by later ones. The decoder goes from start(), which restores the default window limit,
// through an optional set_window_limit() to repeated decode() calls, each reporting how much input
// and output it used. The encoder fixes its parameters in start() and then moves the caller's
// spans forward in step(), leaving its error text in error_. The magic tests and the window option
// parser stand alone and keep no state.
bool __tote_zstd_frame_magic(const unsigned char *p) {
  return p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD;
}

bool __tote_zstd_skippable_magic(const unsigned char *p) {
  // The low four bits of the first byte are free, so 50 to 5F all pass.
  return (p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18;
}

// Works in three stages: digits, suffix, range. "8MiB" gives count 8 and shift 20, skips "iB" and
// stores 8388608. *bytes is written only on success, so a caller's earlier value survives a bad
// option.
bool __tote_zstd_window_option(const char *value, uint64_t *bytes) {
  if (value == nullptr || *value < '0' || *value > '9') return false;
  uint64_t count = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; ++p) {
    count = count * 10 + static_cast<uint64_t>(*p - '0');
    // Stopping here, digit by digit, keeps count from overflowing however long the number is.
    if (count > (uint64_t{1} << 31)) return false;
  }
  unsigned shift = 0;
  switch (*p) {
    case 'K': case 'k': shift = 10; ++p; break;
    case 'M': case 'm': shift = 20; ++p; break;
    case 'G': case 'g': shift = 30; ++p; break;
    default: break;
  }
  // "B" and its variants are taken only after K, M or G, so "4096B" is refused.
  if (shift != 0) {
    if (std::strcmp(p, "iB") == 0 || std::strcmp(p, "B") == 0 || std::strcmp(p, "b") == 0)
      p += std::strlen(p);
  }
  if (*p != '\0') return false;
  // Comparing before the shift avoids overflow: with G the limit is 2^31 >> 30 = 2, so "2G" passes
  // and "3G" does not.
  if (count > ((uint64_t{1} << 31) >> shift)) return false;
  count <<= shift;
  if (count < 1024) return false;
  *bytes = count;
  return true;
}

/* ---- Decoder ---------------------------------------------------------------- */

tote_zstd_decoder::~tote_zstd_decoder() { ZSTD_freeDCtx(context_); }

bool tote_zstd_decoder::start() {
  if (context_ == nullptr) context_ = ZSTD_createDCtx();
  if (context_ == nullptr) return false;
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters);
  set_window_limit(tote_zstd_default_window_limit);
  return true;
}

// libzstd takes the limit as a power of two, so it is rounded down: 12 MiB gives log 23, which is
// 8 MiB. A value below the library's lower bound is raised to that bound. Call this after start(),
// which would put the default back; without a context it does nothing.
void tote_zstd_decoder::set_window_limit(uint64_t bytes) {
  if (context_ == nullptr) return;
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  int log = ZSTD_isError(bounds.error) ? 10 : bounds.lowerBound;
  const int highest = ZSTD_isError(bounds.error) ? 27 : bounds.upperBound;
  while (log < highest && (uint64_t{1} << (log + 1)) <= bytes) ++log;
  ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, log);
}

tote_decode_step tote_zstd_decoder::decode(std::span<const unsigned char> in,
                                           std::span<unsigned char> out) {
  tote_decode_step step;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  const size_t r = ZSTD_decompressStream(context_, &output, &input);
  step.used = input.pos;
  step.produced = output.pos;
  if (ZSTD_isError(r)) {
    const ZSTD_ErrorCode code = ZSTD_getErrorCode(r);
    step.status = tote_decode_status::failed;
    step.library_code = static_cast<int>(code);
    failure_ = ZSTD_getErrorString(code);
    // Set anew at each failure and left alone by successful steps, so it has meaning only after a
    // failed step.
    window_refused_ = code == ZSTD_error_frameParameter_windowTooLarge;
    /* The context is unusable after an error until it is reset. */
    ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
    return step;
  }
  // Zero means a frame was fully decoded and flushed; other values are only a hint of how much
  // input to offer next.
  step.status = r == 0 ? tote_decode_status::stream_end : tote_decode_status::ok;
  return step;
}

/* ---- Encoder ---------------------------------------------------------------- */

tote_zstd_encoder::~tote_zstd_encoder() { ZSTD_freeCCtx(context_); }

bool tote_zstd_encoder::fail(size_t code) {
  error_.number = TOTE_ERRNO_MISC;
  error_.message = std::string("zstd compression failed: ") + ZSTD_getErrorName(code);
  return false;
}

bool tote_zstd_encoder::start(int level, unsigned workers, bool long_distance) {
  if (context_ == nullptr) context_ = ZSTD_createCCtx();
  if (context_ == nullptr) {
    error_ = {ENOMEM, "Can't allocate data for zstd compression"};
    return false;
  }
  // Drops the parameters of the previous stream too, so a long-distance window does not carry over
  // to a start() without it.
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_and_parameters);
  size_t r = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return fail(r);
  r = ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(r)) return fail(r);
  if (long_distance) {
    r = ZSTD_CCtx_setParameter(context_, ZSTD_c_enableLongDistanceMatching, 1);
    if (ZSTD_isError(r)) return fail(r);
    // 2^27 bytes is 128 MiB, exactly the decoder's default window limit; a larger log would make
    // frames that this decoder refuses unless its limit is raised.
    r = ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, 27);
    if (ZSTD_isError(r)) return fail(r);
  }
  if (workers < 1) workers = 1;
  if (workers > 200) workers = 200;  /* libzstd's own ceiling */
  r = ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(workers));
  /* A library built without threads keeps to the caller's thread. */
  if (ZSTD_isError(r)) ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, 0);
  return true;
}

// Loops until the input is taken (run), or until libzstd has also written out what it holds (flush
// and end). On "more" the caller supplies new room and calls again with the same action and the
// remaining input.
tote_encode_step tote_zstd_encoder::step(std::span<const unsigned char> &in,
                                         std::span<unsigned char> &out,
                                         tote_encode_action action) {
  const ZSTD_EndDirective mode = action == tote_encode_action::run          ? ZSTD_e_continue
                                 : action == tote_encode_action::sync_flush ? ZSTD_e_flush
                                                                            : ZSTD_e_end;
  for (;;) {
    // With run, data may still sit inside libzstd when this returns; a later flush or end brings
    // it out.
    if (action == tote_encode_action::run && in.empty()) return tote_encode_step::done;
    if (out.empty()) return tote_encode_step::more;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const size_t r = ZSTD_compressStream2(context_, &output, &input, mode);
    in = in.subspan(input.pos);
    // The spans move even when the call failed, so they show how far libzstd got.
    out = out.subspan(output.pos);
    if (ZSTD_isError(r)) {
      fail(r);
      return tote_encode_step::failed;
    }
    // r is the least number of bytes still to be flushed; done needs it to be zero. This comes
    // before the test for empty output, so a flush that exactly fills out still reports done.
    if (action != tote_encode_action::run && r == 0 && in.empty()) return tote_encode_step::done;
  }
}
