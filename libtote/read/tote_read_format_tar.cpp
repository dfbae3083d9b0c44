/*
 * Tar reader: old (V7) tar, POSIX ustar, GNU tar (long names and links,
 * old-style sparse files, multivolume and volume headers) and the pax
 * interchange format with its Solaris variants.
 *
 * This file owns the 512-byte header layouts (see the private header), the
 * numeric field encodings, the checksum, the bid, the dispatch over type
 * flags and the delivery of member data through the sparse map.  The bodies
 * of extended headers are interpreted in tote_read_format_tar_pax.cpp.
 */
#include "read/tote_read_format_tar_private.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/tote_entry_private.h"
#include "read/tote_read_private.h"

namespace tar_reader {

// ---- Numeric fields --------------------------------------------------------

int64_t tar_atol256(const char *field, size_t width) {
  if (width == 0) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(field);
  // The first byte's low seven bits are a signed 7-bit number.
  int64_t value = (p[0] & 0x40) ? static_cast<int64_t>(p[0] & 0x7f) - 0x80
                                : static_cast<int64_t>(p[0] & 0x3f);
  constexpr int64_t upper = (INT64_C(1) << 55) - 1;
  constexpr int64_t lower = -(INT64_C(1) << 55);
  for (size_t i = 1; i < width; ++i) {
    if (value > upper) return INT64_MAX;
    if (value < lower) return INT64_MIN;
    value = value * 256 + p[i];
  }
  return value;
}

int64_t tar_atol8(const char *field, size_t width) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < width && field[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    int digit = field[i] - '0';
    if (value > (INT64_MAX - digit) / 8) {
      value = INT64_MAX;
      // Keep scanning nothing: the value saturates.
      break;
    }
    value = value * 8 + digit;
  }
  return negative ? -value : value;
}

int64_t tar_atol(const char *field, size_t width) {
  if (width > 0 && (static_cast<unsigned char>(field[0]) & 0x80))
    return tar_atol256(field, width);
  return tar_atol8(field, width);
}

int64_t tar_decimal_prefix(std::string_view text, size_t &position, bool &negative) {
  size_t i = position;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) {
      value = INT64_MAX;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 + digit;
  }
  position = i;
  return value;
}

int64_t tar_atol10(std::string_view text) {
  size_t position = 0;
  bool negative = false;
  int64_t value = tar_decimal_prefix(text, position, negative);
  return negative ? -value : value;
}

// ---- Checksum and bid ------------------------------------------------------

bool tar_block_is_zero(const unsigned char *block) {
  for (size_t i = 0; i < kBlockSize; ++i)
    if (block[i] != 0) return false;
  return true;
}

bool tar_checksum_valid(const unsigned char *block) {
  // Two flat passes the compiler turns into vector code: the unsigned sum
  // of all 512 bytes and the count of bytes with the high bit set, both
  // kept in 16 lanes (a lane sums 32 bytes, at most 8160, so 16 bits hold
  // it).  A byte >= 0x80 weighs 256 less when read as signed, so the signed
  // sum is the unsigned one minus 256 per such byte.  The chksum field is
  // then taken out and counted as eight spaces in both sums.
  constexpr size_t kLanes = 16;
  uint16_t lane_sum[kLanes] = {};
  uint16_t lane_high[kLanes] = {};
  for (size_t row = 0; row < kBlockSize; row += kLanes)
    for (size_t lane = 0; lane < kLanes; ++lane) lane_sum[lane] += block[row + lane];
  for (size_t row = 0; row < kBlockSize; row += kLanes)
    for (size_t lane = 0; lane < kLanes; ++lane) lane_high[lane] += block[row + lane] >> 7;
  int64_t unsigned_sum = 8 * ' ';
  int64_t high_bytes = 0;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    unsigned_sum += lane_sum[lane];
    high_bytes += lane_high[lane];
  }
  for (size_t i = kChecksum; i < kChecksum + kChecksumSize; ++i) {
    unsigned_sum -= block[i];
    high_bytes -= block[i] >> 7;
  }
  const int64_t signed_sum = unsigned_sum - 256 * high_bytes;
  int64_t stored = tar_atol8(reinterpret_cast<const char *>(block) + kChecksum, kChecksumSize);
  return stored == unsigned_sum || stored == signed_sum;
}

