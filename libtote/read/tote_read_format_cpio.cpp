/*
 * Cpio reader: the portable ASCII format (odc), the SVR4 ASCII formats
 * without and with checksum (newc, crc) and the old binary format in both
 * byte orders.
 *
 * odc header, 76 bytes of octal digits:
 *     0 6 magic "070707"   24 6 uid     48 11 mtime
 *     6 6 dev              30 6 gid     59  6 namesize (NUL included)
 *    12 6 ino              36 6 nlink   65 11 filesize
 *    18 6 mode             42 6 rdev
 *   name and data follow without padding.
 *
 * SVR4 header, 110 bytes: magic "070701" (newc) or "070702" (crc), then
 * thirteen 8-digit hexadecimal fields: ino, mode, uid, gid, nlink, mtime,
 * filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check.
 * Header plus name is padded to a multiple of 4, and so is the data.
 *
 * Binary header, 26 bytes of 16-bit words in the byte order of the magic
 * 070707 (0x71C7): magic, dev, ino, mode, uid, gid, nlink, rdev,
 * mtime (2 words), namesize, filesize (2 words, most significant first).
 * Name and data are each padded to an even length.
 *
 * The archive ends with an entry named "TRAILER!!!".  Later links of a
 * multiply-linked file name the first one as their hard-link target.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>

#include "core/tote_endian.h"
#include "read/tote_read_private.h"

namespace {

constexpr size_t kOdcHeaderSize = 76;
constexpr size_t kSvr4HeaderSize = 110;
constexpr size_t kBinaryHeaderSize = 26;
/* Names and symbolic-link bodies longer than this are refused: no real
 * file system has them, and the whole text has to be held in memory. */
constexpr int64_t kTextLimit = 1 << 20;

enum class Dialect { none, odc, svr4, binary_le, binary_be };

struct cpio_link {
  int links_expected = 0;
  int64_t dev = 0;
  int64_t ino = 0;
  std::string name;
};

struct cpio_state final : tote_read_private_data {
  Dialect dialect = Dialect::none;
  std::list<cpio_link> links;
  std::string entry_name;
  std::string entry_linkname;
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
};

cpio_state &state_of(struct tote_read *a) {
  return *__tote_read_state<cpio_state>(a->format->state);
}

// ---- Numeric fields --------------------------------------------------------

int64_t cpio_atol8(const char *p, size_t width) {
  int64_t value = 0;
  for (size_t i = 0; i < width && p[i] >= '0' && p[i] <= '7'; ++i) value = value * 8 + (p[i] - '0');
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int64_t cpio_atol16(const char *p, size_t width) {
  int64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) break;
    value = value * 16 + d;
  }
  return value;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return hex_digit(c) >= 0; }

// ---- Header recognition and resynchronisation -------------------------------

bool odc_header_valid(const char *p) {
  if (std::memcmp(p, "070707", 6) != 0) return false;
  for (size_t i = 6; i < kOdcHeaderSize; ++i)
    if (!is_octal(p[i])) return false;
  return true;
}

bool svr4_header_valid(const char *p) {
  if (std::memcmp(p, "07070", 5) != 0 || (p[5] != '1' && p[5] != '2')) return false;
  for (size_t i = 6; i < kSvr4HeaderSize; ++i)
    if (!is_hex(p[i])) return false;
  return true;
}

/* How far the scan may move when the character at p + 5 is c and no header
 * starts at p: the smallest step k for which c could be character 5 - k of
 * a magic, else past c altogether. */
size_t resync_step(Dialect dialect, char c) {
  const char *magic = dialect == Dialect::odc ? "070707" : "07070";
  for (size_t k = 1; k <= 5; ++k)
    if (magic[5 - k] == c) return k;
  return 6;
}

int find_header(struct tote_read *a, Dialect dialect) {
  const size_t header_size = dialect == Dialect::odc ? kOdcHeaderSize : kSvr4HeaderSize;
  auto valid = dialect == Dialect::odc ? odc_header_valid : svr4_header_valid;
  int64_t skipped = 0;
  for (;;) {
    ssize_t avail = 0;
    const char *h = static_cast<const char *>(__tote_read_ahead(a, header_size, &avail));
    if (h == nullptr) {
      /* Input that ends where a header should start (no trailer) is as
       * truncated as one that ends inside it; a failed stage (avail < 0)
       * has set its own error. */
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
      return TOTE_FATAL;
    }
    if (valid(h)) break;
    const char *p = h;
    const char *end = h + avail;
    bool found = false;
    while (p + header_size <= end) {
      char c = p[5];
      bool last_of_magic = dialect == Dialect::odc ? c == '7' : (c == '1' || c == '2');
      if (last_of_magic && valid(p)) {
        found = true;
        break;
      }
      p += resync_step(dialect, c);
    }
    int64_t scanned = p - h;
    if (scanned > 0) {
      if (__tote_read_consume(a, scanned) < 0) return TOTE_FATAL;
      skipped += scanned;
    }
    if (found) break;
  }
  if (skipped > 0) {
    tote_set_error(a, 0, "Skipped %d bytes before finding valid header",
                   skipped > INT32_MAX ? INT32_MAX : static_cast<int>(skipped));
    return TOTE_WARN;
  }
  return TOTE_OK;
}

