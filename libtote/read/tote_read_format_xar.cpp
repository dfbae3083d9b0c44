/*
 * Xar reader.  The whole table of contents is parsed on the first header
 * call (tote_read_format_xar_toc.cpp); files then come out in ascending
 * file id, each with its extended attributes and its data taken from the
 * heap, strictly front to back (a heap offset behind the reading point
 * cannot be reached).  See tote_read_format_xar_private.h for the layout.
 *
 * Heap items (file data, attribute values) are stored plain or as a zlib,
 * bzip2, lzma-alone or xz stream, and may carry a SHA-1 or MD5 digest of
 * the stored bytes (archived checksum) and of the decoded bytes
 * (extracted checksum).  The TOC's own digest, of its compressed bytes,
 * lies in the heap where the TOC's checksum element says.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "core/tote_crypto.h"
#include "core/tote_decoder.h"
#include "core/tote_endian.h"
#include "read/tote_read_format_xar_private.h"
#include "read/tote_read_private.h"

using namespace xar_reader;

namespace {


struct digest_context_deleter {
  void operator()(EVP_MD_CTX *context) const { __tote_EVP_MD_CTX_free(context); }
};

/* A running digest of one side (stored or decoded bytes) of a heap item. */
struct checksum_context {
  int algorithm = kSumNone;
  std::unique_ptr<EVP_MD_CTX, digest_context_deleter> context;
};

struct xar_state final : tote_read_private_data {
  int64_t position = 0;   /* archive bytes consumed, from the header start */
  int64_t heap_base = 0;  /* position of the first heap byte */
  bool end_of_archive = false;
  bool toc_read = false;
  /* A failure while reading the TOC: every later header call fails. */
  bool toc_failed = false;
  std::unique_ptr<unsigned char[]> buffer;

  uint64_t toc_remaining = 0;
  uint64_t toc_produced = 0;
  uint64_t toc_declared = 0;

  encoding decoding = encoding::none;
  /* The current stream reached its end; more input is a size error. */
  bool stream_ended = false;
  tote_inflate_decoder zlib;
  tote_bzip2_decoder bzip2;
  tote_lzma_decoder lzma;

  checksum_context archived_sum;
  checksum_context extracted_sum;

  toc_result toc;
  /* Hard-link members that come before their original, by its id, and
   * those to hand out next, now that it has been returned. */
  std::multimap<uint64_t, std::unique_ptr<file_record>> held;
  std::deque<std::unique_ptr<file_record>> released;
  /* The value of the attribute being decoded. */
  std::vector<unsigned char> xattr_value;

  /* Current entry. */
  bool must_start_decoder = false;
  bool data_unavailable = false;
  bool data_expected = false;  /* a regular file that must have its data */
  bool draining = false;       /* stored bytes all in, decoder output left */
  int64_t output_offset = 0;
  int64_t archived_remaining = 0;
  int64_t expected_size = 0;
  encoding entry_encoding = encoding::none;
  expected_sum entry_archived;
  expected_sum entry_extracted;
};

xar_state &state_of(struct tote_read *a) {
  return *__tote_read_state<xar_state>(a->format->state);
}

/* ---- Checksums -------------------------------------------------------------- */

void checksum_start(checksum_context &sum, int algorithm) {
  sum.algorithm = kSumNone;
  const EVP_MD *md = algorithm == kSumSha1 ? __tote_EVP_sha1() : algorithm == kSumMd5 ? __tote_EVP_md5() : nullptr;
  if (md == nullptr) return;
  if (!sum.context) sum.context.reset(__tote_EVP_MD_CTX_new());
  if (!sum.context || __tote_EVP_DigestInit_ex(sum.context.get(), md, nullptr) != 1) {
    /* Without a context the digest cannot be checked: refuse it at the end. */
    sum.algorithm = -1;
    return;
  }
  sum.algorithm = algorithm;
}

void checksum_init(xar_state &st, int archived_algorithm, int extracted_algorithm) {
  checksum_start(st.archived_sum, archived_algorithm);
  checksum_start(st.extracted_sum, extracted_algorithm);
}

