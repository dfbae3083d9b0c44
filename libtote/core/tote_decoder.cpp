/*
 * The decoders of the codec layer over zlib, libbz2 and liblzma (see
 * tote_decoder.h), and ISA-L's inflate for gzip members when the build
 * has it (TOTE_HAVE_ISAL): it decodes in about half of zlib's time and
 * computes the CRC-32 as it goes.  zlib, libbz2 and ISA-L count in 32-bit
 * units: larger spans are offered in part and the caller simply comes
 * back for the rest.
 */
#include "core/tote_decoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <unistd.h>

#if TOTE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "tote.h"

namespace {

// Turns compressed input into output step by step for deflate, bzip2, xz and lzma-alone. Each
// decoder is set up by start(), fed by repeated decode() calls and released by end(), with active_
// recording whether there is something to release. A decode() call points the library's stream at
// the two spans, runs it once, works out the bytes used and produced from what is left over, and
// maps the library's result to a common status. Gzip members may take a second route through
// ISA-L, where bytes read past the end of the stream must be handed back.
size_t clamp32(size_t n) { return std::min<size_t>(n, UINT_MAX); }

/* A quarter of physical memory, the ceiling of the threaded xz decoder. */
uint64_t threading_memory_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf() gives -1 for a value it cannot tell; 256 MiB stands in then.
  if (pages <= 0 || page_size <= 0) return uint64_t{256} << 20;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
}

}  // namespace

// A positive setting is used as it is; the cap of 256 applies only to the count taken from the
// system. hardware_concurrency() may return 0, hence the floor of 1.
unsigned __tote_decoder_threads(int setting) {
  if (setting > 0) return static_cast<unsigned>(setting);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) online = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<unsigned>(std::min<long>(online, 256));
}

/* ---- deflate ------------------------------------------------------------- */

struct tote_inflate_decoder::fast_inflater {
#if TOTE_HAVE_ISAL
  inflate_state state;
#endif
};

tote_inflate_decoder::tote_inflate_decoder() = default;

tote_inflate_decoder::~tote_inflate_decoder() { end(); }

// Chooses between the ISA-L state, a reset of the existing zlib stream and a fresh zlib stream.
// The CRC and the carried bytes are cleared first, so a caller must fetch both before starting the
// next stream.
int tote_inflate_decoder::start(framing kind) {
  crc_ = 0;
  carried_length_ = 0;
#if TOTE_HAVE_ISAL
  if (kind == framing::gzip_member) {
    // The zlib stream of an earlier raw or zlib framing is released here, because end() leaves
    // stream_ alone once zlib_active_ is false.
    if (zlib_active_) {
      zlib_active_ = false;
      inflateEnd(&stream_);
    }
    if (fast_ == nullptr) {
      try {
        fast_ = std::make_unique<fast_inflater>();
      } catch (const std::bad_alloc &) {
        active_ = false;
        return Z_MEM_ERROR;
      }
    }
    isal_inflate_init(&fast_->state);
    // The input is the bare deflate body: ISA-L keeps the CRC-32 but expects no gzip header, and
    // the trailer is left to the caller.
    fast_->state.crc_flag = ISAL_GZIP_NO_HDR;
    active_ = true;
    framing_ = kind;
    return Z_OK;
  }
#endif
  const bool zlib_framed = kind == framing::zlib;
  // raw and gzip_member use the same zlib set-up, so a stream made for one can be reset for the
  // other; only a change to or from zlib framing needs a new one.
  if (zlib_active_ && (framing_ == framing::zlib) == zlib_framed) {
    const int r = inflateReset(&stream_);
    active_ = r == Z_OK;
    framing_ = kind;
    return r;
  }
  end();
  stream_ = z_stream{};
  // 15 is the largest window, 32 KiB; the minus sign tells zlib to expect raw deflate without
  // header or checksum.
  const int r = inflateInit2(&stream_, zlib_framed ? 15 : -15);
  if (r != Z_OK) {
    inflateEnd(&stream_);
    return r;
  }
  active_ = true;
  zlib_active_ = true;
  framing_ = kind;
  return Z_OK;
}

