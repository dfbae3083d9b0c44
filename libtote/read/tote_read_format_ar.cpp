/*
 * Ar reader: the Unix library archive in its common, BSD and GNU/SVR4
 * variants.
 *
 * Layout: the global header "!<arch>\n", then members.  Each member is a
 * 60-byte header of space-padded ASCII fields followed by its data and,
 * when the size is odd, one "\n" so that headers start at even offsets:
 *
 *     0 16 name     28 6 uid     40  8 mode (octal)
 *    16 12 mtime    34 6 gid     48 10 size        58 2 "`\n"
 *
 * GNU/SVR4 names end in "/".  "/" is the symbol table, "//" the long-name
 * table (names each followed by "/\n"), and "/<decimal>" refers to a name
 * at that byte offset in the table.  BSD stores a long name (or one with a
 * space) as "#1/<length>", the name being the first <length> bytes of the
 * data; "__.SYMDEF" is its symbol table.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "read/tote_read_private.h"

namespace {

constexpr size_t kHeaderSize = 60;
constexpr size_t kNameOffset = 0;
constexpr size_t kNameSize = 16;
constexpr size_t kMtimeOffset = 16;
constexpr size_t kMtimeSize = 12;
constexpr size_t kUidOffset = 28;
constexpr size_t kUidSize = 6;
constexpr size_t kGidOffset = 34;
constexpr size_t kGidSize = 6;
constexpr size_t kModeOffset = 40;
constexpr size_t kModeSize = 8;
constexpr size_t kSizeOffset = 48;
constexpr size_t kSizeSize = 10;
constexpr size_t kFmagOffset = 58;

/* The long-name table is read in pieces of this size, so memory grows
 * only with bytes actually present in the input. */
constexpr size_t kTablePiece = 64 * 1024;
/* No real library has a name table this large. */
constexpr int64_t kTableLimit = int64_t{1} << 30;

struct ar_state final : tote_read_private_data {
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
  std::vector<char> strtab;  /* NUL-separated names once parsed */
  bool has_strtab = false;
};

ar_state &state_of(struct tote_read *a) { return *__tote_read_state<ar_state>(a->format->state); }

/* Decimal or octal field: leading blanks skipped, digits up to the first
 * other character or the end of the field; -1 when the value would not
 * fit an unsigned 64-bit number. */
int64_t ar_atol_base(const char *p, size_t width, unsigned base) {
  size_t i = 0;
  while (i < width && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i == width || p[i] < '0') return 0;
  uint64_t value = 0;
  const uint64_t limit = UINT64_MAX / base;
  const unsigned last = static_cast<unsigned>(UINT64_MAX % base);
  for (; i < width; ++i) {
    const unsigned digit = static_cast<unsigned>(p[i] - '0');
    if (p[i] < '0' || digit >= base) break;
    if (value > limit || (value == limit && digit > last)) return -1;
    value = value * base + digit;
  }
  /* Every caller stores the result in a signed field. */
  if (value > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(value);
}

int64_t ar_atol10(const char *p, size_t width) { return ar_atol_base(p, width, 10); }
int64_t ar_atol8(const char *p, size_t width) { return ar_atol_base(p, width, 8); }

int ar_bid(struct tote_read *a) {
  if (a->format_code != 0 && (a->format_code & TOTE_FORMAT_BASE_MASK) != TOTE_FORMAT_AR) return 0;
  ssize_t avail = 0;
  const void *p = __tote_read_ahead(a, 8, &avail);
  if (p == nullptr) return -1;
  return std::memcmp(p, "!<arch>\n", 8) == 0 ? 64 : -1;
}

/* Fills mtime, owner, mode and size; the member's data follows. */
int ar_parse_common(struct tote_read *a, ar_state &ar, struct tote_entry *entry, const char *h) {
  tote_entry_set_mtime(entry, ar_atol10(h + kMtimeOffset, kMtimeSize), 0);
  tote_entry_set_uid(entry, ar_atol10(h + kUidOffset, kUidSize));
  tote_entry_set_gid(entry, ar_atol10(h + kGidOffset, kGidSize));
  int64_t mode = ar_atol8(h + kModeOffset, kModeSize);
  if (mode < 0) mode = 0;
  /* Members are plain files; deterministic archives store "644" without
   * the type bits. */
  if ((mode & AE_IFMT) == 0) mode |= AE_IFREG;
  tote_entry_set_mode(entry, static_cast<mode_t>(mode));
  const int64_t size = ar_atol10(h + kSizeOffset, kSizeSize);
  if (size < 0) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Bad input file size");
    return TOTE_FATAL;
  }
  tote_entry_set_size(entry, size);
  ar.entry_bytes_remaining = size;
  ar.entry_offset = 0;
  ar.entry_padding = size % 2;
  return TOTE_OK;
}

/* Turns "name/\n" records into NUL-terminated names.  The table may end
 * with one padding "\n" or "`". */