void checksum_update(checksum_context &sum, const void *bytes, size_t count) {
  if ((sum.algorithm == kSumSha1 || sum.algorithm == kSumMd5) && count > 0)
    __tote_EVP_DigestUpdate(sum.context.get(), bytes, count);
}

bool checksum_matches(checksum_context &sum, const expected_sum &expected) {
  if (sum.algorithm == -1) return false;
  if (sum.algorithm != kSumSha1 && sum.algorithm != kSumMd5) return true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  __tote_EVP_DigestFinal_ex(sum.context.get(), digest, &length);
  const int64_t want = sum.algorithm == kSumSha1 ? 20 : 16;
  sum.algorithm = kSumNone;
  return expected.length == want && length == want &&
         memcmp(digest, expected.digest, static_cast<size_t>(want)) == 0;
}

/* The messages of one step accumulate in the handle's error text: each
 * new one is set off from those before it. */
void next_message(struct tote_read *a) {
  if (a->error != nullptr && a->error[0] != '\0') tote_set_error(a, a->error_number, "; ");
}

/* TOTE_OK, or TOTE_FAILED with "Sumcheck error". */
int checksum_final(struct tote_read *a, xar_state &st, const expected_sum &archived,
                   const expected_sum &extracted) {
  bool ok = checksum_matches(st.archived_sum, archived);
  if (ok) ok = checksum_matches(st.extracted_sum, extracted);
  /* Either way both digests are finished for the next item. */
  st.archived_sum.algorithm = kSumNone;
  st.extracted_sum.algorithm = kSumNone;
  if (ok) return TOTE_OK;
  next_message(a);
  tote_set_error(a, TOTE_ERRNO_MISC, "Sumcheck error");
  return TOTE_FAILED;
}

/* ---- Decoders --------------------------------------------------------------- */

int decompression_init(struct tote_read *a, xar_state &st, encoding enc) {
  st.decoding = enc;
  st.stream_ended = false;
  switch (enc) {
    case encoding::none:
      return TOTE_OK;
    case encoding::zlib:
      if (st.zlib.start(tote_inflate_decoder::framing::zlib) != Z_OK) {
        st.zlib.end();
        tote_set_error(a, TOTE_ERRNO_MISC, "Couldn't initialize zlib stream.");
        return TOTE_FATAL;
      }
      return TOTE_OK;
    case encoding::bzip2: {
      const int r = st.bzip2.start();
      if (r == BZ_OK) return TOTE_OK;
      int error_number = TOTE_ERRNO_MISC;
      const char *detail = tote_bzip2_decoder::start_failure_detail(r, &error_number);
      tote_set_error(a, error_number, "Internal error initializing decompressor: %s",
                     detail != nullptr ? detail : "??");
      return TOTE_FATAL;
    }
    case encoding::lzma:
    case encoding::xz: {
      const lzma_ret r = st.lzma.start(enc == encoding::xz ? tote_lzma_decoder::container::xz
                                                           : tote_lzma_decoder::container::alone,
                                       tote_lzma_memory_limit);
      if (r == LZMA_OK) return TOTE_OK;
      int error_number = TOTE_ERRNO_MISC;
      const char *text = tote_lzma_decoder::start_failure_text(r, &error_number);
      tote_set_error(a, error_number, "%s", text);
      return TOTE_FATAL;
    }
  }
  return TOTE_OK;
}

/* Decodes from `in` (offered bytes).  With out == null the output goes to
 * the state's buffer (or, stored data, is the input itself); *block
 * receives where it is.  Sets the bytes used and produced. */