tote_decode_step tote_inflate_decoder::decode(std::span<const unsigned char> in,
                                              std::span<unsigned char> out) {
#if TOTE_HAVE_ISAL
  if (framing_ == framing::gzip_member && active_) return decode_fast(in, out);
#endif
  tote_decode_step step;
  if (!zlib_active_) {
    step.status = tote_decode_status::failed;
    step.library_code = Z_STREAM_ERROR;
    return step;
  }
  // A 5 GiB span is offered as 4294967295 bytes; used then tells the caller where to go on.
  const size_t offered = clamp32(in.size());
  const size_t room = clamp32(out.size());
  stream_.next_in = const_cast<Bytef *>(in.data());
  stream_.avail_in = static_cast<uInt>(offered);
  stream_.next_out = out.data();
  stream_.avail_out = static_cast<uInt>(room);
  const int r = inflate(&stream_, Z_NO_FLUSH);
  step.used = offered - stream_.avail_in;
  step.produced = room - stream_.avail_out;
  step.library_code = r;
  // zlib computes no CRC for raw deflate, so it is brought up to date here from the bytes just
  // produced. The clamp on room makes the cast to uInt exact.
  if (framing_ == framing::gzip_member && step.produced > 0)
    crc_ = static_cast<uint32_t>(::crc32(crc_, out.data(), static_cast<uInt>(step.produced)));
  switch (r) {
    case Z_OK:
      step.status = tote_decode_status::ok;
      break;
    case Z_STREAM_END:
      step.status = tote_decode_status::stream_end;
      break;
    // Not fatal in zlib: decoding can go on once there is more input or room.
    case Z_BUF_ERROR:
      step.status = tote_decode_status::no_progress;
      break;
    // Z_NEED_DICT lands here too, so a zlib stream that wants a preset dictionary counts as
    // failed.
    default:
      step.status = tote_decode_status::failed;
      break;
  }
  return step;
}

// Does one step through ISA-L and reports it in the terms of the zlib route. The extra work is at
// the end of the stream, where whole bytes still in the bit buffer go back to the caller through
// used or carried_.
tote_decode_step tote_inflate_decoder::decode_fast(std::span<const unsigned char> in,
                                                   std::span<unsigned char> out) {
  tote_decode_step step;
#if TOTE_HAVE_ISAL
  inflate_state &s = fast_->state;
  const size_t offered = clamp32(in.size());
  const size_t room = clamp32(out.size());
  s.next_in = const_cast<uint8_t *>(in.data());
  s.avail_in = static_cast<uint32_t>(offered);
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(room);
  const int r = isal_inflate(&s);
  step.used = offered - s.avail_in;
  step.produced = room - s.avail_out;
  step.library_code = r;
  if (r != ISAL_DECOMP_OK) {
    step.status = tote_decode_status::failed;
    return step;
  }
  crc_ = s.crc;
  if (s.block_state == ISAL_BLOCK_FINISH) {
    /* The inflater reads whole bytes ahead into a bit buffer: what is left
     * there after the padding bits of the last byte lies past the end. */
    const uint32_t bits = s.read_in_length > 0 ? static_cast<uint32_t>(s.read_in_length) : 0;
    // With 19 bits left, 3 are padding and 2 whole bytes lie ahead, found at shifts 3 and 11 in
    // stream order.
    const uint32_t padding = bits % 8;
    const size_t ahead = std::min<size_t>(bits / 8, sizeof carried_);
    unsigned char bytes[sizeof carried_];
    for (size_t i = 0; i < ahead; ++i)
      bytes[i] = static_cast<unsigned char>(s.read_in >> (padding + 8 * i));
    // If this call took at least that many bytes, they all came from its input, and lowering used
    // returns them.
    if (ahead <= step.used) {
      step.used -= ahead;
    } else {
      // Otherwise the oldest ones came from earlier calls. With 2 ahead and 1 used, bytes[0] is
      // carried, while bytes[1] is this call's own byte and is returned by setting used to 0.
      carried_length_ = ahead - step.used;
      std::memcpy(carried_, bytes, carried_length_);
      step.used = 0;
    }
    step.status = tote_decode_status::stream_end;
  } else {
    // ISA-L reports success even when nothing moved, so that case is recognized by the counts, to
    // match zlib's Z_BUF_ERROR.
    step.status = step.used == 0 && step.produced == 0 ? tote_decode_status::no_progress
                                                       : tote_decode_status::ok;
  }
#else
  (void)in;
  (void)out;
  step.status = tote_decode_status::failed;
#endif
  return step;
}

