/*
 * Ustar writer, and the routine that fills one ustar header record (also
 * used by the pax writer in its lenient mode).
 *
 * An archive is a sequence of 512-byte records: per entry one header, then
 * the data padded with zeros to a record boundary; two zero records end
 * it.  Header layout (offset, width):
 *
 *     0 100 name        157 100 linkname     345 155 prefix
 *   100   8 mode        257   6 magic "ustar\0"
 *   108   8 uid         263   2 version "00"
 *   116   8 gid         265  32 uname
 *   124  12 size        297  32 gname
 *   136  12 mtime       329   8 devmajor
 *   148   8 checksum    337   8 devminor
 *   156   1 typeflag
 *
 * Paths longer than 100 bytes are split at a "/" into prefix and name.
 * Numbers are octal; strict ustar keeps the classic width (leaving the
 * terminator), the lenient form may fill the whole field and falls back to
 * base-256 (big-endian two's complement with the top bit set).
 */
#include <cstring>
#include <new>
#include <string>

#include "write/tote_write_private.h"

namespace {

struct ustar_state : tote_write_private_data {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
};

constexpr size_t kRecord = 512;

/* The record every header starts from. */
struct ustar_template {
  char bytes[kRecord];
  ustar_template() : bytes{} {
    auto put = [this](size_t offset, const char *text, size_t width) {
      std::memcpy(bytes + offset, text, width);
    };
    put(100, "000000 ", 8);
    put(108, "000000 ", 8);
    put(116, "000000 ", 8);
    put(124, "00000000000 ", 12);
    put(136, "00000000000 ", 12);
    put(148, "        ", 8);
    put(156, "0", 1);
    put(257, "ustar", 6);
    put(263, "00", 2);
    put(329, "000000 ", 8);
    put(337, "000000 ", 8);
  }
};

const ustar_template &header_template() {
  static const ustar_template instance;
  return instance;
}

/* Octal digits, right-aligned with leading zeros, no terminator.  Fails
 * (filling with "0" or "7") when negative or when the value needs more
 * digits than the field has. */
bool format_octal(int64_t value, char *field, size_t width) {
  if (value < 0) {
    std::memset(field, '0', width);
    return false;
  }
  uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = width; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  if (v != 0) {
    std::memset(field, '7', width);
    return false;
  }
  return true;
}

void format_256(int64_t value, char *field, size_t width) {
  uint64_t v = static_cast<uint64_t>(value);
  const bool negative = value < 0;
  for (size_t i = width; i-- > 0;) {
    field[i] = static_cast<char>(v & 0xff);
    v >>= 8;
    if (negative) v |= 0xff00000000000000ULL;  /* arithmetic shift */
  }
  field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

bool format_number(int64_t value, char *field, size_t digits, size_t max_width, bool strict) {
  if (strict) return format_octal(value, field, digits);
  if (value >= 0) {
    for (size_t width = digits; width <= max_width; ++width) {
      /* 8^width > value; 8^21 exceeds every 64-bit value */
      if (width >= 21 || (static_cast<uint64_t>(value) >> (3 * width)) == 0)
        return format_octal(value, field, width);
    }
  }
  format_256(value, field, max_width);
  return true;
}

void copy_text(char *field, const char *text, size_t length) {
  if (length > 0) std::memcpy(field, text, length);
}

int ustar_write_header(tote_write *a, struct tote_entry *entry);
ssize_t ustar_write_data(tote_write *a, const void *buffer, size_t length);
int ustar_finish_entry(tote_write *a);
int ustar_finish(tote_write *a);
int ustar_destroy(tote_write *a);

ustar_state *state_of(tote_write *a) {
  return static_cast<ustar_state *>(a->format.format_data.get());
}

int ustar_write_header(tote_write *a, struct tote_entry *entry) {
  ustar_state *state = state_of(a);
  if (tote_entry_hardlink(entry) != nullptr || tote_entry_symlink(entry) != nullptr ||
      tote_entry_filetype(entry) != AE_IFREG)
    tote_entry_set_size(entry, 0);

  const char *path = tote_entry_pathname(entry);
  if (tote_entry_filetype(entry) == AE_IFDIR && path != nullptr && path[0] != '\0' &&
      path[std::strlen(path) - 1] != '/') {
    std::string with_slash = std::string(path) + "/";
    tote_entry_copy_pathname(entry, with_slash.c_str());
  }

  char record[kRecord];
  int status = __tote_write_format_header_ustar(a, record, entry, -1, 1);
  if (status < TOTE_WARN) return status;
  int written = __tote_write_output(a, record, kRecord);
  if (written < TOTE_WARN) return written;

  const uint64_t size = static_cast<uint64_t>(tote_entry_size(entry));
  state->entry_bytes_remaining = size;
  state->entry_padding = (0 - size) & 511;
  return __tote_worse(status, written);
}

ssize_t ustar_write_data(tote_write *a, const void *buffer, size_t length) {
  ustar_state *state = state_of(a);
  if (length > state->entry_bytes_remaining) length = static_cast<size_t>(state->entry_bytes_remaining);
  int status = __tote_write_output(a, buffer, length);
  state->entry_bytes_remaining -= length;
  if (status != TOTE_OK) return status;
  return static_cast<ssize_t>(length);
}

int64_t ustar_verbatim_data(tote_write *a, uint64_t taken) {
  ustar_state *state = state_of(a);
  state->entry_bytes_remaining -= taken < state->entry_bytes_remaining ? taken : state->entry_bytes_remaining;
  return static_cast<int64_t>(state->entry_bytes_remaining);
}

int ustar_finish_entry(tote_write *a) {
  ustar_state *state = state_of(a);
  int status = __tote_write_nulls(a, state->entry_bytes_remaining + state->entry_padding);
  state->entry_bytes_remaining = 0;
  state->entry_padding = 0;
  return status;
}

int ustar_finish(tote_write *a) {
  if (a->compressor.write == nullptr) return TOTE_OK;
  return __tote_write_nulls(a, 2 * kRecord);
}

int ustar_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

}  // namespace

int __tote_write_format_header_ustar(tote_write *a, char h[512], struct tote_entry *entry,
                                     int tartype, int strict) {
  std::memcpy(h, header_template().bytes, kRecord);
  int ret = TOTE_OK;
  auto fail = [&](int error_number, const char *message) {
    tote_set_error(a, error_number, "%s", message);
    ret = TOTE_FAILED;
  };

  /* Name, split into prefix and name at the earliest "/" that leaves at
   * most 100 bytes after it (a leading "/" is never a split point). */
  const char *path = tote_entry_pathname(entry);
  if (path == nullptr) {
    fail(TOTE_ERRNO_MISC, "Entry has no pathname");
    path = "";
  }
  const size_t n = std::strlen(path);
  if (n <= 100) {
    copy_text(h + 0, path, n);
  } else {
    const char *slash = std::strchr(path + n - 101, '/');
    if (slash == path) slash = std::strchr(path + 1, '/');
    if (slash == nullptr || slash[1] == '\0' || slash > path + 155) {
      fail(ENAMETOOLONG, "Pathname too long");
    } else {
      copy_text(h + 345, path, static_cast<size_t>(slash - path));
      copy_text(h + 0, slash + 1, static_cast<size_t>(path + n - slash - 1));
    }
  }

  /* Link target: a hard link wins over a symbolic link. */
  bool hardlink = false;
  const char *link = tote_entry_hardlink(entry);
  if (link != nullptr)
    hardlink = true;
  else
    link = tote_entry_symlink(entry);
  if (link != nullptr && link[0] != '\0') {
    size_t length = std::strlen(link);
    if (length > 100) {
      fail(ENAMETOOLONG, "Link contents too long");
      length = 100;
    }
    copy_text(h + 157, link, length);
  }

  const char *uname = tote_entry_uname(entry);
  if (uname != nullptr && uname[0] != '\0') {
    size_t length = std::strlen(uname);
    if (length > 32) {
      fail(TOTE_ERRNO_MISC, "Username too long");
      length = 32;
    }
    copy_text(h + 265, uname, length);
  }
  const char *gname = tote_entry_gname(entry);
  if (gname != nullptr && gname[0] != '\0') {
    size_t length = std::strlen(gname);
    if (length > 32) {
      fail(TOTE_ERRNO_MISC, "Group name too long");
      length = 32;
    }
    copy_text(h + 297, gname, length);
  }

  const bool is_strict = strict != 0;
  if (!format_number(tote_entry_mode(entry) & 07777, h + 100, 6, 8, is_strict))
    fail(ERANGE, "Numeric mode too large");
  /* Ids are unsigned 32-bit on every system we write for. */
  const int64_t uid = static_cast<uint32_t>(tote_entry_uid(entry));
  const int64_t gid = static_cast<uint32_t>(tote_entry_gid(entry));
  if (!format_number(uid, h + 108, 6, 8, is_strict)) fail(ERANGE, "Numeric user ID too large");
  if (!format_number(gid, h + 116, 6, 8, is_strict)) fail(ERANGE, "Numeric group ID too large");
  if (!format_number(tote_entry_size(entry), h + 124, 11, 12, is_strict))
    fail(ERANGE, "File size out of range");
  if (!format_number(tote_entry_mtime(entry), h + 136, 11, 11, is_strict))
    fail(ERANGE, "File modification time too large");

  const mode_t type = tote_entry_filetype(entry);
  if (type == AE_IFBLK || type == AE_IFCHR) {
    if (!format_number(static_cast<int64_t>(tote_entry_rdevmajor(entry)), h + 329, 6, 8, is_strict))
      fail(ERANGE, "Major device number too large");
    if (!format_number(static_cast<int64_t>(tote_entry_rdevminor(entry)), h + 337, 6, 8, is_strict))
      fail(ERANGE, "Minor device number too large");
  }

  if (tartype >= 0) {
    h[156] = static_cast<char>(tartype);
  } else if (hardlink) {
    h[156] = '1';
  } else {
    switch (type) {
      case AE_IFREG: h[156] = '0'; break;
      case AE_IFLNK: h[156] = '2'; break;
      case AE_IFCHR: h[156] = '3'; break;
      case AE_IFBLK: h[156] = '4'; break;
      case AE_IFDIR: h[156] = '5'; break;
      case AE_IFIFO: h[156] = '6'; break;
      case AE_IFSOCK:
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        return TOTE_FAILED;
      default:
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "tar format cannot archive this (mode=0%lo)",
                       static_cast<unsigned long>(tote_entry_mode(entry)));
        ret = TOTE_FAILED;
        break;
    }
  }