int decompress(struct tote_read *a, xar_state &st, const unsigned char *in, size_t offered,
               unsigned char *out, size_t room, const void **block, size_t *used,
               size_t *produced) {
  *used = 0;
  *produced = 0;
  if (out == nullptr) {
    if (st.decoding == encoding::none) {
      *block = in;
      *used = *produced = offered;
      return TOTE_OK;
    }
    out = st.buffer.get();
    room = kOutputBufferSize;
  }
  *block = out;
  if (st.stream_ended) return TOTE_OK;  /* no progress: the caller decides */
  switch (st.decoding) {
    case encoding::none: {
      size_t n = std::min(offered, room);
      memcpy(out, in, n);
      *used = *produced = n;
      return TOTE_OK;
    }
    case encoding::zlib: {
      const tote_decode_step step = st.zlib.decode({in, offered}, {out, room});
      *used = step.used;
      *produced = step.produced;
      if (step.status == tote_decode_status::stream_end) {
        st.stream_ended = true;
      } else if (step.status == tote_decode_status::no_progress && offered == 0) {
        /* Nothing more without input. */
      } else if (step.status != tote_decode_status::ok) {
        tote_set_error(a, TOTE_ERRNO_MISC, "File decompression failed (%d)", step.library_code);
        return TOTE_FATAL;
      }
      return TOTE_OK;
    }
    case encoding::bzip2: {
      if (!st.bzip2.active()) return TOTE_OK;
      const tote_decode_step step = st.bzip2.decode({in, offered}, {out, room});
      *used = step.used;
      *produced = step.produced;
      if (step.status == tote_decode_status::stream_end) {
        st.stream_ended = true;
        if (st.bzip2.end() != BZ_OK) {
          tote_set_error(a, TOTE_ERRNO_MISC, "Failed to clean up decompressor");
          return TOTE_FATAL;
        }
      } else if (step.status != tote_decode_status::ok) {
        tote_set_error(a, TOTE_ERRNO_MISC, "bzip decompression failed");
        return TOTE_FATAL;
      }
      return TOTE_OK;
    }
    case encoding::lzma:
    case encoding::xz: {
      if (!st.lzma.active()) return TOTE_OK;
      const tote_decode_step step = st.lzma.decode({in, offered}, {out, room});
      *used = step.used;
      *produced = step.produced;
      if (step.status == tote_decode_status::stream_end) {
        st.stream_ended = true;
        st.lzma.end();
      } else if (step.status == tote_decode_status::no_progress && offered == 0) {
        /* Nothing more without input. */
      } else if (step.status != tote_decode_status::ok) {
        tote_set_error(a, TOTE_ERRNO_MISC, "%s decompression failed(%d)",
                       st.decoding == encoding::xz ? "xz" : "lzma", step.library_code);
        return TOTE_FATAL;
      }
      return TOTE_OK;
    }
  }
  return TOTE_OK;
}

int decompression_cleanup(struct tote_read *a, xar_state &st) {
  int r = TOTE_OK;
  if (st.zlib.active() && st.zlib.end() != Z_OK) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Failed to clean up zlib decompressor");
    r = TOTE_FATAL;
  }
  if (st.bzip2.active() && st.bzip2.end() != BZ_OK) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
    r = TOTE_FATAL;
  }
  st.lzma.end();
  return r;
}

int rd_contents_init(struct tote_read *a, xar_state &st, encoding enc, int archived_algorithm,
                     int extracted_algorithm) {
  int r = decompression_init(a, st, enc);
  if (r != TOTE_OK) return r;
  checksum_init(st, archived_algorithm, extracted_algorithm);
  return TOTE_OK;
}

/* One decoding step over at most `limit` stored bytes, with at least
 * `min_ahead` of them in view.  Consumes nothing. */
int rd_contents(struct tote_read *a, xar_state &st, unsigned char *out, size_t room,
                const void **block, size_t *produced, size_t *used, uint64_t limit,
                size_t min_ahead = 1) {
  ssize_t available = 0;
  const void *in = __tote_read_ahead(a, min_ahead, &available);
  if (in == nullptr) {
    if (available < 0) return static_cast<int>(available);
    tote_set_error(a, TOTE_ERRNO_MISC, "Truncated archive file");
    return TOTE_FATAL;
  }
  size_t offered = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(available), limit));
  int r = decompress(a, st, static_cast<const unsigned char *>(in), offered, out, room, block,
                     used, produced);
  if (r != TOTE_OK) return TOTE_FATAL;
  checksum_update(st.archived_sum, in, *used);
  checksum_update(st.extracted_sum, *block, *produced);
  return TOTE_OK;
}