int tote_inflate_decoder::end() {
  if (!active_) return Z_OK;
  active_ = false;
  // On the ISA-L route there is no zlib stream to release; fast_ stays allocated for the next gzip
  // member.
  if (!zlib_active_) return Z_OK;
  zlib_active_ = false;
  return inflateEnd(&stream_);
}

// The error number is set even when the result is null, so a caller with its own text can still
// use it.
const char *tote_inflate_decoder::start_failure_text(int zlib_code, int *error_number) {
  *error_number = TOTE_ERRNO_MISC;
  switch (zlib_code) {
    case Z_STREAM_ERROR:
      return "Internal error initializing compression library: invalid setup parameter";
    case Z_MEM_ERROR:
      *error_number = ENOMEM;
      return "Internal error initializing compression library: out of memory";
    case Z_VERSION_ERROR:
      return "Internal error initializing compression library: invalid library version";
    default:
      return nullptr;
  }
}

/* ---- bzip2 ---------------------------------------------------------------- */

tote_bzip2_decoder::~tote_bzip2_decoder() { end(); }

// Always begins from a fresh stream, since libbz2 has no call to reset one.
int tote_bzip2_decoder::start() {
  end();
  stream_ = bz_stream{};
  int r = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (r == BZ_MEM_ERROR) {
    stream_ = bz_stream{};
    // The last argument picks libbz2's small mode, which needs less memory but decodes more
    // slowly.
    r = BZ2_bzDecompressInit(&stream_, 0, 1);
  }
  if (r == BZ_OK) active_ = true;
  return r;
}

tote_decode_step tote_bzip2_decoder::decode(std::span<const unsigned char> in,
                                            std::span<unsigned char> out) {
  tote_decode_step step;
  if (!active_) {
    step.status = tote_decode_status::no_progress;
    return step;
  }
  const size_t offered = clamp32(in.size());
  const size_t room = clamp32(out.size());
  stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
  stream_.avail_in = static_cast<unsigned>(offered);
  stream_.next_out = reinterpret_cast<char *>(out.data());
  stream_.avail_out = static_cast<unsigned>(room);
  const int r = BZ2_bzDecompress(&stream_);
  step.used = offered - stream_.avail_in;
  step.produced = room - stream_.avail_out;
  step.library_code = r;
  // libbz2 answers BZ_OK even when it could do nothing, so on an active stream a stall shows up as
  // ok with used and produced both 0. A caller has to watch for that when its input has run out.
  step.status = r == BZ_OK           ? tote_decode_status::ok
                : r == BZ_STREAM_END ? tote_decode_status::stream_end
                                     : tote_decode_status::failed;
  return step;
}

int tote_bzip2_decoder::end() {
  if (!active_) return BZ_OK;
  active_ = false;
  return BZ2_bzDecompressEnd(&stream_);
}

const char *tote_bzip2_decoder::start_failure_detail(int bz_code, int *error_number) {
  *error_number = TOTE_ERRNO_MISC;
  switch (bz_code) {
    case BZ_CONFIG_ERROR:
      return "mis-compiled library";
    case BZ_MEM_ERROR:
      *error_number = ENOMEM;
      return "out of memory";
    case BZ_PARAM_ERROR:
      return "invalid setup parameter";
    default:
      return nullptr;
  }
}

/* ---- xz and lzma-alone ---------------------------------------------------- */

tote_lzma_decoder::~tote_lzma_decoder() { end(); }

