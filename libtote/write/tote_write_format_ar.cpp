/*
 * Ar writer, BSD and GNU/SVR4 variants.
 *
 * The archive is "!<arch>\n" followed by members: a 60-byte header of
 * left-aligned, space-padded ASCII fields, the data, and one "\n" after
 * data of odd size.
 *
 *     0 16 name     28 6 uid     40  8 mode (octal)
 *    16 12 mtime    34 6 gid     48 10 size        58 2 "`\n"
 *
 * Only the base name of a path is stored.  GNU/SVR4 ends short names
 * with "/" and refers to longer ones as "/<offset>" into the "//" member,
 * which the caller writes first.  BSD writes a name of 16 bytes or more
 * (or one with a space) as "#1/<length>" and puts the name before the
 * data, counting it in the size.  A member the format cannot hold is
 * refused (TOTE_FAILED) with nothing written for it; data that falls
 * short of the size is made up with zeros and reported.  "/", "//" and "__.SYMDEF" are the pseudo members (symbol
 * tables and the long-name table); every other member is a regular file.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "write/tote_write_private.h"

namespace {

constexpr size_t kHeaderSize = 60;
constexpr size_t kNameSize = 16;

enum class ar_variant { bsd, svr4 };

struct ar_state : tote_write_private_data {
  ar_variant variant = ar_variant::bsd;
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  bool is_strtab = false;
  bool has_strtab = false;
  std::string strtab;
};

ar_state &state_of(tote_write *a) { return *static_cast<ar_state *>(a->format.format_data.get()); }

/* Left-aligned digits in `base`, the rest of the field untouched.  A
 * negative value fills the field with zeros, one with too many digits
 * with the base's largest digit; both return false. */
bool format_number(int64_t value, char *field, size_t width, unsigned base) {
  if (value < 0) {
    std::memset(field, '0', width);
    return false;
  }
  char digits[24];
  size_t count = 0;
  uint64_t v = static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + v % base);
    v /= base;
  } while (v != 0);
  if (count > width) {
    std::memset(field, base == 8 ? '7' : '9', width);
    return false;
  }
  for (size_t i = 0; i < count; ++i) field[i] = digits[count - 1 - i];
  return true;
}

bool format_decimal(int64_t value, char *field, size_t width) {
  return format_number(value, field, width, 10);
}

/* Offset of `name` followed by "/\n" at the start of a table record, or
 * npos.  A match in the middle of a longer name would give the member
 * that other name. */
size_t find_in_strtab(const std::string &table, const std::string &name) {
  const std::string wanted = name + "/\n";
  size_t at = 0;
  while ((at = table.find(wanted, at)) != std::string::npos) {
    if (at == 0 || table[at - 1] == '\n') return at;
    ++at;
  }
  return std::string::npos;
}

int ar_write_header(tote_write *a, struct tote_entry *entry) {
  ar_state &ar = state_of(a);
  ar.is_strtab = false;
  ar.entry_bytes_remaining = 0;
  ar.entry_padding = 0;

  const char *path = tote_entry_pathname(entry);
  if (path == nullptr || path[0] == '\0') {
    tote_set_error(a, EINVAL, "Invalid filename");
    return TOTE_FAILED;
  }

  if (a->file_position == 0) __tote_write_output(a, "!<arch>\n", 8);

  char h[kHeaderSize];
  std::memset(h, ' ', sizeof h);
  h[58] = '`';
  h[59] = '\n';

  std::string stored_name;  /* empty for the pseudo members */
  size_t bsd_name_length = 0;
  bool fields_blank = false;
  bool is_strtab = false;
  if (std::strcmp(path, "/") == 0) {
    h[0] = '/';
  } else if (std::strcmp(path, "__.SYMDEF") == 0) {
    std::memcpy(h, "__.SYMDEF", 9);
  } else if (std::strcmp(path, "//") == 0) {
    /* Refused before its header is out: a header without its data
     * would break the archive. */
    if (ar.has_strtab) {
      tote_set_error(a, EINVAL, "More than one string tables exist");
      return TOTE_FAILED;
    }
    std::memcpy(h, "//", 2);
    is_strtab = true;
    fields_blank = true;
  } else {
    const char *slash = std::strrchr(path, '/');
    stored_name = slash != nullptr ? slash + 1 : path;
    if (stored_name.empty()) {
      tote_set_error(a, EINVAL, "Invalid filename");
      return TOTE_FAILED;
    }
    if (ar.variant == ar_variant::svr4) {
      if (stored_name.size() <= kNameSize - 1) {
        std::memcpy(h, stored_name.data(), stored_name.size());
        h[stored_name.size()] = '/';
      } else {
        if (!ar.has_strtab) {
          tote_set_error(a, EINVAL, "Can't find string table");
          return TOTE_FAILED;
        }
        const size_t offset = find_in_strtab(ar.strtab, stored_name);
        if (offset == std::string::npos) {
          tote_set_error(a, EINVAL, "Invalid string table");
          return TOTE_FAILED;
        }
        h[0] = '/';
        if (!format_decimal(static_cast<int64_t>(offset), h + 1, kNameSize - 1)) {
          tote_set_error(a, ERANGE, "string table offset too large");
          return TOTE_FAILED;
        }
      }
    } else {
      /* A name must end in a space within its field: readers take a
       * full field as a name cut short. */
      if (stored_name.size() < kNameSize && stored_name.find(' ') == std::string::npos) {
        std::memcpy(h, stored_name.data(), stored_name.size());
      } else {
        std::memcpy(h, "#1/", 3);
        if (!format_decimal(static_cast<int64_t>(stored_name.size()), h + 3, kNameSize - 3)) {
          tote_set_error(a, ERANGE, "File name too long");
          return TOTE_FAILED;
        }
        bsd_name_length = stored_name.size();
      }
    }
  }

  if (!fields_blank) {
    if (!format_decimal(tote_entry_mtime(entry), h + 16, 12)) {
      tote_set_error(a, ERANGE, "File modification time too large");
      return TOTE_FAILED;
    }
    if (!format_decimal(static_cast<int32_t>(tote_entry_uid(entry)), h + 28, 6)) {
      tote_set_error(a, ERANGE, "Numeric user ID too large");
      return TOTE_FAILED;
    }
    if (!format_decimal(static_cast<int32_t>(tote_entry_gid(entry)), h + 34, 6)) {
      tote_set_error(a, ERANGE, "Numeric group ID too large");
      return TOTE_FAILED;
    }
    if (!format_number(static_cast<int64_t>(tote_entry_mode(entry)), h + 40, 8, 8)) {
      tote_set_error(a, ERANGE, "Numeric mode too large");
      return TOTE_FAILED;
    }
    if (!stored_name.empty() && tote_entry_filetype(entry) != AE_IFREG) {
      tote_set_error(a, EINVAL, "Regular file required for non-pseudo member");
      return TOTE_FAILED;
    }
  }

  const int64_t data_size = tote_entry_size(entry);
  const int64_t size = data_size < 0 ? data_size : data_size + static_cast<int64_t>(bsd_name_length);
  if (!format_decimal(size, h + 48, 10)) {
    tote_set_error(a, ERANGE, "File size out of range");
    return TOTE_FAILED;
  }

  int r = __tote_write_output(a, h, kHeaderSize);
  if (r != TOTE_OK) return r;
  ar.entry_bytes_remaining = static_cast<uint64_t>(size);
  ar.entry_padding = static_cast<uint64_t>(size) % 2;
  ar.is_strtab = is_strtab;

  if (bsd_name_length > 0) {
    r = __tote_write_output(a, stored_name.data(), bsd_name_length);
    if (r != TOTE_OK) return r;
    ar.entry_bytes_remaining -= bsd_name_length;
  }
  return TOTE_OK;
}