/* ---- Moving through the heap ------------------------------------------------ */

bool heap_range_valid(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  return offset <= kMax && length <= kMax && length <= kMax - offset;
}

int move_reading_point(struct tote_read *a, xar_state &st, uint64_t target) {
  const int64_t current = st.position - st.heap_base;
  if (target > static_cast<uint64_t>(INT64_MAX - st.heap_base)) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Heap offset out of range");
    return TOTE_FATAL;
  }
  const int64_t t = static_cast<int64_t>(target);
  if (t == current) return TOTE_OK;
  if (t < current) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Cannot seek.");
    return TOTE_FAILED;
  }
  int64_t skipped = __tote_read_skip(a, t - current);
  if (skipped < 0) return static_cast<int>(skipped);
  st.position += skipped;
  return TOTE_OK;
}

/* ---- The TOC ---------------------------------------------------------------- */

int toc_pull(struct tote_read *a, char *buffer, int size) {
  xar_state &st = state_of(a);
  if (size <= 0) return 0;
  for (;;) {
    if (st.toc_remaining == 0) return 0;
    /* Never produce more than one byte past the declared size: a TOC that
     * inflates beyond it is refused at once. */
    uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(size),
                                       st.toc_declared - st.toc_produced + 1);
    const void *block = nullptr;
    size_t produced = 0, used = 0;
    int r = rd_contents(a, st, reinterpret_cast<unsigned char *>(buffer),
                        static_cast<size_t>(room), &block, &produced, &used, st.toc_remaining);
    if (r < 0) return r;
    __tote_read_consume(a, static_cast<int64_t>(used));
    st.toc_remaining -= used;
    st.position += static_cast<int64_t>(used);
    st.toc_produced += produced;
    if (st.toc_produced > st.toc_declared) {
      tote_set_error(a, TOTE_ERRNO_MISC, "TOC uncompressed size error");
      return TOTE_FATAL;
    }
    if (produced > 0) return static_cast<int>(produced);
    /* Input taken without output (a stream header): keep going; no
     * progress at all means the stream has ended. */
    if (used == 0) return 0;
  }
}

void resolve_hardlinks(xar_state &st) {
  for (file_record *original : st.toc.originals) {
    auto group = st.toc.link_groups.find(original->id);
    if (group == st.toc.link_groups.end()) continue;
    /* An original returned without a name cannot be linked to. */
    if (original->name_dropped) continue;
    const uint64_t n = group->second.size();
    const uint32_t count = n + 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n + 1);
    original->nlink = count;
    for (file_record *member : group->second) {
      member->nlink = count;
      member->hardlink = original->pathname;
    }
    st.toc.link_groups.erase(group);
  }
  st.toc.originals.clear();
}