int tar_bid_block(const unsigned char *block) {
  if (tar_block_is_zero(block)) return 10;
  if (!tar_checksum_valid(block)) return 0;
  int bid = 48;
  if (std::memcmp(block + kMagic, "ustar\0", 6) == 0 &&
      std::memcmp(block + kVersion, "00", 2) == 0)
    bid += 56;
  if (std::memcmp(block + kMagic, "ustar ", 6) == 0 &&
      std::memcmp(block + kVersion, " \0", 2) == 0)
    bid += 56;
  unsigned char type = block[kTypeflag];
  bool type_ok = type == 0 || (type >= '0' && type <= '9') ||
                 (type >= 'A' && type <= 'Z') || (type >= 'a' && type <= 'z');
  if (!type_ok) return 0;
  bid += 2;
  unsigned char mode0 = block[kMode];
  if (!((mode0 >= '0' && mode0 <= '7') || mode0 == 0 || mode0 == ' ' || mode0 == 0xff))
    return 0;
  return bid;
}

}  // namespace tar_reader

// ---- The format reader -------------------------------------------------------

namespace tar_reader {
namespace {

enum class Dialect { old_tar, ustar, gnu };

tar_state &state_of(struct tote_read *a) {
  return *__tote_read_state<tar_state>(a->format->state);
}

// Process-wide counters for synthesized device and inode numbers, so that
// hard-link pairing by identity works across archives read in one run.
unsigned int synthetic_device = 0;
unsigned int synthetic_inode = 0;

void assign_synthetic_identity(struct tote_entry *entry) {
  tote_entry_set_dev(entry, static_cast<dev_t>(synthetic_device + 1));
  tote_entry_set_ino(entry, static_cast<int64_t>(++synthetic_inode));
  if (synthetic_inode >= 65535) {
    synthetic_inode = 0;
    // Wrap before the device number would leave the int range.
    synthetic_device = (synthetic_device >= 0x7ffffffe) ? 0 : synthetic_device + 1;
  }
}

int64_t saturating_add(int64_t x, int64_t y) {
  return (x > INT64_MAX - y) ? INT64_MAX : x + y;
}

int64_t padding_for(int64_t size) {
  return (kBlockSize - static_cast<uint64_t>(size) % kBlockSize) % kBlockSize;
}

// Text field of at most `width` bytes, ending at the first NUL.
std::string field_text(const unsigned char *block, size_t offset, size_t width) {
  const char *p = reinterpret_cast<const char *>(block) + offset;
  return std::string(p, strnlen(p, width));
}

int64_t field_number(const unsigned char *block, size_t offset, size_t width) {
  return tar_atol(reinterpret_cast<const char *>(block) + offset, width);
}

int damaged(struct tote_read *a) {
  tote_set_error(a, EINVAL, "Damaged tar archive");
  return TOTE_FATAL;
}

int read_one_header(struct tote_read *a, tar_state &t, struct tote_entry *entry);

// Reads the body of a special header whole, padded to a block boundary.
int read_body(struct tote_read *a, const unsigned char *header, std::string &body) {
  int64_t size = field_number(header, kSize, kSizeSize);
  if (size < 0 || size > kSpecialHeaderLimit) {
    tote_set_error(a, EINVAL, "Special header too large");
    return TOTE_FATAL;
  }
  int64_t padded = size + padding_for(size);
  ssize_t avail = 0;
  const void *p = padded > 0 ? __tote_read_ahead(a, static_cast<size_t>(padded), &avail) : nullptr;
  if (padded > 0 && p == nullptr) {
    if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return TOTE_FATAL;
  }
  body.assign(static_cast<const char *>(p ? p : ""), static_cast<size_t>(size));
  if (padded > 0 && __tote_read_consume(a, padded) < 0) return TOTE_FATAL;
  return TOTE_OK;
}

// Reads the next header for a special header that has read its body.
int read_nested(struct tote_read *a, tar_state &t, struct tote_entry *entry) {
  return read_one_header(a, t, entry);
}

// ---- Real headers ---------------------------------------------------------

// Fields shared by every dialect.  `dialect` decides how hard links with a
// size are taken.
int header_common(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                  const unsigned char *h, Dialect dialect) {
  t.link_path = field_text(h, kLinkname, kLinknameSize);
  tote_entry_set_mode(entry, static_cast<mode_t>(field_number(h, kMode, kModeSize)));
  tote_entry_set_uid(entry, field_number(h, kUid, kUidSize));
  tote_entry_set_gid(entry, field_number(h, kGid, kGidSize));
  int64_t size = field_number(h, kSize, kSizeSize);
  if (size < 0) return damaged(a);
  t.entry_bytes_remaining = size;
  t.realsize = size;
  tote_entry_set_size(entry, size);
  tote_entry_set_mtime(entry, field_number(h, kMtime, kMtimeSize), 0);

  auto no_data = [&] {
    t.entry_bytes_remaining = 0;
    t.realsize = 0;
    tote_entry_set_size(entry, 0);
  };
  switch (h[kTypeflag]) {
    case '1': {
      tote_entry_copy_hardlink(entry, t.link_path.c_str());
      if (size > 0) tote_entry_set_filetype(entry, AE_IFREG);
      if (size == 0) break;
      // A hard link's size is honoured only where the dialect allows data
      // behind it: always in pax, in ustar only when no header follows.
      if (a->format_code == TOTE_FORMAT_TAR_PAX_INTERCHANGE) break;
      if (dialect == Dialect::old_tar || dialect == Dialect::gnu) {
        no_data();
        break;
      }
      ssize_t avail = 0;
      const void *next = __tote_read_ahead(a, kBlockSize, &avail);
      if (next != nullptr && tar_bid_block(static_cast<const unsigned char *>(next)) > 50)
        no_data();
      break;
    }
    case '2':
      tote_entry_set_filetype(entry, AE_IFLNK);
      tote_entry_copy_symlink(entry, t.link_path.c_str());
      no_data();
      break;
    case '3':
      tote_entry_set_filetype(entry, AE_IFCHR);
      no_data();
      break;
    case '4':
      tote_entry_set_filetype(entry, AE_IFBLK);
      no_data();
      break;
    case '5':
      tote_entry_set_filetype(entry, AE_IFDIR);
      no_data();
      break;
    case '6':
      tote_entry_set_filetype(entry, AE_IFIFO);
      no_data();
      break;
    case 'D':
      tote_entry_set_filetype(entry, AE_IFDIR);
      break;
    case 'M':
      // Continuation of a file from the previous volume: the mode field
      // says what it is.
      break;
    default:  // NUL, '0', '7', 'N', 'S' and unknown flags
      tote_entry_set_filetype(entry, AE_IFREG);
      break;
  }
  return TOTE_OK;
}

void set_devices(struct tote_entry *entry, const unsigned char *h) {
  tote_entry_set_rdevmajor(entry, static_cast<dev_t>(field_number(h, kDevmajor, kDevmajorSize)));
  tote_entry_set_rdevminor(entry, static_cast<dev_t>(field_number(h, kDevminor, kDevminorSize)));
}

int header_old(struct tote_read *a, tar_state &t, struct tote_entry *entry,
               const unsigned char *h) {
  t.entry_pathname = field_text(h, kName, kNameSize);
  tote_entry_copy_pathname(entry, t.entry_pathname.c_str());
  return header_common(a, t, entry, h, Dialect::old_tar);
}

int header_ustar(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                 const unsigned char *h) {
  std::string prefix = field_text(h, kPrefix, kPrefixSize);
  t.entry_pathname = prefix;
  if (!prefix.empty() && prefix.back() != '/') t.entry_pathname.push_back('/');
  t.entry_pathname += field_text(h, kName, kNameSize);
  tote_entry_copy_pathname(entry, t.entry_pathname.c_str());
  int r = header_common(a, t, entry, h, Dialect::ustar);
  if (r < TOTE_WARN) return r;
  tote_entry_copy_uname(entry, field_text(h, kUname, kUnameSize).c_str());
  tote_entry_copy_gname(entry, field_text(h, kGname, kGnameSize).c_str());
  if (h[kTypeflag] == '3' || h[kTypeflag] == '4') set_devices(entry, h);
  return r;
}

int header_gnu(struct tote_read *a, tar_state &t, struct tote_entry *entry,
               const unsigned char *h) {
  int r = header_common(a, t, entry, h, Dialect::gnu);
  if (r < TOTE_WARN) return r;
  t.entry_pathname = field_text(h, kName, kNameSize);
  tote_entry_copy_pathname(entry, t.entry_pathname.c_str());
  tote_entry_copy_uname(entry, field_text(h, kUname, kUnameSize).c_str());
  tote_entry_copy_gname(entry, field_text(h, kGname, kGnameSize).c_str());
  if (h[kTypeflag] == '3' || h[kTypeflag] == '4')
    set_devices(entry, h);
  else
    tote_entry_set_rdev(entry, 0);
  // The GNU dialect stores access and change times only in incremental
  // dumps; an empty field means "not recorded", not the epoch.
  int64_t atime = field_number(h, kGnuAtime, kGnuAtimeSize);
  int64_t ctime = field_number(h, kGnuCtime, kGnuCtimeSize);
  if (atime != 0) tote_entry_set_atime(entry, atime, 0);
  if (ctime != 0) tote_entry_set_ctime(entry, ctime, 0);
  if (h[kGnuRealsize] != 0) {
    int64_t realsize = field_number(h, kGnuRealsize, kGnuRealsizeSize);
    if (realsize < 0) return damaged(a);
    t.realsize = realsize;
    tote_entry_set_size(entry, realsize);
  }
  if (h[kGnuSparse] != 0) {
    int sparse = gnu_sparse_old_read(a, t, h);
    if (sparse < TOTE_WARN) return sparse;
    r = __tote_worse(r, sparse);
  }
  return r;
}

// ---- Special headers ------------------------------------------------------

// Each special header reads its body, then the header it applies to, then
// applies itself.  Bodies are held locally while nested headers are read,
// so a header of the same kind further in cannot overwrite them.
int header_longname(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                    const unsigned char *h) {
  std::string body = std::move(t.longname);
  int r = read_body(a, h, body);
  if (r != TOTE_OK) return r;
  r = read_nested(a, t, entry);
  if (r == TOTE_OK || r == TOTE_WARN) tote_entry_copy_pathname(entry, body.c_str());
  t.longname = std::move(body);
  return r;
}

int header_longlink(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                    const unsigned char *h) {
  std::string body = std::move(t.longlink);
  int r = read_body(a, h, body);
  if (r != TOTE_OK) return r;
  r = read_nested(a, t, entry);
  if (r == TOTE_OK || r == TOTE_WARN) tote_entry_copy_link(entry, body.c_str());
  t.longlink = std::move(body);
  return r;
}

int header_ignored(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                   const unsigned char *h, std::string &body) {
  int r = read_body(a, h, body);
  if (r != TOTE_OK) return r;
  return read_nested(a, t, entry);
}

int header_pax(struct tote_read *a, tar_state &t, struct tote_entry *entry,
               const unsigned char *h, const char *format_name) {
  std::string body = std::move(t.pax_header);
  int r = read_body(a, h, body);
  if (r != TOTE_OK) return r;
  a->format_code = TOTE_FORMAT_TAR_PAX_INTERCHANGE;
  a->format_name = format_name;
  r = read_nested(a, t, entry);
  if (r == TOTE_OK || r == TOTE_WARN) {
    r = __tote_worse(r, pax_header(a, t, entry, body));
    t.entry_padding = padding_for(t.entry_bytes_remaining);
  }
  t.pax_header = std::move(body);
  return r;
}

int header_solaris_acl(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                       const unsigned char *h) {
  std::string body = std::move(t.acl_text);
  int r = read_body(a, h, body);
  if (r != TOTE_OK) return r;
  a->format_code = TOTE_FORMAT_TAR_PAX_INTERCHANGE;
  a->format_name = "Solaris tar";
  r = read_nested(a, t, entry);
  if (r == TOTE_OK || r == TOTE_WARN) r = __tote_worse(r, solaris_acl_apply(a, t, entry, body));
  t.acl_text = std::move(body);
  return r;
}

int read_one_header(struct tote_read *a, tar_state &t, struct tote_entry *entry) {
  ssize_t avail = 0;
  const void *p = __tote_read_ahead(a, kBlockSize, &avail);
  if (p == nullptr) {
    if (avail < 0) return static_cast<int>(avail);
    if (avail == 0) return TOTE_EOF;
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return TOTE_FATAL;
  }
  unsigned char h[kBlockSize];
  std::memcpy(h, p, kBlockSize);
  if (__tote_read_consume(a, kBlockSize) < 0) return TOTE_FATAL;

  if (tar_block_is_zero(h)) {
    // One zero block ends the archive; a second one is normal but optional.
    if (__tote_read_ahead(a, kBlockSize, &avail) != nullptr) __tote_read_consume(a, kBlockSize);
    tote_clear_error(a);
    a->error_number = 0;
    if (a->format_name == nullptr) {
      a->format_code = TOTE_FORMAT_TAR;
      a->format_name = "tar";
    }
    return TOTE_EOF;
  }
  if (!tar_checksum_valid(h)) {
    tote_set_error(a, EINVAL, "Damaged tar archive");
    return TOTE_RETRY;
  }
  if (t.nesting >= kMaxSpecialHeaders) {
    tote_set_error(a, EINVAL, "Too many special headers");
    return TOTE_FATAL;
  }
  ++t.nesting;

  int r;
  switch (h[kTypeflag]) {
    case 'A': r = header_solaris_acl(a, t, entry, h); break;
    case 'K': r = header_longlink(a, t, entry, h); break;
    case 'L': r = header_longname(a, t, entry, h); break;
    case 'V': {
      std::string label;
      r = header_ignored(a, t, entry, h, label);
      break;
    }
    case 'g': r = header_ignored(a, t, entry, h, t.pax_global); break;
    case 'x': r = header_pax(a, t, entry, h, "POSIX pax interchange format"); break;
    case 'X': r = header_pax(a, t, entry, h, "POSIX pax interchange format (Sun variant)"); break;
    default:
      if (std::memcmp(h + kMagic, "ustar  \0", 8) == 0) {
        a->format_code = TOTE_FORMAT_TAR_GNUTAR;
        a->format_name = "GNU tar format";
        r = header_gnu(a, t, entry, h);
      } else if (std::memcmp(h + kMagic, "ustar", 5) != 0) {
        a->format_code = TOTE_FORMAT_TAR;
        a->format_name = "tar (non-POSIX)";
        r = header_old(a, t, entry, h);
      } else {
        if (a->format_code != TOTE_FORMAT_TAR_PAX_INTERCHANGE) {
          a->format_code = TOTE_FORMAT_TAR_USTAR;
          a->format_name = "POSIX ustar format";
        }
        r = header_ustar(a, t, entry, h);
      }
      if (r >= TOTE_WARN) t.entry_padding = padding_for(t.entry_bytes_remaining);
      break;
  }
  --t.nesting;
  if (r == TOTE_OK || r == TOTE_WARN) return r;
  if (r == TOTE_EOF) {
    // A special header with nothing after it.
    tote_set_error(a, EINVAL, "Damaged tar archive");
    return TOTE_FATAL;
  }
  return TOTE_FATAL;
}

// ---- Format operations ----------------------------------------------------

int tar_bid(struct tote_read *a) {
  ssize_t avail = 0;
  const void *p = __tote_read_ahead(a, kBlockSize, &avail);
  if (p == nullptr) return avail < 0 ? TOTE_FATAL : -1;
  return tar_bid_block(static_cast<const unsigned char *>(p));
}

int tar_read_header(struct tote_read *a, struct tote_entry *entry) {
  tar_state &t = state_of(a);
  assign_synthetic_identity(entry);
  t.entry_offset = 0;
  gnu_clear_sparse_list(t);
  t.realsize = -1;
  t.realsize_from_keyword = false;
  t.sparse_offset = t.sparse_numbytes = -1;
  t.sparse_gnu_major = t.sparse_gnu_minor = 0;
  t.sparse_gnu_pending = false;
  t.header_charset_binary = false;
  t.entry_bytes_remaining = 0;
  t.entry_padding = 0;
  t.nesting = 0;
  t.plain_data = false;

  int r = read_one_header(a, t, entry);
  if (r != TOTE_OK && r != TOTE_WARN) return r;

  t.plain_data = t.sparse.empty() && !t.sparse_gnu_pending;
  if (t.sparse.empty() && !gnu_add_sparse_entry(t, 0, t.entry_bytes_remaining))
    return damaged(a);
  // A name ending in '/' marks a directory in dialects without a type.
  const char *path = tote_entry_pathname(entry);
  if (path != nullptr && *path != '\0' && path[std::strlen(path) - 1] == '/' &&
      tote_entry_filetype(entry) == AE_IFREG)
    tote_entry_set_filetype(entry, AE_IFDIR);
  return r;
}

int tar_read_data(struct tote_read *a, const void **buffer, size_t *size,
                          int64_t *offset) {
  tar_state &t = state_of(a);
  *buffer = nullptr;
  *size = 0;
  *offset = 0;
  if (t.sparse_gnu_pending) {
    if (t.sparse_gnu_major != 1 || t.sparse_gnu_minor != 0) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Unrecognized GNU sparse file format");
      return TOTE_WARN;
    }
    t.sparse_gnu_pending = false;
    int64_t used = gnu_sparse_10_read(a, t);
    if (used < 0) return static_cast<int>(used);
    t.entry_bytes_remaining -= used;
  }
  // Nodes of no length carry no data, wherever they sit in the map.
  while (t.sparse_cursor < t.sparse.size() && t.sparse[t.sparse_cursor].remaining <= 0)
    ++t.sparse_cursor;
  if (t.sparse_cursor < t.sparse.size() && t.entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated tar archive");
      return TOTE_FATAL;
    }
    sparse_node &node = t.sparse[t.sparse_cursor];
    int64_t bytes = std::min<int64_t>({static_cast<int64_t>(avail), t.entry_bytes_remaining,
                                       node.remaining});
    *buffer = p;
    *size = static_cast<size_t>(bytes);
    *offset = node.offset;
    node.offset += bytes;
    node.remaining -= bytes;
    t.entry_bytes_remaining -= bytes;
    if (__tote_read_consume(a, bytes) < 0) return TOTE_FATAL;
    return TOTE_OK;
  }
  // Member bytes the map does not cover are skipped with the padding, so
  // that the next header is found where it is.
  int64_t rest = saturating_add(t.entry_bytes_remaining, t.entry_padding);
  if (rest > 0 && __tote_read_skip(a, rest) != rest) return TOTE_FATAL;
  t.entry_bytes_remaining = 0;
  t.entry_padding = 0;
  *offset = t.realsize;
  return TOTE_EOF;
}