bool ar_parse_string_table(ar_state &ar) {
  std::vector<char> &t = ar.strtab;
  const size_t size = t.size();
  if (size == 0) return false;
  size_t i = 0;
  while (i + 1 < size) {
    if (t[i] == '/') {
      if (t[i + 1] != '\n') return false;
      t[i] = '\0';
      t[i + 1] = '\0';
      i += 2;
    } else {
      ++i;
    }
  }
  if (i < size && t[size - 1] != '\n' && t[size - 1] != '`') return false;
  t[size - 1] = '\0';
  return true;
}

int ar_read_string_table(struct tote_read *a, ar_state &ar, struct tote_entry *entry,
                         const char *h) {
  int r = ar_parse_common(a, ar, entry, h);
  if (r != TOTE_OK) return r;
  tote_entry_copy_pathname(entry, "//");
  tote_entry_set_filetype(entry, AE_IFREG);
  const int64_t size = ar.entry_bytes_remaining;
  if (size == 0) {
    tote_set_error(a, EINVAL, "Invalid string table");
    return TOTE_WARN;
  }
  if (ar.has_strtab) {
    tote_set_error(a, EINVAL, "More than one string tables exist");
    return TOTE_WARN;
  }
  if (size > kTableLimit) {
    tote_set_error(a, EINVAL, "Invalid string table");
    return TOTE_WARN;
  }
  ar.strtab.clear();
  while (static_cast<int64_t>(ar.strtab.size()) < size) {
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated ar archive");
      ar.strtab.clear();
      return TOTE_FATAL;
    }
    size_t take = static_cast<size_t>(size) - ar.strtab.size();
    if (take > kTablePiece) take = kTablePiece;
    if (static_cast<size_t>(avail) < take) take = static_cast<size_t>(avail);
    const char *bytes = static_cast<const char *>(p);
    ar.strtab.insert(ar.strtab.end(), bytes, bytes + take);
    __tote_read_consume(a, static_cast<int64_t>(take));
  }
  ar.entry_bytes_remaining = 0;
  tote_entry_set_size(entry, 0);
  if (!ar_parse_string_table(ar)) {
    ar.strtab.clear();
    ar.strtab.shrink_to_fit();
    tote_set_error(a, EINVAL, "Invalid string table");
    return TOTE_WARN;
  }
  ar.has_strtab = true;
  return TOTE_OK;
}

/* True when every byte is a NUL or a newline: block padding after the
 * last member, not a member. */
bool ar_is_padding(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != '\0' && p[i] != '\n') return false;
  return true;
}