int read_toc(struct tote_read *a, xar_state &st) {
  if (__tote_crypto_require(a) != TOTE_OK) return TOTE_FATAL;
  ssize_t available = 0;
  const unsigned char *h =
      static_cast<const unsigned char *>(__tote_read_ahead(a, kHeaderSize, &available));
  if (h == nullptr) {
    if (available < 0) return static_cast<int>(available);
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated archive header");
    return TOTE_FATAL;
  }
  if (memcmp(h, "xar!", 4) != 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid header magic");
    return TOTE_FATAL;
  }
  const unsigned version = tote_be16dec(h + 6);
  if (version != 1) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Unsupported header version(%d)",
                   static_cast<int>(version));
    return TOTE_FATAL;
  }
  const uint64_t compressed = tote_be64dec(h + 8);
  const uint64_t uncompressed = tote_be64dec(h + 16);
  const uint32_t algorithm = tote_be32dec(h + 24);
  if (compressed > static_cast<uint64_t>(INT64_MAX) || uncompressed > kMaxTocSize) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "TOC is too large");
    return TOTE_FATAL;
  }
  st.toc_remaining = compressed;
  st.toc_declared = uncompressed;
  st.toc_produced = 0;
  __tote_read_consume(a, static_cast<int64_t>(kHeaderSize));
  st.position = static_cast<int64_t>(kHeaderSize);

  int r = rd_contents_init(a, st, encoding::zlib, static_cast<int>(algorithm), kSumNone);
  if (r != TOTE_OK) return r;
  r = xml2_read_toc(a, toc_pull, st.toc);
  if (r != TOTE_OK) return TOTE_FATAL;

  /* The heap starts right after the compressed TOC, even when its zlib
   * stream ended early. */
  if (st.toc_remaining > 0) {
    int64_t skipped = __tote_read_skip(a, static_cast<int64_t>(st.toc_remaining));
    if (skipped < 0) return TOTE_FATAL;
    st.position += skipped;
    st.toc_remaining = 0;
  }
  st.heap_base = st.position;
  if (st.toc_produced != st.toc_declared) {
    tote_set_error(a, TOTE_ERRNO_MISC, "TOC uncompressed size error");
    return TOTE_FATAL;
  }

  if (algorithm != kSumNone) {
    const uint64_t want = algorithm == kSumSha1 ? 20 : algorithm == kSumMd5 ? 16 : 0;
    if (st.toc.checksum_size != want) {
      /* Only a digest of the algorithm's length can match; nothing else is
       * read from the heap. */
      tote_set_error(a, TOTE_ERRNO_MISC, "Sumcheck error");
      return TOTE_FATAL;
    }
    r = move_reading_point(a, st, st.toc.checksum_offset);
    if (r != TOTE_OK) return TOTE_FATAL;
    const void *digest = __tote_read_ahead(a, static_cast<size_t>(want), &available);
    if (digest == nullptr) {
      if (available < 0) return static_cast<int>(available);
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated archive file");
      return TOTE_FATAL;
    }
    expected_sum expected;
    expected.length = static_cast<int64_t>(want);
    memcpy(expected.digest, digest, static_cast<size_t>(want));
    r = checksum_final(a, st, expected, expected_sum{});
    __tote_read_consume(a, static_cast<int64_t>(want));
    st.position += static_cast<int64_t>(want);
    if (r != TOTE_OK) return TOTE_FATAL;
  }

  resolve_hardlinks(st);
  a->format_code = TOTE_FORMAT_XAR;
  a->format_name = "xar";
  return TOTE_OK;
}

/* ---- Format operations ------------------------------------------------------ */

int xar_bid(struct tote_read *a) {
  ssize_t available = 0;
  const unsigned char *h =
      static_cast<const unsigned char *>(__tote_read_ahead(a, kHeaderSize, &available));
  if (h == nullptr) return -1;
  if (memcmp(h, "xar!", 4) != 0 || tote_be16dec(h + 4) != kHeaderSize || tote_be16dec(h + 6) != 1)
    return 0;
  const uint32_t algorithm = tote_be32dec(h + 24);
  if (algorithm != kSumNone && algorithm != kSumSha1 && algorithm != kSumMd5) return 0;
  return 96;
}

/* Decodes one attribute value whole into st.xattr_value: at most its
 * declared size, however many steps that takes.  TOTE_OK, or TOTE_FATAL
 * with "Decompressed size error" when the value comes out larger or
 * smaller than declared. */