// The data of a member without a sparse map, copied by the system from
// the archive descriptor: one node covering the member from offset 0.
int64_t tar_read_data_to_fd(struct tote_read *a, int fd, int64_t max_bytes, int64_t end,
                            int64_t *offset) {
  tar_state &t = state_of(a);
  if (!t.plain_data || t.sparse_gnu_pending || t.sparse.size() != 1 || t.sparse_cursor != 0 ||
      t.entry_bytes_remaining <= 0)
    return 0;
  sparse_node &node = t.sparse[0];
  if (node.remaining != t.entry_bytes_remaining || node.offset >= end) return 0;
  const int64_t want = std::min({max_bytes, node.remaining, end - node.offset});
  int64_t out = node.offset;
  const int64_t copied = __tote_read_copy_to_fd(a, fd, &out, want);
  if (copied == TOTE_RETRY) return 0;
  if (copied == 0) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Truncated tar archive");
    return TOTE_FATAL;
  }
  *offset = node.offset;
  node.offset += copied;
  node.remaining -= copied;
  t.entry_bytes_remaining -= copied;
  return copied;
}

int tar_read_data_skip(struct tote_read *a) {
  tar_state &t = state_of(a);
  int64_t rest = saturating_add(t.entry_bytes_remaining, t.entry_padding);
  if (rest > 0 && __tote_read_skip(a, rest) != rest) return TOTE_FATAL;
  t.entry_bytes_remaining = 0;
  t.entry_padding = 0;
  t.sparse_gnu_pending = false;
  gnu_clear_sparse_list(t);
  return TOTE_OK;
}

}  // namespace

bool gnu_add_sparse_entry(tar_state &state, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || offset > INT64_MAX - length) return false;
  state.sparse.push_back({offset, length});
  return true;
}

void gnu_clear_sparse_list(tar_state &state) {
  state.sparse.clear();
  state.sparse_cursor = 0;
}

}  // namespace tar_reader

extern "C" int tote_read_support_format_tar(struct tote *_a) noexcept {
  return __tote_guard(_a, [&] {
    __tote_check_magic(_a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_tar");
    auto *a = static_cast<struct tote_read *>(_a);
    int r = __tote_read_register_format(a, std::make_unique<tar_reader::tar_state>(), "tar",
                                        tar_reader::tar_bid, nullptr, tar_reader::tar_read_header,
                                        tar_reader::tar_read_data, tar_reader::tar_read_data_skip,
                                        nullptr);
    if (r != TOTE_OK) return TOTE_OK;  // already registered: the first state stays
    __tote_read_set_format_data_to_fd(a, tar_reader::tar_bid, tar_reader::tar_read_data_to_fd);
    return TOTE_OK;
  });
}

extern "C" int tote_read_support_format_gnutar(struct tote *a) noexcept {
  return __tote_guard(a, [&] { return tote_read_support_format_tar(a); });
}
