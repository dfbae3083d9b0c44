/*
 * Zip reader.  When the input can seek, the central directory at the end
 * of the archive is the authority for every entry (see
 * tote_read_format_zip_central.cpp); otherwise, or when asked to with the
 * option "stream", the archive is read strictly as a stream, front to
 * back: local file headers are walked one after another and the first
 * central directory record ends the archive.
 *
 * Local file header, little-endian, 30 bytes, then name and extra field:
 *     0 4 signature "PK\3\4"      14 4 CRC-32
 *     4 1 version needed          18 4 compressed size
 *     5 1 host system             22 4 uncompressed size
 *     6 2 flags (bit 0: encrypted 26 2 name length
 *         bit 3: CRC and sizes    28 2 extra field length
 *         follow the data)
 *     8 2 method (0 stored, 8 deflated)
 *    10 2 DOS time, 12 2 DOS date
 *
 * Data descriptor, after the data of an entry with flag bit 3: an
 * optional signature "PK\7\8", CRC-32, compressed and uncompressed size;
 * the sizes are 8 bytes each when the local header carried a zip64 block,
 * 4 bytes otherwise.
 *
 * Extra field: blocks of (16-bit id, 16-bit size, data).  Understood:
 * 0x0001 zip64 sizes (and offset), 0x5455 extended timestamp, 0x7855
 * 16-bit Unix owner, 0x7875 Unix owner of any width.
 *
 * Other signatures: "PK\1\2" (central directory), "PK\5\6" (end of
 * central directory) and "PK\6\6" (zip64 end record) end the stream;
 * "PK00" (marker of a split archive) is skipped; an executable stub
 * ("MZ") before the first header is skipped.
 *
 * A stored entry whose sizes follow the data has no length anywhere in
 * the stream before its end; its data runs up to the first data
 * descriptor that agrees with what came before it (signature, sizes and
 * CRC-32).  Without a central directory nothing records an entry's
 * permissions: files get 0644 and directories 0755.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/tote_decoder.h"
#include "core/tote_endian.h"
#include "read/tote_read_format_zip_private.h"
#include "read/tote_read_private.h"

namespace zip_read {

namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kInflateBufferSize = 32768;
constexpr uint32_t kDescriptorSignature = 0x08074b50U;
/* How far into an executable stub the bidder looks for a first header. */
constexpr size_t kStubScanLimit = 124000;
constexpr size_t kStubScanStep = 4096;

}  // namespace

const char *compression_method_name(unsigned method) {
  static const char *const names[] = {"uncompressed", "shrinking", "reduced-1",
                                      "reduced-2",    "reduced-3", "reduced-4",
                                      "imploded",     "reserved",  "deflation"};
  return method < sizeof names / sizeof names[0] ? names[method] : "??";
}

/* DOS date and time (local time, two-second resolution) to seconds. */
int64_t zip_time(unsigned date, unsigned time_of_day) {
  struct tm broken_down {};
  broken_down.tm_year = static_cast<int>(((date >> 9) & 0x7f) + 80);
  broken_down.tm_mon = static_cast<int>(((date >> 5) & 0x0f)) - 1;
  broken_down.tm_mday = static_cast<int>(date & 0x1f);
  broken_down.tm_hour = static_cast<int>((time_of_day >> 11) & 0x1f);
  broken_down.tm_min = static_cast<int>((time_of_day >> 5) & 0x3f);
  broken_down.tm_sec = static_cast<int>((time_of_day & 0x1f) * 2);
  broken_down.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&broken_down));
}