int decode_xattr(struct tote_read *a, xar_state &st, const xattr_record &x) {
  std::vector<unsigned char> &value = st.xattr_value;
  /* One byte of room beyond the declared size shows a value that is
   * larger than it. */
  value.resize(static_cast<size_t>(x.size) + 1);
  size_t have = 0;
  uint64_t stored_left = x.length;
  while (have <= x.size) {
    const void *block = nullptr;
    size_t produced = 0, used = 0;
    if (stored_left == 0) {
      /* Every stored byte is in; the decoder may still hold output. */
      if (x.enc == encoding::none || st.stream_ended) break;
      static const unsigned char kNoInput = 0;
      if (decompress(a, st, &kNoInput, 0, value.data() + have, value.size() - have, &block, &used,
                     &produced) != TOTE_OK)
        return TOTE_FATAL;
      checksum_update(st.extracted_sum, block, produced);
      if (produced == 0) break;
      have += produced;
      continue;
    }
    int r = rd_contents(a, st, value.data() + have, value.size() - have, &block, &produced, &used,
                        stored_left);
    if (r != TOTE_OK) return r;
    __tote_read_consume(a, static_cast<int64_t>(used));
    st.position += static_cast<int64_t>(used);
    stored_left -= used;
    have += produced;
    /* The stream ended before its stored bytes did. */
    if (used == 0 && produced == 0) break;
  }
  if (have != x.size || stored_left != 0) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Decompressed size error");
    return TOTE_FATAL;
  }
  return TOTE_OK;
}

/* Each attribute value, decoded whole, onto the entry.  One that cannot
 * be reached (it lies behind the reading point) or fails its checksum is
 * left out with a warning; the others and the data are kept. */
int read_xattrs(struct tote_read *a, xar_state &st, file_record &file, struct tote_entry *entry) {
  uint64_t total = 0;
  int status = TOTE_OK;
  for (auto &[id, x] : file.xattrs) {
    (void)id;
    if (!heap_range_valid(x.offset, x.length)) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid heap offset or length in TOC");
      return TOTE_FATAL;
    }
    if (x.size > kMaxEntryXattrBytes - total) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Extended attributes are too large");
      return TOTE_FATAL;
    }
    int r = move_reading_point(a, st, x.offset);
    if (r == TOTE_FAILED) {
      status = __tote_worse(status, TOTE_WARN);
      continue;
    }
    if (r != TOTE_OK) return r;
    r = rd_contents_init(a, st, x.enc, x.archived.algorithm, x.extracted.algorithm);
    if (r != TOTE_OK) return r;
    r = decode_xattr(a, st, x);
    if (r != TOTE_OK) return r;
    total += x.size;
    if (checksum_final(a, st, x.archived, x.extracted) != TOTE_OK) {
      status = __tote_worse(status, TOTE_WARN);
      continue;
    }
    tote_entry_xattr_add_entry(entry, x.name.c_str(), st.xattr_value.data(), static_cast<size_t>(x.size));
  }
  return status;
}