ssize_t ar_write_data(tote_write *a, const void *buffer, size_t length) {
  ar_state &ar = state_of(a);
  if (length > ar.entry_bytes_remaining) length = static_cast<size_t>(ar.entry_bytes_remaining);
  if (ar.is_strtab) {
    /* The table may arrive in several pieces (a second "//" member was
     * refused at its header). */
    try {
      ar.strtab.append(static_cast<const char *>(buffer), length);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate strtab buffer");
      return TOTE_FATAL;
    }
    ar.has_strtab = true;
  }
  int r = __tote_write_output(a, buffer, length);
  if (r != TOTE_OK) return r;
  ar.entry_bytes_remaining -= length;
  return static_cast<ssize_t>(length);
}

/* The "//" member's data is also kept as the name table, so it always
 * passes through ar_write_data. */
int64_t ar_verbatim_data(tote_write *a, uint64_t taken) {
  ar_state &ar = state_of(a);
  if (ar.is_strtab) return -1;
  ar.entry_bytes_remaining -= taken < ar.entry_bytes_remaining ? taken : ar.entry_bytes_remaining;
  return static_cast<int64_t>(ar.entry_bytes_remaining);
}

int ar_finish_entry(tote_write *a) {
  ar_state &ar = state_of(a);
  ar.is_strtab = false;
  /* Data the caller did not supply is written as zeros: the next header
   * must start where the size field says. */
  const bool short_data = ar.entry_bytes_remaining != 0;
  if (short_data) {
    const uint64_t missing = ar.entry_bytes_remaining;
    ar.entry_bytes_remaining = 0;
    int r = __tote_write_nulls(a, missing);
    if (r != TOTE_OK) return r;
  }
  if (ar.entry_padding == 1) {
    ar.entry_padding = 0;
    int r = __tote_write_output(a, "\n", 1);
    if (r != TOTE_OK) return r;
  }
  if (short_data) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Entry remaining bytes larger than 0");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int ar_finish(tote_write *a) {
  if (a->compressor.write == nullptr) return TOTE_OK;
  int r = TOTE_OK;
  if (a->file_position == 0) r = __tote_write_output(a, "!<arch>\n", 8);
  /* Bytes after the last member would be read as a damaged header, so
   * the final block is not padded. */
  a->bytes_in_last_block = 1;
  return r;
}

int ar_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

int ar_set_format(struct tote *handle, ar_variant variant) {
  tote_write *a = tote_write_cast(handle);
  __tote_write_replace_format(a);
  try {
    auto state = std::make_unique<ar_state>();
    state->variant = variant;
    a->format.format_data = std::move(state);
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate ar data");
    return TOTE_FATAL;
  }
  a->format.format_name = "ar";
  a->format.write_header = ar_write_header;
  a->format.write_data = ar_write_data;
  a->format.verbatim_data = ar_verbatim_data;
  a->format.finish_entry = ar_finish_entry;
  a->format.finish = ar_finish;
  a->format.destroy = ar_destroy;
  if (variant == ar_variant::bsd) {
    a->format_code = TOTE_FORMAT_AR_BSD;
    a->format_name = "ar (BSD)";
  } else {
    a->format_code = TOTE_FORMAT_AR_GNU;
    a->format_name = "ar (GNU/SVR4)";
  }
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_format_ar_bsd(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_ar_bsd");
    return ar_set_format(handle, ar_variant::bsd);
  });
}

extern "C" int tote_write_set_format_ar_svr4(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_ar_svr4");
    return ar_set_format(handle, ar_variant::svr4);
  });
}