namespace {

/* A little-endian unsigned number of 1 to 8 bytes; false when wider
 * than 63 bits can hold. */
bool variable_width_id(const unsigned char *p, size_t width, int64_t *value) {
  if (width == 0 || width > 8) return false;
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

}  // namespace

void process_extra(const unsigned char *extra, size_t length, zip_state &st,
                   const zip64_fields &zip64, uint64_t *offset) {
  size_t at = 0;
  while (at + 4 <= length) {
    unsigned id = tote_le16dec(extra + at);
    size_t datasize = tote_le16dec(extra + at + 2);
    at += 4;
    if (datasize > length - at) break;  /* runs past the field */
    const unsigned char *data = extra + at;
    switch (id) {
      case 0x0001: { /* zip64: the saturated fields, in this order */
        st.zip64 = true;
        size_t field = 0;
        if (zip64.uncompressed && field + 8 <= datasize) {
          st.uncompressed_size = static_cast<int64_t>(tote_le64dec(data + field));
          field += 8;
        }
        if (zip64.compressed && field + 8 <= datasize) {
          st.compressed_size = static_cast<int64_t>(tote_le64dec(data + field));
          field += 8;
        }
        if (zip64.offset && offset != nullptr && field + 8 <= datasize)
          *offset = tote_le64dec(data + field);
        break;
      }
      case 0x5455: { /* extended timestamp: flags, then the times present */
        if (datasize == 0) break;
        unsigned time_flags = data[0];
        size_t field = 1;
        if ((time_flags & 1) && field + 4 <= datasize) {
          st.mtime = tote_le32dec(data + field);
          field += 4;
        }
        if ((time_flags & 2) && field + 4 <= datasize) {
          st.atime = tote_le32dec(data + field);
          st.have_atime = true;
          field += 4;
        }
        if ((time_flags & 4) && field + 4 <= datasize) {
          st.ctime = tote_le32dec(data + field);
          st.have_ctime = true;
        }
        break;
      }
      case 0x7855: /* Unix owner: 16-bit uid and gid */
        if (datasize >= 2) st.uid = tote_le16dec(data);
        if (datasize >= 4) {
          st.gid = tote_le16dec(data + 2);
          st.owner_known = true;
        }
        break;
      case 0x7875: { /* Unix owner: version 1, then sized uid and gid */
        if (datasize < 2 || data[0] != 1) break;
        const size_t uid_size = data[1];
        if (2 + uid_size + 1 > datasize) break;
        const size_t gid_size = data[2 + uid_size];
        if (3 + uid_size + gid_size > datasize) break;
        int64_t uid = 0;
        int64_t gid = 0;
        if (variable_width_id(data + 2, uid_size, &uid) &&
            variable_width_id(data + 3 + uid_size, gid_size, &gid)) {
          st.uid = uid;
          st.gid = gid;
          st.owner_known = true;
        }
        break;
      }
      default:
        break;
    }
    at += datasize;
  }
}

void reset_entry(zip_state &st) {
  st.decompress_init = false;
  st.end_of_entry = false;
  st.end_checked = false;
  st.local_pending = false;
  st.sizes_known = false;
  st.scan_for_descriptor = false;
  st.zip64 = false;
  st.entry_bytes_remaining = 0;
  st.entry_offset = 0;
  st.entry_compressed_bytes_read = 0;
  st.entry_uncompressed_bytes_read = 0;
  st.entry_crc32 = static_cast<uint32_t>(crc32(0, nullptr, 0));
  st.ctime = 0;
  st.atime = 0;
  st.have_ctime = false;
  st.have_atime = false;
  st.mode = 0;
  st.uid = 0;
  st.gid = 0;
  st.owner_known = false;
}

namespace {

// ---- Bidding --------------------------------------------------------------

bool is_pk_signature(const unsigned char *p) {
  if (p[0] != 'P' || p[1] != 'K') return false;
  return (p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
         (p[2] == 6 && p[3] == 6) || (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0');
}

/* Looks into an executable stub for a local header of a deflated entry. */
int bid_stub(struct tote_read *a) {
  size_t window = kStubScanStep;
  size_t offset = 0;
  for (;;) {
    ssize_t avail = 0;
    const void *h = __tote_read_ahead(a, window, &avail);
    bool last = false;
    if (h == nullptr) {
      if (avail <= 0) return 0;
      /* Fewer bytes than asked remain: look at all of them, then stop. */
      h = __tote_read_ahead(a, static_cast<size_t>(avail), &avail);
      if (h == nullptr || avail <= 0) return 0;
      last = true;
    }
    const unsigned char *p = static_cast<const unsigned char *>(h);
    size_t visible = static_cast<size_t>(avail);
    for (; offset + 10 <= visible && offset < kStubScanLimit; ++offset) {
      const unsigned char *q = p + offset;
      if (q[0] == 'P' && q[1] == 'K' && q[2] == 3 && q[3] == 4 && q[8] == 8 && q[9] == 0)
        return 30;
    }
    if (last || offset >= kStubScanLimit) return 0;
    window = visible + kStubScanStep;
  }
}

int zip_bid(struct tote_read *a) {
  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, 4, &avail);
  if (h == nullptr) return -1;
  const unsigned char *p = static_cast<const unsigned char *>(h);
  if (is_pk_signature(p)) return 30;
  if (p[0] == 'M' && p[1] == 'Z') {
    int bid = bid_stub(a);
    if (bid > 0) return bid;
  }
  if (state_of(a).force_stream) return 0;
  return central_bid(a);
}

int zip_options(struct tote_read *a, const char *key, const char *value) {
  zip_state &st = state_of(a);
  if (std::strcmp(key, "stream") == 0) {
    st.force_stream = value != nullptr;
    return TOTE_OK;
  }
  return TOTE_WARN;
}

// ---- Headers --------------------------------------------------------------

/* Moves past an executable stub to the first local file header. */
int skip_sfx(struct tote_read *a) {
  for (;;) {
    ssize_t avail = 0;
    const void *h = __tote_read_ahead(a, 4, &avail);
    if (h == nullptr) {
      if (avail >= 0)
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Bad ZIP file: no local file header found");
      return TOTE_FATAL;
    }
    const unsigned char *p = static_cast<const unsigned char *>(h);
    const unsigned char *q = p;
    const unsigned char *end = p + avail;
    /* The byte at q + 3 tells how far a signature can be from q. */
    while (q + 4 <= end) {
      switch (q[3]) {
        case 4:
          if (q[0] == 'P' && q[1] == 'K' && q[2] == 3) {
            __tote_read_consume(a, q - p);
            return TOTE_OK;
          }
          q += 4;
          break;
        case 3: q += 1; break;
        case 'K': q += 2; break;
        case 'P': q += 3; break;
        default: q += 4; break;
      }
    }
    __tote_read_consume(a, q - p);
  }
}

/* Read-ahead of exactly the bytes a header part needs. */
const unsigned char *header_ahead(struct tote_read *a, size_t length) {
  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, length, &avail);
  if (h == nullptr && avail >= 0)
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
  return static_cast<const unsigned char *>(h);
}

/* Passes over the data of an encrypted entry found in the stream.  With
 * its sizes in the header that is a skip; otherwise its end is the first
 * descriptor whose compressed size counts the bytes before it (the CRC-32
 * is of the plain text and cannot be checked). */
int skip_encrypted_data(struct tote_read *a, zip_state &st) {
  if ((st.flags & kFlagDataDescriptor) == 0)
    return __tote_read_skip(a, st.compressed_size) < 0 ? TOTE_FATAL : TOTE_OK;
  const size_t descriptor_length = st.zip64 ? 24 : 16;
  uint64_t passed = 0;
  for (;;) {
    ssize_t avail = 0;
    const void *h = __tote_read_ahead(a, descriptor_length, &avail);
    if (h == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
      return TOTE_FATAL;
    }
    const unsigned char *p = static_cast<const unsigned char *>(h);
    const size_t candidates = static_cast<size_t>(avail) - descriptor_length + 1;
    for (size_t i = 0; i < candidates; ++i) {
      const unsigned char *q = p + i;
      if (q[0] != 'P' || q[1] != 'K' || q[2] != 7 || q[3] != 8) continue;
      const uint64_t compressed = st.zip64 ? tote_le64dec(q + 8) : tote_le32dec(q + 8);
      if (compressed != passed + i) continue;
      __tote_read_consume(a, static_cast<int64_t>(i + descriptor_length));
      return TOTE_OK;
    }
    __tote_read_consume(a, static_cast<int64_t>(candidates));
    passed += candidates;
  }
}

int zip_read_local_file_header(struct tote_read *a, struct tote_entry *entry, zip_state &st) {
  const unsigned char *p = header_ahead(a, kLocalHeaderSize);
  if (p == nullptr) return TOTE_FATAL;
  st.version = p[4];
  st.system = p[5];
  st.flags = tote_le16dec(p + 6);
  st.compression = tote_le16dec(p + 8);
  st.compression_name = compression_method_name(st.compression);
  st.mtime = zip_time(tote_le16dec(p + 12), tote_le16dec(p + 10));
  st.crc32 = tote_le32dec(p + 14);
  st.compressed_size = tote_le32dec(p + 18);
  st.uncompressed_size = tote_le32dec(p + 22);
  st.filename_length = tote_le16dec(p + 26);
  st.extra_length = tote_le16dec(p + 28);
  __tote_read_consume(a, kLocalHeaderSize);

  p = header_ahead(a, st.filename_length);
  if (p == nullptr) return TOTE_FATAL;
  st.pathname.assign(reinterpret_cast<const char *>(p), st.filename_length);
  __tote_read_consume(a, st.filename_length);
  tote_entry_copy_pathname(entry, st.pathname.c_str());
  if (!st.pathname.empty() && st.pathname.back() == '/')
    st.mode = AE_IFDIR | 0755;
  else
    st.mode = AE_IFREG | 0644;

  p = header_ahead(a, st.extra_length);
  if (p == nullptr) return TOTE_FATAL;
  process_extra(p, st.extra_length, st, zip64_fields{}, nullptr);
  __tote_read_consume(a, st.extra_length);

  /* A zip64 block can carry sizes no signed 64-bit count can hold. */
  if (st.compressed_size < 0 || st.uncompressed_size < 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Damaged ZIP file: entry size out of range");
    return TOTE_FATAL;
  }

  tote_entry_set_mode(entry, st.mode);
  tote_entry_set_uid(entry, st.uid);
  tote_entry_set_gid(entry, st.gid);
  tote_entry_set_mtime(entry, st.mtime, 0);
  /* Times the archive does not record stay unset. */
  if (st.have_ctime) tote_entry_set_ctime(entry, st.ctime, 0);
  if (st.have_atime) tote_entry_set_atime(entry, st.atime, 0);
  if ((st.flags & kFlagDataDescriptor) == 0) tote_entry_set_size(entry, st.uncompressed_size);

  std::snprintf(st.format_name, sizeof st.format_name, "ZIP %u.%u (%s)", st.version / 10,
                st.version % 10, st.compression_name);
  a->format_name = st.format_name;

  if (st.flags & kFlagEncrypted) {
    st.end_of_entry = true;
    st.end_checked = true;
    if (skip_encrypted_data(a, st) != TOTE_OK) return TOTE_FATAL;
    tote_set_error(a, TOTE_ERRNO_MISC, "Encrypted zip entry not supported: %s",
                   st.pathname.c_str());
    return TOTE_FAILED;
  }

  st.entry_bytes_remaining = st.compressed_size;
  st.entry_offset = 0;
  if ((st.flags & kFlagDataDescriptor) == 0) {
    if (st.compressed_size < 1) st.end_of_entry = true;
  } else if (st.compression == 0 && st.compressed_size == 0) {
    st.scan_for_descriptor = true;
  }
  return TOTE_OK;
}

int stream_read_header(struct tote_read *a, struct tote_entry *entry, zip_state &st) {
  const unsigned char *p = header_ahead(a, 4);
  if (p == nullptr) return TOTE_FATAL;
  if (p[0] == 'M' && p[1] == 'Z') {
    int r = skip_sfx(a);
    if (r < TOTE_WARN) return r;
    p = header_ahead(a, 4);
    if (p == nullptr) return TOTE_FATAL;
  }
  if (p[0] != 'P' || p[1] != 'K') {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Bad ZIP file");
    return TOTE_FATAL;
  }
  if (p[2] == '0' && p[3] == '0') {
    __tote_read_consume(a, 4);
    p = header_ahead(a, 4);
    if (p == nullptr) return TOTE_FATAL;
    if (p[0] != 'P' || p[1] != 'K') {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Bad ZIP file");
      return TOTE_FATAL;
    }
  }
  if ((p[2] == 1 && p[3] == 2) || (p[2] == 5 && p[3] == 6) || (p[2] == 6 && p[3] == 6))
    return TOTE_EOF;
  if (p[2] == 3 && p[3] == 4) return zip_read_local_file_header(a, entry, st);
  if (p[2] == 7 && p[3] == 8) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Bad ZIP file: Unexpected end-of-entry record");
    return TOTE_FATAL;
  }
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                 "Damaged ZIP file or unsupported format variant (%d,%d)", p[2], p[3]);
  return TOTE_FATAL;
}