int xar_read_header(struct tote_read *a, struct tote_entry *entry) {
  xar_state &st = state_of(a);
  if (st.toc_failed) {
    tote_set_error(a, TOTE_ERRNO_MISC, "The archive's table of contents could not be read");
    return TOTE_FATAL;
  }
  if (!st.toc_read) {
    st.toc_read = true;
    int r = read_toc(a, st);
    if (r != TOTE_OK) {
      st.toc_failed = true;
      return r;
    }
  }
  st.archived_remaining = 0;
  st.data_unavailable = false;
  st.data_expected = false;
  st.draining = false;
  if (st.end_of_archive) return TOTE_EOF;

  std::unique_ptr<file_record> file;
  for (;;) {
    if (!st.released.empty()) {
      file = std::move(st.released.front());
      st.released.pop_front();
    } else {
      file = st.toc.files.pop();
      if (!file) {
        /* Members whose original never came: as they are. */
        if (!st.held.empty()) {
          for (auto &[original, member] : st.held) st.released.push_back(std::move(member));
          st.held.clear();
          continue;
        }
        st.end_of_archive = true;
        return TOTE_EOF;
      }
      /* A link to an original that comes later waits for it. */
      if (!file->hardlink.empty() && file->link_id > file->id) {
        st.held.emplace(file->link_id, std::move(file));
        continue;
      }
    }
    auto waiting = st.held.equal_range(file->id);
    for (auto it = waiting.first; it != waiting.second; ++it) st.released.push_back(std::move(it->second));
    st.held.erase(waiting.first, waiting.second);
    /* A directory only named and typed is implied by its contents. */
    if ((file->mode & 0170000) == 0040000 && file->has == (kHasName | kHasType)) continue;
    break;
  }
  int status = TOTE_OK;

  tote_entry_set_atime(entry, file->atime, 0);
  tote_entry_set_ctime(entry, file->ctime, 0);
  tote_entry_set_mtime(entry, file->mtime, 0);
  tote_entry_set_gid(entry, static_cast<int64_t>(file->gid));
  if (!file->gname.empty()) tote_entry_update_gname_utf8(entry, file->gname.c_str());
  tote_entry_set_uid(entry, static_cast<int64_t>(file->uid));
  if (!file->uname.empty()) tote_entry_update_uname_utf8(entry, file->uname.c_str());
  const bool is_directory = (file->mode & 0170000) == 0040000;
  uint32_t mode = file->mode;
  if (!(file->has & kHasMode)) mode = (mode & 0170000) | (is_directory ? 0755 : 0644);
  tote_entry_set_mode(entry, mode);
  tote_entry_update_pathname_utf8(entry, file->name_dropped ? "" : file->pathname.c_str());
  if (file->name_unsafe) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Dropped unsafe components of name '%s'", file->name.c_str());
    status = TOTE_WARN;
  }
  if (!file->symlink.empty()) tote_entry_update_symlink_utf8(entry, file->symlink.c_str());
  tote_entry_set_nlink(entry, is_directory ? file->subdirectories + 2 : file->nlink);
  const bool sizes_valid = heap_range_valid(file->offset, file->length) &&
                           file->size <= static_cast<uint64_t>(INT64_MAX);
  tote_entry_set_size(entry, sizes_valid ? static_cast<int64_t>(file->size) : 0);
  if (!file->hardlink.empty()) tote_entry_update_hardlink_utf8(entry, file->hardlink.c_str());
  tote_entry_set_ino64(entry, static_cast<int64_t>(file->inode));
  if (file->has & kHasDeviceNumber) tote_entry_set_dev(entry, static_cast<dev_t>(file->device_number));
  if (file->has & kHasDeviceMajor) tote_entry_set_devmajor(entry, static_cast<dev_t>(file->device_major));
  if (file->has & kHasDeviceMinor) tote_entry_set_devminor(entry, static_cast<dev_t>(file->device_minor));
  if (!file->fflags.empty()) tote_entry_copy_fflags_text(entry, file->fflags.c_str());

  if (!sizes_valid) {
    st.data_unavailable = true;
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid heap offset or length in TOC");
    return TOTE_FATAL;
  }
  st.must_start_decoder = true;
  st.output_offset = 0;
  st.archived_remaining = static_cast<int64_t>(file->length);
  st.expected_size = static_cast<int64_t>(file->size);
  st.entry_encoding = file->enc;
  st.entry_archived = file->archived;
  st.entry_extracted = file->extracted;
  st.data_expected = (file->mode & 0170000) == 0100000 && file->hardlink.empty();

  int r = read_xattrs(a, st, *file, entry);
  if (r == TOTE_FATAL) {
    st.data_unavailable = true;
    st.archived_remaining = 0;
    return r;
  }
  status = __tote_worse(status, r);
  if (st.archived_remaining > 0) {
    r = move_reading_point(a, st, file->offset);
    if (r != TOTE_OK) {
      /* The reading point is not at the data: none may be delivered. */
      st.data_unavailable = true;
      st.archived_remaining = 0;
      return r;
    }
  }
  return status;
}

