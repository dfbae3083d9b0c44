/*
 * Pax writer, full and restricted.
 *
 * Each entry is an optional extended header -- a ustar record with
 * typeflag "x" followed by pax records padded to 512 bytes -- then the
 * ordinary ustar record and the data, as in the ustar writer.  A pax record
 * is
 *
 *     "<length> <keyword>=<value>\n"
 *
 * where <length> counts the whole record, its own digits included.  The
 * extended header carries what the ustar record cannot hold (long or
 * non-ASCII names, large ids and sizes, sub-second times) and, in full pax,
 * the extras (times, file flags, ACLs, device, inode, link count, extended
 * attributes).  Restricted pax writes one only when the entry needs it, so
 * simple archives stay plain ustar.
 *
 * A regular file whose entry carries a sparse map is stored in the GNU
 * sparse 1.0 layout: the records GNU.sparse.major=1, GNU.sparse.minor=0,
 * GNU.sparse.name (the real name) and GNU.sparse.realsize (the file's
 * size); the ustar record names "<dir>/GNUSparseFile.0/<file>" and its size
 * counts the stored bytes, which begin with the map in decimal lines
 *
 *     <block count>\n <offset>\n <length>\n ...   zero-padded to 512 bytes
 *
 * followed by the bytes of the blocks, one after another.  The caller then
 * writes only those bytes (each block's data, in map order).
 */
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/tote_entry_private.h"
#include "write/tote_write_private.h"