int zip_read_header(struct tote_read *a, struct tote_entry *entry) {
  zip_state &st = state_of(a);
  a->format_code = TOTE_FORMAT_ZIP;
  if (a->format_name == nullptr) a->format_name = "ZIP";
  reset_entry(st);

  bool fell_back = false;
  if (st.how == walk::undecided) {
    st.how = walk::stream;
    if (!st.force_stream && __tote_read_can_seek(a)) {
      int r = central_open(a, st);
      if (r == TOTE_FATAL) return r;
      if (r != TOTE_OK) {
        /* Said once, with the first entry the stream yields. */
        fell_back = true;
        if (__tote_read_seek(a, 0, SEEK_SET) < 0) return TOTE_FATAL;
      }
    }
  }
  if (st.how == walk::central) return central_read_header(a, entry, st);

  std::string reason;
  if (fell_back && a->error != nullptr) reason = a->error;
  tote_clear_error(a);
  int r = stream_read_header(a, entry, st);
  if (fell_back && (r == TOTE_OK || r == TOTE_EOF)) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "%s; reading the archive as a stream",
                   reason.c_str());
    return TOTE_WARN;
  }
  return r;
}

// ---- Data -----------------------------------------------------------------

/* Reads the data descriptor of a flagged entry into the expected values. */
int read_data_descriptor(struct tote_read *a, zip_state &st) {
  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, 4, &avail);
  if (h == nullptr) {
    if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP end-of-file record");
    return TOTE_FATAL;
  }
  const size_t signature = tote_le32dec(h) == kDescriptorSignature ? 4 : 0;
  const size_t length = signature + 4 + (st.zip64 ? 16 : 8);
  h = __tote_read_ahead(a, length, &avail);
  if (h == nullptr) {
    if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP end-of-file record");
    return TOTE_FATAL;
  }
  const unsigned char *p = static_cast<const unsigned char *>(h) + signature;
  st.crc32 = tote_le32dec(p);
  if (st.zip64) {
    st.compressed_size = static_cast<int64_t>(tote_le64dec(p + 4));
    st.uncompressed_size = static_cast<int64_t>(tote_le64dec(p + 12));
  } else {
    st.compressed_size = tote_le32dec(p + 4);
    st.uncompressed_size = tote_le32dec(p + 8);
  }
  __tote_read_consume(a, static_cast<int64_t>(length));
  return TOTE_OK;
}

}  // namespace