  /* The checksum is computed with its own field as spaces, then stored as
   * six octal digits, NUL, space. */
  unsigned int sum = 0;
  {
    /* Summed in 16 lanes (32 bytes each, at most 8160 per lane), which the
     * compiler turns into vector code. */
    constexpr size_t kLanes = 16;
    uint16_t lane_sum[kLanes] = {};
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(h);
    for (size_t row = 0; row < kRecord; row += kLanes)
      for (size_t lane = 0; lane < kLanes; ++lane) lane_sum[lane] += bytes[row + lane];
    for (size_t lane = 0; lane < kLanes; ++lane) sum += lane_sum[lane];
  }
  h[154] = '\0';
  format_octal(sum, h + 148, 6);
  return ret;
}

extern "C" int tote_write_set_format_ustar(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_ustar");
    __tote_write_replace_format(a);
    a->format.format_data = std::make_unique<ustar_state>();
    a->pad_uncompressed = 1;
    a->format.format_name = "ustar";
    a->format.write_header = ustar_write_header;
    a->format.write_data = ustar_write_data;
    a->format.verbatim_data = ustar_verbatim_data;
    a->format.finish_entry = ustar_finish_entry;
    a->format.finish = ustar_finish;
    a->format.destroy = ustar_destroy;
    a->format_code = TOTE_FORMAT_TAR_USTAR;
    a->format_name = "POSIX ustar";
    return TOTE_OK;
  });
}