// ---- Dialect readers ---------------------------------------------------------

struct header_sizes {
  int64_t namesize = 0;
  int64_t name_pad = 0;
};

int read_header_odc(struct tote_read *a, cpio_state &cpio, struct tote_entry *entry,
                    header_sizes &sizes) {
  a->format_code = TOTE_FORMAT_CPIO_POSIX;
  a->format_name = "POSIX octet-oriented cpio";
  int r = find_header(a, Dialect::odc);
  if (r < TOTE_WARN) return r;
  const char *h = static_cast<const char *>(__tote_read_ahead(a, kOdcHeaderSize, nullptr));
  if (h == nullptr) return TOTE_FATAL;
  tote_entry_set_dev(entry, static_cast<dev_t>(cpio_atol8(h + 6, 6)));
  tote_entry_set_ino(entry, cpio_atol8(h + 12, 6));
  tote_entry_set_mode(entry, static_cast<mode_t>(cpio_atol8(h + 18, 6)));
  tote_entry_set_uid(entry, cpio_atol8(h + 24, 6));
  tote_entry_set_gid(entry, cpio_atol8(h + 30, 6));
  tote_entry_set_nlink(entry, static_cast<unsigned int>(cpio_atol8(h + 36, 6)));
  tote_entry_set_rdev(entry, static_cast<dev_t>(cpio_atol8(h + 42, 6)));
  tote_entry_set_mtime(entry, cpio_atol8(h + 48, 11), 0);
  sizes.namesize = cpio_atol8(h + 59, 6);
  sizes.name_pad = 0;
  int64_t size = cpio_atol8(h + 65, 11);
  tote_entry_set_size(entry, size);
  cpio.entry_bytes_remaining = size;
  cpio.entry_padding = 0;
  if (__tote_read_consume(a, kOdcHeaderSize) < 0) return TOTE_FATAL;
  return r;
}

int read_header_svr4(struct tote_read *a, cpio_state &cpio, struct tote_entry *entry,
                     header_sizes &sizes) {
  int r = find_header(a, Dialect::svr4);
  if (r < TOTE_WARN) return r;
  const char *h = static_cast<const char *>(__tote_read_ahead(a, kSvr4HeaderSize, nullptr));
  if (h == nullptr) return TOTE_FATAL;
  if (h[5] == '1') {
    a->format_code = TOTE_FORMAT_CPIO_SVR4_NOCRC;
    a->format_name = "ASCII cpio (SVR4 with no CRC)";
  } else {
    a->format_code = TOTE_FORMAT_CPIO_SVR4_CRC;
    a->format_name = "ASCII cpio (SVR4 with CRC)";
  }
  tote_entry_set_devmajor(entry, static_cast<dev_t>(cpio_atol16(h + 62, 8)));
  tote_entry_set_devminor(entry, static_cast<dev_t>(cpio_atol16(h + 70, 8)));
  tote_entry_set_ino(entry, cpio_atol16(h + 6, 8));
  tote_entry_set_mode(entry, static_cast<mode_t>(cpio_atol16(h + 14, 8)));
  tote_entry_set_uid(entry, cpio_atol16(h + 22, 8));
  tote_entry_set_gid(entry, cpio_atol16(h + 30, 8));
  tote_entry_set_nlink(entry, static_cast<unsigned int>(cpio_atol16(h + 38, 8)));
  tote_entry_set_rdevmajor(entry, static_cast<dev_t>(cpio_atol16(h + 78, 8)));
  tote_entry_set_rdevminor(entry, static_cast<dev_t>(cpio_atol16(h + 86, 8)));
  tote_entry_set_mtime(entry, cpio_atol16(h + 46, 8), 0);
  sizes.namesize = cpio_atol16(h + 94, 8);
  sizes.name_pad = (2 - sizes.namesize) & 3;
  int64_t size = cpio_atol16(h + 54, 8);
  tote_entry_set_size(entry, size);
  cpio.entry_bytes_remaining = size;
  cpio.entry_padding = (-size) & 3;
  if (__tote_read_consume(a, kSvr4HeaderSize) < 0) return TOTE_FATAL;
  return r;
}