/* Runs once the entry's data has all been delivered: takes the data
 * descriptor if there is one, then compares sizes and CRC-32. */
int finish_entry_checks(struct tote_read *a, zip_state &st) {
  st.end_checked = true;
  if (st.sizes_known) {
    /* Bytes after the end of a deflate stream but inside the recorded
     * size are padding some writers leave: the next entry is found by
     * its own offset. */
    st.entry_compressed_bytes_read = st.compressed_size;
  } else if (st.flags & kFlagDataDescriptor) {
    int r = read_data_descriptor(a, st);
    if (r != TOTE_OK) return r;
  } else if (st.entry_bytes_remaining > 0 && st.compression == 8) {
    /* The same padding in a stream: passed over to reach the next header. */
    if (__tote_read_skip(a, st.entry_bytes_remaining) < 0) return TOTE_FATAL;
    st.entry_compressed_bytes_read += st.entry_bytes_remaining;
    st.entry_bytes_remaining = 0;
  }
  if (st.compressed_size != st.entry_compressed_bytes_read) {
    tote_set_error(a, TOTE_ERRNO_MISC, "ZIP compressed data is wrong size");
    return TOTE_WARN;
  }
  const bool size_matches =
      st.zip64 || st.sizes_known
          ? st.uncompressed_size == st.entry_uncompressed_bytes_read
          : (static_cast<uint64_t>(st.uncompressed_size) & 0xffffffffU) ==
                (static_cast<uint64_t>(st.entry_uncompressed_bytes_read) & 0xffffffffU);
  if (!size_matches) {
    tote_set_error(a, TOTE_ERRNO_MISC, "ZIP uncompressed data is wrong size");
    return TOTE_WARN;
  }
  if (st.entry_crc32 != st.crc32) {
    tote_set_error(a, TOTE_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                   static_cast<unsigned long>(st.entry_crc32),
                   static_cast<unsigned long>(st.crc32));
    return TOTE_WARN;
  }
  return TOTE_OK;
}