int ar_read_header(struct tote_read *a, struct tote_entry *entry) {
  ar_state &ar = state_of(a);
  ar.entry_bytes_remaining = 0;
  ar.entry_offset = 0;
  ar.entry_padding = 0;

  if (a->file_position == 0) {
    ssize_t avail = 0;
    if (__tote_read_ahead(a, 8, &avail) == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated ar archive");
      return TOTE_FATAL;
    }
    __tote_read_consume(a, 8);
    a->format_code = TOTE_FORMAT_AR;
    a->format_name = "ar";
  }

  ssize_t avail = 0;
  const char *h = static_cast<const char *>(__tote_read_ahead(a, kHeaderSize, &avail));
  if (h == nullptr) {
    if (avail < 0) return TOTE_FATAL;
    if (avail == 0) return TOTE_EOF;
    /* A few bytes left over: padding ends the archive, anything else
     * is a header cut short. */
    const char *rest = static_cast<const char *>(__tote_read_ahead(a, 1, &avail));
    if (rest != nullptr && ar_is_padding(rest, static_cast<size_t>(avail))) return TOTE_EOF;
    tote_set_error(a, TOTE_ERRNO_MISC, "Truncated ar archive");
    return TOTE_FATAL;
  }
  if (ar_is_padding(h, kHeaderSize)) return TOTE_EOF;
  char header[kHeaderSize];
  std::memcpy(header, h, kHeaderSize);
  __tote_read_consume(a, kHeaderSize);
  h = header;

  if (h[kFmagOffset] != '`' || h[kFmagOffset + 1] != '\n') {
    /* Members are not indexed: nothing after a damaged header can be
     * found again. */
    tote_set_error(a, EINVAL, "Incorrect file header signature");
    return TOTE_FATAL;
  }

  char name[kNameSize + 1];
  std::memcpy(name, h + kNameOffset, kNameSize);
  name[kNameSize] = '\0';

  if (a->format_code == TOTE_FORMAT_AR) {
    if (std::strncmp(name, "#1/", 3) == 0) {
      a->format_code = TOTE_FORMAT_AR_BSD;
      a->format_name = "ar (BSD)";
    } else if (std::strchr(name, '/') != nullptr) {
      a->format_code = TOTE_FORMAT_AR_GNU;
      a->format_name = "ar (GNU/SVR4)";
    } else if (std::strncmp(name, "__.SYMDEF", 9) == 0) {
      a->format_code = TOTE_FORMAT_AR_BSD;
      a->format_name = "ar (BSD)";
    }
  }

  size_t length = std::strlen(name);
  while (length > 0 && name[length - 1] == ' ') name[--length] = '\0';
  if (length > 0 && name[0] != '/' && name[length - 1] == '/') name[--length] = '\0';

  if (std::strcmp(name, "//") == 0) return ar_read_string_table(a, ar, entry, h);

  if (name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
    const int64_t offset = ar_atol10(h + kNameOffset + 1, kNameSize - 1);
    int r = ar_parse_common(a, ar, entry, h);
    if (r != TOTE_OK) return r;
    if (!ar.has_strtab || offset < 0 || static_cast<uint64_t>(offset) >= ar.strtab.size() ||
        ar.strtab[static_cast<size_t>(offset)] == '\0') {
      tote_set_error(a, EINVAL, "Can't find long filename for entry");
      tote_entry_copy_pathname(entry, name);
      return TOTE_WARN;
    }
    /* The parsed table ends in a NUL, so the name is terminated. */
    tote_entry_copy_pathname(entry, ar.strtab.data() + offset);
    return TOTE_OK;
  }

  if (std::strncmp(name, "#1/", 3) == 0) {
    int r = ar_parse_common(a, ar, entry, h);
    if (r != TOTE_OK) return r;
    const int64_t name_length = ar_atol10(h + kNameOffset + 3, kNameSize - 3);
    if (name_length < 0 || name_length > ar.entry_bytes_remaining) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Bad input file size");
      return TOTE_FATAL;
    }
    ar.entry_bytes_remaining -= name_length;
    tote_entry_set_size(entry, ar.entry_bytes_remaining);
    std::string long_name;
    long_name.reserve(static_cast<size_t>(name_length) < kTablePiece
                          ? static_cast<size_t>(name_length)
                          : kTablePiece);
    int64_t left = name_length;
    while (left > 0) {
      ssize_t got = 0;
      const void *p = __tote_read_ahead(a, 1, &got);
      if (p == nullptr) {
        if (got >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated input file");
        return TOTE_FATAL;
      }
      size_t take = got < left ? static_cast<size_t>(got) : static_cast<size_t>(left);
      long_name.append(static_cast<const char *>(p), take);
      __tote_read_consume(a, static_cast<int64_t>(take));
      left -= static_cast<int64_t>(take);
    }
    const size_t nul = long_name.find('\0');
    if (nul != std::string::npos) long_name.resize(nul);
    tote_entry_copy_pathname(entry, long_name.c_str());
    return TOTE_OK;
  }

  int r = ar_parse_common(a, ar, entry, h);
  if (r != TOTE_OK) return r;
  tote_entry_copy_pathname(entry, name);
  if (std::strcmp(name, "/") == 0) tote_entry_set_filetype(entry, AE_IFREG);
  return TOTE_OK;
}

int ar_consume_padding(struct tote_read *a, ar_state &ar) {
  if (ar.entry_padding > 0) {
    /* The last member's pad byte is sometimes missing; nothing is lost. */
    int64_t skipped = __tote_read_skip_lenient(a, ar.entry_padding);
    ar.entry_padding = 0;
    if (skipped < 0) return TOTE_FATAL;
  }
  return TOTE_OK;
}

int ar_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  ar_state &ar = state_of(a);
  if (ar.entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated ar archive");
      *buffer = nullptr;
      *size = 0;
      *offset = ar.entry_offset;
      return TOTE_FATAL;
    }
    int64_t take = avail < ar.entry_bytes_remaining ? static_cast<int64_t>(avail)
                                                     : ar.entry_bytes_remaining;
    *buffer = p;
    *size = static_cast<size_t>(take);
    *offset = ar.entry_offset;
    ar.entry_offset += take;
    ar.entry_bytes_remaining -= take;
    __tote_read_consume(a, take);
    return TOTE_OK;
  }
  *buffer = nullptr;
  *size = 0;
  *offset = ar.entry_offset;
  if (ar_consume_padding(a, ar) != TOTE_OK) return TOTE_FATAL;
  return TOTE_EOF;
}

int ar_read_data_skip(struct tote_read *a) {
  ar_state &ar = state_of(a);
  if (ar.entry_bytes_remaining > 0) {
    if (__tote_read_skip(a, ar.entry_bytes_remaining) < 0) return TOTE_FATAL;
    ar.entry_bytes_remaining = 0;
  }
  return ar_consume_padding(a, ar);
}

}  // namespace

extern "C" int tote_read_support_format_ar(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_ar");
    auto *a = static_cast<struct tote_read *>(t);
    int r = __tote_read_register_format(a, std::make_unique<ar_state>(), "ar", ar_bid, nullptr,
                                        ar_read_header, ar_read_data, ar_read_data_skip, nullptr);
    if (r != TOTE_OK) return r;
    return TOTE_OK;
  });
}