int read_header_binary(struct tote_read *a, cpio_state &cpio, struct tote_entry *entry,
                       header_sizes &sizes) {
  const bool little = cpio.dialect == Dialect::binary_le;
  if (little) {
    a->format_code = TOTE_FORMAT_CPIO_BIN_LE;
    a->format_name = "cpio (little-endian binary)";
  } else {
    a->format_code = TOTE_FORMAT_CPIO_BIN_BE;
    a->format_name = "cpio (big-endian binary)";
  }
  ssize_t avail = 0;
  const unsigned char *h =
      static_cast<const unsigned char *>(__tote_read_ahead(a, kBinaryHeaderSize, &avail));
  if (h == nullptr) {
    if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return TOTE_FATAL;
  }
  auto word = [&](size_t offset) -> uint32_t {
    return little ? tote_le16dec(h + offset) : tote_be16dec(h + offset);
  };
  auto dword = [&](size_t offset) -> uint32_t { return (word(offset) << 16) | word(offset + 2); };
  if (word(0) != 070707) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid binary cpio header");
    return TOTE_FATAL;
  }
  tote_entry_set_dev(entry, word(2));
  tote_entry_set_ino(entry, word(4));
  tote_entry_set_mode(entry, word(6));
  tote_entry_set_uid(entry, word(8));
  tote_entry_set_gid(entry, word(10));
  tote_entry_set_nlink(entry, word(12));
  tote_entry_set_rdev(entry, word(14));
  /* Unsigned like every other field: writers store times past 2038 in
   * the full 32 bits. */
  tote_entry_set_mtime(entry, static_cast<int64_t>(dword(16)), 0);
  sizes.namesize = word(20);
  sizes.name_pad = sizes.namesize & 1;
  /* Sizes are unsigned: a file of 2 GiB or more must not turn negative. */
  int64_t size = dword(22);
  tote_entry_set_size(entry, size);
  cpio.entry_bytes_remaining = size;
  cpio.entry_padding = size & 1;
  if (__tote_read_consume(a, kBinaryHeaderSize) < 0) return TOTE_FATAL;
  return TOTE_OK;
}

// ---- Hard links --------------------------------------------------------------

void record_hardlink(cpio_state &cpio, struct tote_entry *entry) {
  if (tote_entry_nlink(entry) < 2 || tote_entry_filetype(entry) == AE_IFDIR) return;
  const int64_t dev = static_cast<int64_t>(tote_entry_dev(entry));
  const int64_t ino = tote_entry_ino64(entry);
  for (auto it = cpio.links.begin(); it != cpio.links.end(); ++it) {
    if (it->dev != dev || it->ino != ino) continue;
    tote_entry_copy_hardlink(entry, it->name.c_str());
    if (--it->links_expected <= 0) cpio.links.erase(it);
    return;
  }
  cpio_link link;
  link.links_expected = static_cast<int>(tote_entry_nlink(entry) > INT32_MAX
                                             ? INT32_MAX
                                             : tote_entry_nlink(entry)) - 1;
  link.dev = dev;
  link.ino = ino;
  const char *name = tote_entry_pathname(entry);
  link.name = name != nullptr ? name : "";
  cpio.links.push_front(std::move(link));
}

// ---- Format operations ---------------------------------------------------------

int cpio_bid(struct tote_read *a) {
  cpio_state &cpio = state_of(a);
  ssize_t avail = 0;
  const unsigned char *p = static_cast<const unsigned char *>(__tote_read_ahead(a, 6, &avail));
  if (p == nullptr) return -1;
  if (std::memcmp(p, "070707", 6) == 0) {
    cpio.dialect = Dialect::odc;
    return 48;
  }
  if (std::memcmp(p, "070701", 6) == 0 || std::memcmp(p, "070702", 6) == 0) {
    cpio.dialect = Dialect::svr4;
    return 48;
  }
  if (tote_be16dec(p) == 070707) {
    cpio.dialect = Dialect::binary_be;
    return 16;
  }
  if (tote_le16dec(p) == 070707) {
    cpio.dialect = Dialect::binary_le;
    return 16;
  }
  return -20;
}

/* Reads `count` bytes of text plus `padding` and consumes them. */
int read_text(struct tote_read *a, int64_t count, int64_t padding, std::string &out) {
  const int64_t total = count + padding;
  ssize_t avail = 0;
  const char *p = total > 0 ? static_cast<const char *>(
                                  __tote_read_ahead(a, static_cast<size_t>(total), &avail))
                            : "";
  if (p == nullptr) {
    if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return TOTE_FATAL;
  }
  out.assign(p, static_cast<size_t>(count));
  if (total > 0 && __tote_read_consume(a, total) < 0) return TOTE_FATAL;
  return TOTE_OK;
}