namespace {

int truncated_data(struct tote_read *a, ssize_t avail, const char *message) {
  if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "%s", message);
  return TOTE_FATAL;
}

void deliver(zip_state &st, const void *block, size_t length, int64_t compressed_length,
             const void **buffer, size_t *size, int64_t *offset) {
  *buffer = block;
  *size = length;
  *offset = st.entry_offset;
  st.entry_offset += static_cast<int64_t>(length);
  st.entry_compressed_bytes_read += compressed_length;
  st.entry_uncompressed_bytes_read += static_cast<int64_t>(length);
  if (length > 0)
    st.entry_crc32 = static_cast<uint32_t>(
        crc32(st.entry_crc32, static_cast<const Bytef *>(block), static_cast<uInt>(length)));
}

/* Stored data of known length, returned in place from the read-ahead. */
int zip_read_data_none(struct tote_read *a, zip_state &st, const void **buffer, size_t *size,
                       int64_t *offset) {
  if (st.entry_bytes_remaining == 0) {
    *buffer = nullptr;
    *size = 0;
    *offset = st.entry_offset;
    st.end_of_entry = true;
    return TOTE_OK;
  }
  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, 1, &avail);
  if (h == nullptr) return truncated_data(a, avail, "Truncated ZIP file data");
  const int64_t take = avail < st.entry_bytes_remaining ? avail : st.entry_bytes_remaining;
  __tote_read_consume(a, take);
  st.entry_bytes_remaining -= take;
  deliver(st, h, static_cast<size_t>(take), take, buffer, size, offset);
  if (st.entry_bytes_remaining == 0) st.end_of_entry = true;
  return TOTE_OK;
}