int xar_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  xar_state &st = state_of(a);
  *buffer = nullptr;
  *size = 0;
  *offset = st.output_offset;
  if (st.data_unavailable) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Entry data is not available");
    return TOTE_FAILED;
  }
  if (st.end_of_archive) return TOTE_EOF;
  if (st.archived_remaining == 0 && !st.draining) {
    /* A regular file that declares bytes but stores none has lost them. */
    if (st.data_expected && st.output_offset != st.expected_size) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Decompressed size error");
      return TOTE_FAILED;
    }
    return TOTE_EOF;
  }
  if (st.must_start_decoder) {
    int r = rd_contents_init(a, st, st.entry_encoding, st.entry_archived.algorithm,
                             st.entry_extracted.algorithm);
    if (r != TOTE_OK) {
      st.archived_remaining = 0;
      return r;
    }
    st.must_start_decoder = false;
  }

  const void *block = nullptr;
  size_t produced = 0, used = 0;
  if (st.archived_remaining > 0) {
    int r = rd_contents(a, st, nullptr, 0, &block, &produced, &used,
                        static_cast<uint64_t>(st.archived_remaining));
    if (r != TOTE_OK) return r;
    if (used == 0 && produced == 0) {
      /* The encoded stream ended before its stored length. */
      st.archived_remaining = 0;
      st.data_unavailable = true;
      tote_set_error(a, TOTE_ERRNO_MISC, "Decompressed size error");
      return TOTE_FATAL;
    }
    st.position += static_cast<int64_t>(used);
    st.archived_remaining -= static_cast<int64_t>(used);
    __tote_read_consume(a, static_cast<int64_t>(used));
  } else {
    /* Every stored byte is in; the decoder may still hold output. */
    static const unsigned char kNoInput = 0;
    int r = decompress(a, st, &kNoInput, 0, nullptr, 0, &block, &used, &produced);
    if (r != TOTE_OK) return TOTE_FATAL;
    checksum_update(st.extracted_sum, block, produced);
  }
  /* Not a byte past the declared size is delivered. */
  if (static_cast<uint64_t>(produced) > static_cast<uint64_t>(st.expected_size - st.output_offset)) {
    st.archived_remaining = 0;
    st.draining = false;
    st.data_unavailable = true;
    tote_set_error(a, TOTE_ERRNO_MISC, "Decompressed size error");
    return TOTE_FATAL;
  }
  *offset = st.output_offset;
  st.output_offset += static_cast<int64_t>(produced);
  if (st.archived_remaining > 0) {
    *buffer = block;
    *size = produced;
    return TOTE_OK;
  }
  st.draining = st.decoding != encoding::none && !st.stream_ended && produced > 0;
  if (st.draining) {
    *buffer = block;
    *size = produced;
    return TOTE_OK;
  }
  /* The entry is complete: its size and digests decide whether the last
   * block is delivered. */
  if (st.output_offset != st.expected_size) {
    st.data_unavailable = true;
    tote_set_error(a, TOTE_ERRNO_MISC, "Decompressed size error");
    return TOTE_FATAL;
  }
  if (checksum_final(a, st, st.entry_archived, st.entry_extracted) != TOTE_OK) {
    st.data_expected = false;
    return TOTE_FAILED;
  }
  st.data_expected = false;
  *buffer = block;
  *size = produced;
  return TOTE_OK;
}

int xar_read_data_skip(struct tote_read *a) {
  xar_state &st = state_of(a);
  if (st.end_of_archive) return TOTE_EOF;
  if (st.archived_remaining > 0) {
    int64_t skipped = __tote_read_skip(a, st.archived_remaining);
    if (skipped < 0) return TOTE_FATAL;
    st.position += skipped;
    st.archived_remaining = 0;
  }
  return TOTE_OK;
}

/* The record itself is released with the handle. */
int xar_cleanup(struct tote_read *a) {
  xar_state *st = __tote_read_state<xar_state>(a->format->state);
  return st != nullptr ? decompression_cleanup(a, *st) : TOTE_OK;
}

}  // namespace

extern "C" int tote_read_support_format_xar(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_xar");
    auto *a = static_cast<struct tote_read *>(t);
    auto state = std::make_unique<xar_state>();
    state->buffer = std::make_unique_for_overwrite<unsigned char[]>(kOutputBufferSize);
    return __tote_read_register_format(a, std::move(state), "xar", xar_bid, nullptr,
                                       xar_read_header, xar_read_data, xar_read_data_skip,
                                       xar_cleanup);
  });
}