// Tries the threaded decoder first for xz with more than one thread, then falls back to the
// single-threaded one, whose result is the one reported. An lzma-alone stream goes straight to the
// second.
lzma_ret tote_lzma_decoder::start(container kind, uint64_t memory_limit, unsigned threads) {
  end();
  stream_ = LZMA_STREAM_INIT;
  threaded_ = false;
  lzma_ret r = LZMA_PROG_ERROR;
#if LZMA_VERSION >= 50040002
  /* The threaded decoder arrived in liblzma 5.4. */
  if (kind == container::xz && threads > 1) {
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    // __tote_decoder_threads() can give up to 256; no more than 64 are used here.
    mt.threads = std::min(threads, 64u);
    mt.timeout = 0;
    // Above this soft limit liblzma uses fewer threads, while memlimit_stop makes decoding fail.
    // With 16 GiB of memory and a 1 GiB memory_limit, min(4 GiB, 1 GiB) sets both to 1 GiB.
    mt.memlimit_threading = std::min(threading_memory_limit(), memory_limit);
    mt.memlimit_stop = memory_limit;
    r = lzma_stream_decoder_mt(&stream_, &mt);
    if (r == LZMA_OK) {
      threaded_ = true;
    } else {
      lzma_end(&stream_);
      // The single-threaded set-up below needs a stream in its initial state.
      stream_ = LZMA_STREAM_INIT;
    }
  }
#else
  (void)threads;
#endif
  if (!threaded_) {
    r = kind == container::xz ? lzma_stream_decoder(&stream_, memory_limit, LZMA_CONCATENATED)
                              : lzma_alone_decoder(&stream_, memory_limit);
    if (r != LZMA_OK) {
      lzma_end(&stream_);
      stream_ = LZMA_STREAM_INIT;
      return r;
    }
  }
  active_ = true;
  return LZMA_OK;
}

tote_decode_step tote_lzma_decoder::decode(std::span<const unsigned char> in,
                                           std::span<unsigned char> out, bool finish) {
  tote_decode_step step;
  if (!active_) {
    step.status = tote_decode_status::no_progress;
    return step;
  }
  stream_.next_in = in.data();
  stream_.avail_in = in.size();
  stream_.next_out = out.data();
  stream_.avail_out = out.size();
  // With LZMA_CONCATENATED liblzma cannot know that no further stream follows, so an xz input
  // reaches stream_end only when the caller passes finish.
  const lzma_ret r = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
  step.used = in.size() - stream_.avail_in;
  step.produced = out.size() - stream_.avail_out;
  step.library_code = static_cast<int>(r);
  // liblzma forgives a first call without progress with LZMA_OK and returns LZMA_BUF_ERROR when
  // the next one stalls too, so no_progress can come one call late.
  step.status = r == LZMA_OK           ? tote_decode_status::ok
                : r == LZMA_STREAM_END ? tote_decode_status::stream_end
                : r == LZMA_BUF_ERROR  ? tote_decode_status::no_progress
                                       : tote_decode_status::failed;
  return step;
}

// May be called repeatedly: start() and the destructor both rely on it doing nothing when no
// decoder is set up.
void tote_lzma_decoder::end() {
  if (!active_) return;
  active_ = false;
  threaded_ = false;
  lzma_end(&stream_);
}

// Unlike the zlib and bzip2 counterparts this never returns null; other codes share a general
// text.
const char *tote_lzma_decoder::start_failure_text(lzma_ret code, int *error_number) {
  switch (code) {
    case LZMA_MEM_ERROR:
      *error_number = ENOMEM;
      return "Internal error initializing compression library: Cannot allocate memory";
    case LZMA_OPTIONS_ERROR:
      *error_number = TOTE_ERRNO_MISC;
      return "Internal error initializing compression library: Invalid or unsupported options";
    default:
      *error_number = TOTE_ERRNO_MISC;
      return "Internal error initializing lzma library";
  }
}

const char *tote_lzma_decoder::failure_text(lzma_ret code, int *error_number) {
  *error_number = TOTE_ERRNO_MISC;
  switch (code) {
    case LZMA_MEM_ERROR:
      *error_number = ENOMEM;
      return "Lzma library error: Cannot allocate memory";
    // Reaching the configured memory limit is reported as ENOMEM, like a failed allocation, but
    // with a different text.
    case LZMA_MEMLIMIT_ERROR:
      *error_number = ENOMEM;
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