/* Stored data whose length follows it: scans for the descriptor that
 * matches the bytes delivered so far. */
int zip_read_data_scan(struct tote_read *a, zip_state &st, const void **buffer, size_t *size,
                       int64_t *offset) {
  const size_t descriptor_length = st.zip64 ? 24 : 16;
  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, descriptor_length, &avail);
  if (h == nullptr) return truncated_data(a, avail, "Truncated ZIP file data");
  const unsigned char *p = static_cast<const unsigned char *>(h);
  const size_t candidates = static_cast<size_t>(avail) - descriptor_length + 1;
  size_t i = 0;
  for (; i < candidates; ++i) {
    const unsigned char *q = p + i;
    if (q[0] != 'P' || q[1] != 'K' || q[2] != 7 || q[3] != 8) continue;
    const uint64_t length = static_cast<uint64_t>(st.entry_compressed_bytes_read) + i;
    uint64_t compressed, uncompressed;
    if (st.zip64) {
      compressed = tote_le64dec(q + 8);
      uncompressed = tote_le64dec(q + 16);
    } else {
      compressed = tote_le32dec(q + 8);
      uncompressed = tote_le32dec(q + 12);
      if (length > 0xffffffffU) continue;
    }
    if (compressed != length || uncompressed != length) continue;
    uint32_t crc = static_cast<uint32_t>(crc32(st.entry_crc32, p, static_cast<uInt>(i)));
    if (crc == tote_le32dec(q + 4)) break;
  }
  __tote_read_consume(a, static_cast<int64_t>(i));
  deliver(st, p, i, static_cast<int64_t>(i), buffer, size, offset);
  if (i < candidates) st.end_of_entry = true;
  return TOTE_OK;
}

int zip_read_data_deflate(struct tote_read *a, zip_state &st, const void **buffer, size_t *size,
                          int64_t *offset) {
  if (st.uncompressed_buffer.empty()) {
    try {
      st.uncompressed_buffer.resize(kInflateBufferSize);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "No memory for ZIP decompression");
      return TOTE_FATAL;
    }
  }
  if (!st.decompress_init) {
    int r = st.decoder.start(tote_inflate_decoder::framing::raw);
    if (r != Z_OK) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Can't initialize ZIP decompression.");
      return TOTE_FATAL;
    }
    st.decompress_init = true;
  }
  /* With the size known the stream may not run past it. */
  if (st.sizes_known && st.entry_bytes_remaining <= 0) {
    st.end_of_entry = true;
    st.end_checked = true;
    tote_set_error(a, TOTE_ERRNO_MISC, "ZIP compressed data is wrong size");
    return TOTE_WARN;
  }

  ssize_t avail = 0;
  const void *h = __tote_read_ahead(a, 1, &avail);
  if (h == nullptr) return truncated_data(a, avail, "Truncated ZIP file body");

  size_t input = avail > static_cast<ssize_t>(UINT32_MAX / 2) ? UINT32_MAX / 2
                                                              : static_cast<size_t>(avail);
  if (st.sizes_known && static_cast<int64_t>(input) > st.entry_bytes_remaining)
    input = static_cast<size_t>(st.entry_bytes_remaining);
  const tote_decode_step step = st.decoder.decode(
      {static_cast<const unsigned char *>(h), input},
      {st.uncompressed_buffer.data(), st.uncompressed_buffer.size()});
  switch (step.status) {
    case tote_decode_status::ok:
      break;
    case tote_decode_status::stream_end:
      st.end_of_entry = true;
      break;
    default:
      if (step.library_code == Z_MEM_ERROR) {
        tote_set_error(a, ENOMEM, "Out of memory for ZIP decompression");
        return TOTE_FATAL;
      }
      tote_set_error(a, TOTE_ERRNO_MISC, "ZIP decompression failed (%d)", step.library_code);
      if (st.sizes_known) {
        /* The next entry does not depend on this one's end. */
        st.end_of_entry = true;
        st.end_checked = true;
        return TOTE_WARN;
      }
      return TOTE_FATAL;
  }
  const int64_t used = static_cast<int64_t>(step.used);
  __tote_read_consume(a, used);
  st.entry_bytes_remaining -= used;
  const size_t produced = step.produced;
  deliver(st, st.uncompressed_buffer.data(), produced, used, buffer, size, offset);
  return TOTE_OK;
}

}  // namespace