int cpio_read_header(struct tote_read *a, struct tote_entry *entry) {
  cpio_state &cpio = state_of(a);
  header_sizes sizes;
  int r;
  switch (cpio.dialect) {
    case Dialect::odc: r = read_header_odc(a, cpio, entry, sizes); break;
    case Dialect::svr4: r = read_header_svr4(a, cpio, entry, sizes); break;
    case Dialect::binary_le:
    case Dialect::binary_be: r = read_header_binary(a, cpio, entry, sizes); break;
    default:
      tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "No cpio dialect was chosen");
      return TOTE_FATAL;
  }
  if (r < TOTE_WARN) return r;
  /* A warning from the resynchronisation stays in the error record; the
   * steps below only overwrite it on failure. */

  if (sizes.namesize > kTextLimit) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Rejecting malformed cpio archive: name too long");
    return TOTE_FATAL;
  }
  int t = read_text(a, sizes.namesize, sizes.name_pad, cpio.entry_name);
  if (t != TOTE_OK) return t;
  cpio.entry_name.resize(strnlen(cpio.entry_name.c_str(), cpio.entry_name.size()));
  tote_entry_copy_pathname(entry, cpio.entry_name.c_str());

  cpio.entry_offset = 0;
  if (tote_entry_filetype(entry) == AE_IFLNK) {
    if (cpio.entry_bytes_remaining > kTextLimit) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Rejecting malformed cpio archive: symlink contents exceed 1 MiB");
      return TOTE_FATAL;
    }
    t = read_text(a, cpio.entry_bytes_remaining, 0, cpio.entry_linkname);
    if (t != TOTE_OK) return t;
    tote_entry_copy_symlink(entry, cpio.entry_linkname.c_str());
    cpio.entry_bytes_remaining = 0;
  }

  if (sizes.namesize == 11 && cpio.entry_name == "TRAILER!!!") {
    tote_clear_error(a);
    a->error_number = 0;
    return TOTE_EOF;
  }
  record_hardlink(cpio, entry);
  return r;
}

int cpio_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  cpio_state &cpio = state_of(a);
  if (cpio.entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
      return TOTE_FATAL;
    }
    if (avail > cpio.entry_bytes_remaining) avail = static_cast<ssize_t>(cpio.entry_bytes_remaining);
    *buffer = p;
    *size = static_cast<size_t>(avail);
    *offset = cpio.entry_offset;
    if (__tote_read_consume(a, avail) < 0) return TOTE_FATAL;
    cpio.entry_offset += avail;
    cpio.entry_bytes_remaining -= avail;
    return TOTE_OK;
  }
  if (cpio.entry_padding > 0) {
    if (__tote_read_skip(a, cpio.entry_padding) < 0) return TOTE_FATAL;
    cpio.entry_padding = 0;
  }
  *buffer = nullptr;
  *size = 0;
  *offset = cpio.entry_offset;
  return TOTE_EOF;
}

/* Member data copied by the system from the archive descriptor; the
 * padding after it is skipped by the next block read as usual. */
int64_t cpio_read_data_to_fd(struct tote_read *a, int fd, int64_t max_bytes, int64_t end,
                             int64_t *offset) {
  cpio_state &cpio = state_of(a);
  if (cpio.entry_bytes_remaining <= 0 || cpio.entry_offset >= end) return 0;
  const int64_t want =
      std::min({max_bytes, cpio.entry_bytes_remaining, end - cpio.entry_offset});
  int64_t out = cpio.entry_offset;
  const int64_t copied = __tote_read_copy_to_fd(a, fd, &out, want);
  if (copied == TOTE_RETRY) return 0;
  if (copied == 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return TOTE_FATAL;
  }
  *offset = cpio.entry_offset;
  cpio.entry_offset += copied;
  cpio.entry_bytes_remaining -= copied;
  return copied;
}

}  // namespace

extern "C" int tote_read_support_format_cpio(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_cpio");
    auto *a = static_cast<struct tote_read *>(t);
    int r = __tote_read_register_format(a, std::make_unique<cpio_state>(), "cpio", cpio_bid,
                                        nullptr, cpio_read_header, cpio_read_data, nullptr,
                                        nullptr);
    if (r != TOTE_OK) return TOTE_OK;
    __tote_read_set_format_data_to_fd(a, cpio_bid, cpio_read_data_to_fd);
    return TOTE_OK;
  });
}