namespace {

struct pax_state : tote_write_private_data {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  std::string pax_header;  /* records of the entry being written */
  /* Whether the locale's character set maps every ASCII byte to the same
   * code point, remembered for the set named here. */
  bool codeset_checked = false;
  std::string checked_codeset;
  bool ascii_is_identity = false;
  /* SCHILY.dev/ino/nlink records; "pax:!devino" leaves them out. */
  bool devino = true;
};

constexpr size_t kRecord = 512;
constexpr int64_t kUstarMaxSize = 8589934591LL;      /* 11 octal digits */
constexpr uint64_t kUstarMaxId = 262143;              /* 6 octal digits */
constexpr int64_t kUstarMaxTime = 2147483647LL;

struct entry_deleter {
  void operator()(struct tote_entry *entry) const { tote_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<struct tote_entry, entry_deleter>;

pax_state *state_of(tote_write *a) {
  return static_cast<pax_state *>(a->format.format_data.get());
}

/* ---- Record text ------------------------------------------------------ */

void add_pax_attr(std::string &out, std::string_view key, std::string_view value) {
  /* The length prefix counts itself: one more digit may be needed once it
   * is added. */
  size_t length = key.size() + value.size() + 3;
  size_t digits = 1;
  size_t next_ten = 10;
  for (size_t l = length; l >= 10; l /= 10) {
    ++digits;
    next_ten *= 10;
  }
  if (length + digits >= next_ten) ++digits;
  out += std::to_string(length + digits);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void add_pax_attr_int(std::string &out, std::string_view key, int64_t value) {
  add_pax_attr(out, key, std::to_string(value));
}

void add_pax_attr_uint(std::string &out, std::string_view key, uint64_t value) {
  add_pax_attr(out, key, std::to_string(value));
}

/* Seconds and a fraction without trailing zeros.  Times before the epoch
 * are stored as (s, n) with 0 <= n < 1e9, i.e. s + n/1e9; the text form is
 * that value, so (-6 s, 500000000 ns) is "-5.5". */
std::string format_pax_time(int64_t seconds, long nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1000000000L) {
    seconds += nanoseconds / 1000000000L;
    nanoseconds %= 1000000000L;
    if (nanoseconds < 0) {
      nanoseconds += 1000000000L;
      --seconds;
    }
  }
  if (nanoseconds == 0) return std::to_string(seconds);
  std::string text;
  long fraction = nanoseconds;
  if (seconds < 0) {
    /* -(|s| - 1) - (1e9 - n)/1e9 */
    text = "-" + std::to_string(static_cast<uint64_t>(-(seconds + 1)));
    fraction = 1000000000L - nanoseconds;
  } else {
    text = std::to_string(seconds);
  }
  char digits[10];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int end = 9;
  while (end > 0 && digits[end - 1] == '0') --end;
  text += '.';
  text.append(digits, static_cast<size_t>(end));
  return text;
}

void add_pax_attr_time(std::string &out, std::string_view key, int64_t seconds, long nanoseconds) {
  add_pax_attr(out, key, format_pax_time(seconds, nanoseconds));
}

/* UTF-8 of a wide string, surrogate pairs combined, in the original
 * scheme of up to six bytes; values beyond 0x7FFFFFFF are dropped. */
std::string utf8_encode(const wchar_t *wide) {
  std::string out;
  if (wide == nullptr) return out;
  for (const wchar_t *p = wide; *p != L'\0'; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = static_cast<uint32_t>(p[1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = ((c - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        ++p;
      }
    }
    if (c <= 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    int count;
    unsigned char lead;
    if (c <= 0x7FF) { count = 1; lead = 0xC0; }
    else if (c <= 0xFFFF) { count = 2; lead = 0xE0; }
    else if (c <= 0x1FFFFF) { count = 3; lead = 0xF0; }
    else if (c <= 0x3FFFFFF) { count = 4; lead = 0xF8; }
    else if (c <= 0x7FFFFFFF) { count = 5; lead = 0xFC; }
    else continue;
    out += static_cast<char>(lead | (c >> (6 * count)));
    for (int i = count - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
  return out;
}

bool is_ascii(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
    if (*p >= 0x80) return false;
  return true;
}

/* True when every byte 0x01-0x7F converts, on its own and from the initial
 * state, to the code point of the same value.  Then an ASCII name's wide
 * form is the name itself and need not be built to be checked. */
bool locale_ascii_is_identity(pax_state *state) {
  const char *codeset = nl_langinfo(CODESET);
  if (codeset == nullptr) codeset = "";
  if (state->codeset_checked && state->checked_codeset == codeset)
    return state->ascii_is_identity;
  bool identity = true;
  for (int c = 1; c < 0x80 && identity; ++c) {
    const char byte = static_cast<char>(c);
    wchar_t wide = 0;
    std::mbstate_t shift{};
    identity = std::mbrtowc(&wide, &byte, 1, &shift) == 1 && wide == static_cast<wchar_t>(c) &&
               std::mbsinit(&shift);
  }
  state->checked_codeset = codeset;
  state->codeset_checked = true;
  state->ascii_is_identity = identity;
  return identity;
}

bool has_non_ascii(const wchar_t *wide) {
  if (wide == nullptr) return true;
  for (const wchar_t *p = wide; *p != L'\0'; ++p)
    if (static_cast<uint32_t>(*p) >= 128) return true;
  return false;
}

/* An attribute name in a SCHILY.xattr key: only "%" and "=" escaped. */
std::string schily_xattr_name(const char *name) {
  std::string out;
  for (const char *p = name; *p != 0; ++p) {
    if (*p == '%') out += "%25";
    else if (*p == '=') out += "%3D";
    else out += *p;
  }
  return out;
}

/* Percent-encoding of an attribute name: controls, space, "%", "=" and
 * bytes 0x7F and above become %XX. */
std::string url_encode(const char *name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
    unsigned char c = *p;
    if ((c >= '!' && c <= '$') || (c >= '&' && c <= '<') || (c >= '>' && c <= '~')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

/* Base64 without "=" padding. */
std::string base64_encode(const unsigned char *bytes, size_t length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (length - i == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  } else if (length - i == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  }
  return out;
}

/* ---- Names for the ustar records -------------------------------------- */

/* Length after removing trailing "/" and "/." repeatedly. */
size_t strip_trailing(const char *source, size_t length, bool *stripped) {
  *stripped = false;
  for (;;) {
    if (length > 0 && source[length - 1] == '/') {
      --length;
      *stripped = true;
    } else if (length >= 2 && source[length - 2] == '/' && source[length - 1] == '.') {
      length -= 2;
      *stripped = true;
    } else {
      return length;
    }
  }
}

/* A name that fits a ustar record: leading directories as prefix (at most
 * 155 bytes), some following directories, the inserted directory if any,
 * and the start of the file name -- those last three at most 99 bytes --
 * with a trailing "/" of the source kept.  Directories that do not fit are
 * dropped. */
std::string build_ustar_entry_name(const char *source, size_t length, const char *insert) {
  if (length < 100 && insert == nullptr) return std::string(source, length);

  const char *start = source;
  bool need_slash = false;
  const char *end = source + strip_trailing(source, length, &need_slash);
  ptrdiff_t max = need_slash ? 98 : 99;

  const char *filename = end;
  while (filename > start && filename[-1] != '/') --filename;
  const char *filename_end = end;

  if (insert != nullptr) max -= static_cast<ptrdiff_t>(std::strlen(insert)) + 2;
  if (max < 0) max = 0;
  if (filename_end - filename > max) filename_end = filename + max;
  max -= filename_end - filename;

  const char *prefix_end = filename < start + 155 ? filename : start + 155;
  while (prefix_end > start && *prefix_end != '/') --prefix_end;
  if (prefix_end < filename && *prefix_end == '/') ++prefix_end;

  const char *suffix = prefix_end;
  const char *suffix_end = suffix + max < filename ? suffix + max : filename;
  if (suffix_end < suffix) suffix_end = suffix;
  while (suffix_end > suffix && *suffix_end != '/') --suffix_end;
  if (suffix_end < filename && *suffix_end == '/' && suffix_end + 1 - suffix <= max) ++suffix_end;

  std::string out(start, static_cast<size_t>(prefix_end - start));
  out.append(suffix, static_cast<size_t>(suffix_end - suffix));
  if (insert != nullptr) {
    out += insert;
    out += '/';
  }
  out.append(filename, static_cast<size_t>(filename_end - filename));
  if (need_slash) out += '/';
  return out;
}

std::string build_pax_attribute_name(const char *pathname) {
  if (pathname == nullptr || pathname[0] == '\0') return "PaxHeader/blank";
  bool stripped;
  size_t length = strip_trailing(pathname, std::strlen(pathname), &stripped);
  if (length == 0) return "/PaxHeader/rootdir";
  if (length == 1 && pathname[0] == '.') return "PaxHeader/currentdir";
  return build_ustar_entry_name(pathname, length, "PaxHeader");
}

/* Whether the ustar writer could split this path into prefix and name. */
bool ustar_can_split(const char *path, size_t n) {
  if (n <= 100) return true;
  const char *slash = std::strchr(path + n - 101, '/');
  if (slash == path) slash = std::strchr(path + 1, '/');
  return slash != nullptr && slash[1] != '\0' && slash <= path + 155;
}

/* ---- Sparse files ----------------------------------------------------- */

struct sparse_layout {
  bool active = false;
  int64_t real_size = 0;
  uint64_t data_bytes = 0;  /* the blocks' bytes after the map */
  std::string map;          /* the map text, padded to whole records */
};

/* Checks the entry's map (blocks in order, not overlapping, inside the
 * file) and builds its text.  The entry's sparse cursor moves. */
int build_sparse_layout(tote_write *a, struct tote_entry *entry, sparse_layout *layout) {
  const int64_t real_size = tote_entry_size(entry);
  std::string lines;
  int64_t end = 0;
  uint64_t data = 0;
  int64_t offset = 0;
  int64_t length = 0;
  const int count = tote_entry_sparse_reset(entry);
  while (tote_entry_sparse_next(entry, &offset, &length) == TOTE_OK) {
    if (offset < end || length < 0 || offset > real_size || length > real_size - offset) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Invalid sparse map for %s",
                     tote_entry_pathname(entry) != nullptr ? tote_entry_pathname(entry) : "");
      return TOTE_FAILED;
    }
    end = offset + length;
    data += static_cast<uint64_t>(length);
    lines += std::to_string(offset);
    lines += '\n';
    lines += std::to_string(length);
    lines += '\n';
  }
  layout->map = std::to_string(count) + "\n" + lines;
  layout->map.append((0 - layout->map.size()) & (kRecord - 1), '\0');
  layout->real_size = real_size;
  layout->data_bytes = data;
  layout->active = true;
  return TOTE_OK;
}

/* ---- Writer operations ------------------------------------------------ */

int pax_write_header(tote_write *a, struct tote_entry *entry_original);

/* A name field's narrow and wide forms; an empty narrow text counts as
 * plain ASCII (the entry has no wide form for it).  A non-empty ASCII name
 * in a locale that maps ASCII to itself is marked `ascii` and its wide
 * form is not built: it would be the same characters. */
struct name_forms {
  const char *narrow = nullptr;
  const wchar_t *wide = nullptr;
  bool ascii = false;
  bool empty() const { return narrow == nullptr || narrow[0] == '\0'; }
  bool untranslatable() const { return !empty() && !ascii && wide == nullptr; }
  bool non_ascii() const { return !empty() && !ascii && has_non_ascii(wide); }
};

name_forms forms_of(struct tote_entry *entry, const char *narrow,
                    const wchar_t *(*wide_of)(struct tote_entry *), bool ascii_is_identity) {
  name_forms forms;
  forms.narrow = narrow;
  if (narrow != nullptr && narrow[0] != '\0' && ascii_is_identity && is_ascii(narrow))
    forms.ascii = true;
  else
    forms.wide = wide_of(entry);
  return forms;
}

int pax_write_header_body(tote_write *a, pax_state *state, struct tote_entry *entry_original) {
  const char *hardlink_target = tote_entry_hardlink(entry_original);
  if (hardlink_target == nullptr) {
    switch (tote_entry_filetype(entry_original)) {
      case AE_IFREG:
      case AE_IFLNK:
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO:
        break;
      case AE_IFDIR: {
        const char *path = tote_entry_pathname(entry_original);
        if (path != nullptr && path[0] != '\0' && path[std::strlen(path) - 1] != '/') {
          std::string with_slash = std::string(path) + "/";
          tote_entry_copy_pathname(entry_original, with_slash.c_str());
        }
        break;
      }
      case AE_IFSOCK:
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        return TOTE_WARN;
      default:
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "tar format cannot archive this (type=0%lo)",
                       static_cast<unsigned long>(tote_entry_filetype(entry_original)));
        return TOTE_WARN;
    }
  }

  /* The ustar record is filled from the caller's entry as it stands when
   * nothing in it has to change; a copy is made, once, before the first
   * change (a shortened name or link, a size of 0), and before anything
   * that moves the entry's ACL or attribute cursors. */
  entry_ptr entry_copy;
  struct tote_entry *main = entry_original;
  auto make_writable = [&]() -> bool {
    if (entry_copy) return true;
    entry_copy.reset(tote_entry_clone(entry_original));
    if (!entry_copy) {
      tote_set_error(a, ENOMEM, "Can't allocate pax data");
      return false;
    }
    main = entry_copy.get();
    return true;
  };
  if ((tote_entry_acl_count(main, TOTE_ENTRY_ACL_TYPE_ACCESS | TOTE_ENTRY_ACL_TYPE_DEFAULT) > 0 ||
       tote_entry_xattr_count(main) > 0) &&
      !make_writable())
    return TOTE_FATAL;

  std::string &header = state->pax_header;
  header.clear();
  int ret = TOTE_OK;
  bool need_extension = false;

  const bool ascii_is_identity = locale_ascii_is_identity(state);
  name_forms path = forms_of(main, tote_entry_pathname(main), tote_entry_pathname_w, ascii_is_identity);
  name_forms uname = forms_of(main, tote_entry_uname(main), tote_entry_uname_w, ascii_is_identity);
  name_forms gname = forms_of(main, tote_entry_gname(main), tote_entry_gname_w, ascii_is_identity);
  const bool is_hardlink = tote_entry_hardlink(main) != nullptr;
  name_forms link = is_hardlink
                        ? forms_of(main, tote_entry_hardlink(main), tote_entry_hardlink_w, ascii_is_identity)
                        : forms_of(main, tote_entry_symlink(main), tote_entry_symlink_w, ascii_is_identity);

  if (path.narrow == nullptr && path.wide == nullptr) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Entry has no pathname");
    return TOTE_FAILED;
  }
  /* A negative size would be padded out as an endless run of zeros. */
  if (tote_entry_size(main) < 0) {
    tote_set_error(a, ERANGE, "File size out of range");
    return TOTE_FAILED;
  }

  sparse_layout sparse;
  if (!is_hardlink && tote_entry_filetype(main) == AE_IFREG && tote_entry_sparse_count(main) > 0) {
    if (!make_writable()) return TOTE_FATAL;
    const int r = build_sparse_layout(a, main, &sparse);
    if (r != TOTE_OK) return r;
  }

  bool binary = false;
  struct {
    const name_forms &forms;
    const char *message;
  } translations[] = {
      {path, "Can't translate pathname '%s' to UTF-8"},
      {uname, "Can't translate uname '%s' to UTF-8"},
      {gname, "Can't translate gname '%s' to UTF-8"},
      {link, "Can't translate linkpath '%s' to UTF-8"},
  };
  for (const auto &t : translations) {
    if (t.forms.untranslatable()) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, t.message, t.forms.narrow);
      ret = TOTE_WARN;
      binary = true;
    }
  }
  if (binary) add_pax_attr(header, "hdrcharset", "BINARY");

  /* Text values are UTF-8, or the raw bytes under hdrcharset=BINARY. */
  auto text_value = [binary](const name_forms &forms) -> std::string {
    if (binary || forms.wide == nullptr) return forms.narrow != nullptr ? forms.narrow : "";
    return utf8_encode(forms.wide);
  };

  if (sparse.active) {
    /* The real name goes in GNU.sparse.name, never in "path": a reader
     * that knows nothing of sparse files extracts the stored form under
     * the ustar record's name. */
    add_pax_attr(header, "GNU.sparse.major", "1");
    add_pax_attr(header, "GNU.sparse.minor", "0");
    add_pax_attr(header, "GNU.sparse.name",
                 path.narrow == nullptr ? utf8_encode(path.wide) : text_value(path));
    add_pax_attr_int(header, "GNU.sparse.realsize", sparse.real_size);
    const char *narrow = path.narrow != nullptr ? path.narrow : "@WidePath";
    std::string stored_name = build_ustar_entry_name(narrow, std::strlen(narrow), "GNUSparseFile.0");
    tote_entry_copy_pathname(main, stored_name.c_str());
    tote_entry_set_size(main, static_cast<int64_t>(sparse.map.size() + sparse.data_bytes));
    need_extension = true;
  } else if (path.narrow == nullptr) {
    add_pax_attr(header, "path", utf8_encode(path.wide));
    if (!make_writable()) return TOTE_FATAL;
    tote_entry_copy_pathname(main, "@WidePath");
    need_extension = true;
  } else {
    const size_t length = std::strlen(path.narrow);
    if (path.non_ascii() || path.untranslatable() || !ustar_can_split(path.narrow, length)) {
      add_pax_attr(header, "path", text_value(path));
      std::string short_name = build_ustar_entry_name(path.narrow, length, nullptr);
      if (!make_writable()) return TOTE_FATAL;
      tote_entry_copy_pathname(main, short_name.c_str());
      need_extension = true;
    }
  }

  if (!link.empty()) {
    const size_t length = std::strlen(link.narrow);
    if (length > 100 || link.non_ascii()) {
      add_pax_attr(header, "linkpath", text_value(link));
      if (length > 100) {
        if (!make_writable()) return TOTE_FATAL;
        if (is_hardlink)
          tote_entry_copy_hardlink(main, "././@LongHardLink");
        else
          tote_entry_copy_symlink(main, "././@LongSymLink");
      }
      need_extension = true;
    }
  }

  if (tote_entry_size(main) > kUstarMaxSize) {
    add_pax_attr_int(header, "size", tote_entry_size(main));
    need_extension = true;
  }
  /* Ids are unsigned 32-bit: 4294967294 is written as such, never as -2. */
  const uint64_t gid = static_cast<uint32_t>(tote_entry_gid(main));
  if (gid > kUstarMaxId) {
    add_pax_attr_uint(header, "gid", gid);
    need_extension = true;
  }
  if (!gname.empty() && (std::strlen(gname.narrow) > 31 || gname.non_ascii())) {
    add_pax_attr(header, "gname", text_value(gname));
    need_extension = true;
  }
  const uint64_t uid = static_cast<uint32_t>(tote_entry_uid(main));
  if (uid > kUstarMaxId) {
    add_pax_attr_uint(header, "uid", uid);
    need_extension = true;
  }
  if (!uname.empty() && (std::strlen(uname.narrow) > 31 || uname.non_ascii())) {
    add_pax_attr(header, "uname", text_value(uname));
    need_extension = true;
  }
  const mode_t type = tote_entry_filetype(main);
  if (type == AE_IFBLK || type == AE_IFCHR) {
    const uint64_t major = tote_entry_rdevmajor(main);
    const uint64_t minor = tote_entry_rdevminor(main);
    if (major > kUstarMaxId) {
      add_pax_attr_uint(header, "SCHILY.devmajor", major);
      need_extension = true;
    }
    if (minor > kUstarMaxId) {
      add_pax_attr_uint(header, "SCHILY.devminor", minor);
      need_extension = true;
    }
  }

  const int64_t mtime = tote_entry_mtime(main);
  const long mtime_nsec = tote_entry_mtime_nsec(main);
  const char *fflags = tote_entry_fflags_text(main);
  if (!need_extension) {
    need_extension = mtime < 0 || mtime >= kUstarMaxTime || (fflags != nullptr && *fflags) ||
                     tote_entry_acl_count(main, TOTE_ENTRY_ACL_TYPE_ACCESS) > 0 ||
                     tote_entry_acl_count(main, TOTE_ENTRY_ACL_TYPE_DEFAULT) > 0 ||
                     tote_entry_xattr_count(main) > 0;
  }

  if (a->format_code != TOTE_FORMAT_TAR_PAX_RESTRICTED || need_extension) {
    if (mtime < 0 || mtime >= kUstarMaxTime || mtime_nsec != 0)
      add_pax_attr_time(header, "mtime", mtime, mtime_nsec);
    if (tote_entry_ctime(main) != 0 || tote_entry_ctime_nsec(main) != 0)
      add_pax_attr_time(header, "ctime", tote_entry_ctime(main), tote_entry_ctime_nsec(main));
    if (tote_entry_atime(main) != 0 || tote_entry_atime_nsec(main) != 0)
      add_pax_attr_time(header, "atime", tote_entry_atime(main), tote_entry_atime_nsec(main));
    if (tote_entry_birthtime_is_set(main)) {
      const int64_t birth = tote_entry_birthtime(main);
      const long birth_nsec = tote_entry_birthtime_nsec(main);
      if (birth < mtime || (birth == mtime && birth_nsec < mtime_nsec))
        add_pax_attr_time(header, "LIBTOTE.creationtime", birth, birth_nsec);
    }
    if (fflags != nullptr && *fflags) add_pax_attr(header, "SCHILY.fflags", fflags);
    const wchar_t *acl =
        tote_entry_acl_text_w(main, TOTE_ENTRY_ACL_TYPE_ACCESS | TOTE_ENTRY_ACL_STYLE_EXTRA_ID);
    int acl_dropped = __tote_entry_acl_text_dropped(main);
    if (acl != nullptr && *acl) add_pax_attr(header, "SCHILY.acl.access", utf8_encode(acl));
    acl = tote_entry_acl_text_w(main, TOTE_ENTRY_ACL_TYPE_DEFAULT | TOTE_ENTRY_ACL_STYLE_EXTRA_ID);
    acl_dropped += __tote_entry_acl_text_dropped(main);
    if (acl != nullptr && *acl) add_pax_attr(header, "SCHILY.acl.default", utf8_encode(acl));
    if (acl_dropped > 0) {
      // A named entry with neither a writable name nor an id cannot be
      // stored without granting its rights to someone else.
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Dropped %d ACL entries that have neither a usable name nor an id",
                     acl_dropped);
      ret = TOTE_WARN;
    }
    if (state->devino) {
      add_pax_attr_uint(header, "SCHILY.dev", static_cast<uint64_t>(tote_entry_dev(main)));
      add_pax_attr_int(header, "SCHILY.ino", tote_entry_ino64(main));
      add_pax_attr_uint(header, "SCHILY.nlink", tote_entry_nlink(main));
    }

    tote_entry_xattr_reset(main);
    const char *name;
    const void *value;
    size_t size;
    while (tote_entry_xattr_next(main, &name, &value, &size) == TOTE_OK) {
      if (name == nullptr) continue;
      std::string key = "LIBTOTE.xattr." + url_encode(name);
      add_pax_attr(header, key,
                   base64_encode(static_cast<const unsigned char *>(value), value ? size : 0));
      /* The same attribute as other archivers keep it: the name with only
       * '%' and '=' escaped, the raw value. */
      if (*name != '\0')
        add_pax_attr(header, "SCHILY.xattr." + schily_xattr_name(name),
                     std::string_view(static_cast<const char *>(value), value ? size : 0));
    }
  }

  if ((tote_entry_filetype(main) != AE_IFREG || is_hardlink) && tote_entry_size(main) != 0) {
    if (!make_writable()) return TOTE_FATAL;
    tote_entry_set_size(main, 0);
  }

  /* Everything strict ustar could refuse is in the extended header now;
   * the lenient record takes the rest as it comes. */
  char record[kRecord];
  __tote_write_format_header_ustar(a, record, main, -1, 0);

  if (!header.empty()) {
    entry_ptr pax_entry(tote_entry_new());
    if (!pax_entry) {
      tote_set_error(a, ENOMEM, "Can't allocate pax data");
      return TOTE_FATAL;
    }
    struct tote_entry *x = pax_entry.get();
    std::string x_name = build_pax_attribute_name(tote_entry_pathname(main));
    tote_entry_copy_pathname(x, x_name.c_str());
    tote_entry_set_size(x, static_cast<int64_t>(header.size()));
    tote_entry_set_uid(x, uid > kUstarMaxId ? static_cast<int64_t>(kUstarMaxId) : static_cast<int64_t>(uid));
    tote_entry_set_gid(x, gid > kUstarMaxId ? static_cast<int64_t>(kUstarMaxId) : static_cast<int64_t>(gid));
    tote_entry_set_mode(x, tote_entry_mode(main) & ~static_cast<mode_t>(07000));
    if (!uname.empty()) tote_entry_copy_uname(x, std::string(uname.narrow).substr(0, 32).c_str());
    if (!gname.empty()) tote_entry_copy_gname(x, std::string(gname.narrow).substr(0, 32).c_str());
    int64_t x_mtime = mtime < 0 ? 0 : (mtime > kUstarMaxTime ? kUstarMaxTime : mtime);
    tote_entry_set_mtime(x, x_mtime, 0);

    char x_record[kRecord];
    __tote_write_format_header_ustar(a, x_record, x, 'x', 1);
    if (__tote_write_output(a, x_record, kRecord) != TOTE_OK) {
      state->entry_bytes_remaining = 0;
      state->entry_padding = 0;
      return TOTE_FATAL;
    }
    if (__tote_write_output(a, header.data(), header.size()) != TOTE_OK ||
        __tote_write_nulls(a, (0 - header.size()) & 511) != TOTE_OK)
      return TOTE_FATAL;
    state->entry_bytes_remaining = 0;
    state->entry_padding = 0;
  }

  int written = __tote_write_output(a, record, kRecord);
  if (written != TOTE_OK) return written;

  if (sparse.active) {
    written = __tote_write_output(a, sparse.map.data(), sparse.map.size());
    if (written != TOTE_OK) return written;
    tote_entry_set_size(entry_original, sparse.real_size);
    state->entry_bytes_remaining = sparse.data_bytes;
    state->entry_padding = (0 - sparse.data_bytes) & 511;
    return ret;
  }
  const int64_t size = tote_entry_size(main);
  tote_entry_set_size(entry_original, size);
  state->entry_bytes_remaining = static_cast<uint64_t>(size);
  state->entry_padding = (0 - static_cast<uint64_t>(size)) & 511;
  return ret;
}

int pax_write_header(tote_write *a, struct tote_entry *entry_original) {
  try {
    return pax_write_header_body(a, state_of(a), entry_original);
  } catch (const std::bad_alloc &) {
    __tote_errx(1, "Not enough memory for attributes");
  }
}

ssize_t pax_write_data(tote_write *a, const void *buffer, size_t length) {
  pax_state *state = state_of(a);
  if (length > state->entry_bytes_remaining) length = static_cast<size_t>(state->entry_bytes_remaining);
  int status = __tote_write_output(a, buffer, length);
  state->entry_bytes_remaining -= length;
  if (status != TOTE_OK) return status;
  return static_cast<ssize_t>(length);
}

int64_t pax_verbatim_data(tote_write *a, uint64_t taken) {
  pax_state *state = state_of(a);
  state->entry_bytes_remaining -= taken < state->entry_bytes_remaining ? taken : state->entry_bytes_remaining;
  return static_cast<int64_t>(state->entry_bytes_remaining);
}

int pax_finish_entry(tote_write *a) {
  pax_state *state = state_of(a);
  int status = __tote_write_nulls(a, state->entry_bytes_remaining + state->entry_padding);
  state->entry_bytes_remaining = 0;
  state->entry_padding = 0;
  return status;
}

int pax_finish(tote_write *a) {
  if (a->compressor.write == nullptr) return TOTE_OK;
  return __tote_write_nulls(a, 2 * kRecord);
}

int pax_options(tote_write *a, const char *key, const char *value) {
  auto *state = static_cast<pax_state *>(a->format.format_data.get());
  if (state == nullptr || std::strcmp(key, "devino") != 0) return TOTE_WARN;
  state->devino = value != nullptr;
  return TOTE_OK;
}

int pax_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_format_pax(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_pax");
    __tote_write_replace_format(a);
    a->format.format_data = std::make_unique<pax_state>();
    a->pad_uncompressed = 1;
    a->format.format_name = "pax";
    a->format.write_header = pax_write_header;
    a->format.write_data = pax_write_data;
    a->format.verbatim_data = pax_verbatim_data;
    a->format.finish_entry = pax_finish_entry;
    a->format.finish = pax_finish;
    a->format.destroy = pax_destroy;
    a->format.options = pax_options;
    a->format_code = TOTE_FORMAT_TAR_PAX_INTERCHANGE;
    a->format_name = "POSIX pax interchange";
    return TOTE_OK;
  });
}

extern "C" int tote_write_set_format_pax_restricted(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_ANY,
                       "tote_write_set_format_pax_restricted");
    int status = tote_write_set_format_pax(handle);
    handle->format_code = TOTE_FORMAT_TAR_PAX_RESTRICTED;
    handle->format_name = "restricted POSIX pax interchange";
    return status;
  });
}