int read_block(struct tote_read *a, zip_state &st, const void **buffer, size_t *size,
               int64_t *offset) {
  if (st.local_pending) {
    int r = central_open_local(a, st);
    if (r != TOTE_OK) {
      *buffer = nullptr;
      *size = 0;
      *offset = 0;
      st.end_of_entry = true;
      st.end_checked = true;
      return r;
    }
  }
  switch (st.compression) {
    case 0:
      return st.scan_for_descriptor ? zip_read_data_scan(a, st, buffer, size, offset)
                                    : zip_read_data_none(a, st, buffer, size, offset);
    case 8:
      return zip_read_data_deflate(a, st, buffer, size, offset);
    default:
      *buffer = nullptr;
      *size = 0;
      *offset = 0;
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                     st.compression_name);
      /* Without sizes up front the entry's end cannot be found. */
      if (!st.sizes_known) return (st.flags & kFlagDataDescriptor) ? TOTE_FATAL : TOTE_WARN;
      st.end_of_entry = true;
      st.end_checked = true;
      return TOTE_WARN;
  }
}

namespace {

int zip_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  zip_state &st = state_of(a);
  if (st.end_of_entry) {
    *buffer = nullptr;
    *size = 0;
    *offset = st.entry_uncompressed_bytes_read;
    /* The checks run after the last data block was handed out, so that a
     * mismatch never costs the caller that block. */
    if (!st.end_checked) {
      int r = finish_entry_checks(a, st);
      if (r != TOTE_OK) return r;
    }
    return TOTE_EOF;
  }
  int r = read_block(a, st, buffer, size, offset);
  if (r != TOTE_OK) return r;
  if (st.end_of_entry && *size == 0) return zip_read_data(a, buffer, size, offset);
  return (st.mode & AE_IFMT) == AE_IFREG ? TOTE_OK : TOTE_EOF;
}

int zip_read_data_skip(struct tote_read *a) {
  zip_state &st = state_of(a);
  if (st.end_of_entry && st.end_checked) return TOTE_OK;
  /* The next header is found by its offset in the central directory. */
  if (st.how == walk::central) {
    st.end_of_entry = true;
    st.end_checked = true;
    return TOTE_OK;
  }
  if ((st.flags & kFlagDataDescriptor) == 0) {
    if (st.entry_bytes_remaining > 0 && __tote_read_skip(a, st.entry_bytes_remaining) < 0)
      return TOTE_FATAL;
    st.entry_bytes_remaining = 0;
    st.end_of_entry = true;
    st.end_checked = true;
    return TOTE_OK;
  }
  /* The end of the data is known only by reading it. */
  for (;;) {
    const void *buffer = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = zip_read_data(a, &buffer, &size, &offset);
    if (r < TOTE_WARN) return r;
    /* Data the caller skipped is not held to its checks. */
    if (st.end_of_entry && st.end_checked) return TOTE_OK;
  }
}

}  // namespace

}  // namespace zip_read

extern "C" int tote_read_support_format_zip(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_zip");
    auto *a = static_cast<struct tote_read *>(t);
    using namespace zip_read;
    int r = __tote_read_register_format(a, std::make_unique<zip_state>(), "zip", zip_bid,
                                        zip_options, zip_read_header, zip_read_data,
                                        zip_read_data_skip, nullptr);
    if (r != TOTE_OK) return TOTE_OK;
    return TOTE_OK;
  });
}
