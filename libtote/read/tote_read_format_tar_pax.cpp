/*
 * Tar reader, second half: the bodies of extended headers.
 *
 * Pax extended records ('x' and 'X' headers) are "LEN KEY=VALUE\n", where
 * LEN counts the whole record including its own digits and the newline.
 * Solaris ACL headers ('A') hold an octal type-and-count, a NUL and the ACL
 * text.  GNU sparse files describe their map in one of four ways: the
 * descriptors of an old GNU header plus extension blocks, the pax keywords
 * of versions 0.0 (offset/numbytes pairs) and 0.1 (one comma-separated
 * list), or a version 1.0 map of decimal lines at the start of the member
 * data, padded to a 512-byte boundary.
 */
#include "read/tote_read_format_tar_private.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/tote_entry_private.h"
#include "read/tote_read_private.h"

namespace tar_reader {

// ---- Pure parsers ------------------------------------------------------------

int pax_next_record(std::string_view &rest, std::string_view &key,
                    std::string_view &value, const char *&message) {
  // Returns 1 with key and value set, 0 once rest is empty, and -1 with a message when the record
  // can't be used. Only success moves rest forward, so after -1 it still starts at the bad record.
  // The views point into the caller's buffer and are not NUL-terminated.
  if (rest.empty()) return 0;
  size_t i = 0;
  int64_t length = 0;
  while (i < rest.size() && rest[i] != ' ') {
    char c = rest[i];
    if (c < '0' || c > '9') {
      message = "Ignoring malformed pax extended attributes";
      return -1;
    }
    // Accumulation stops once the limit is passed, so a very long run of digits can't overflow
    // length, yet the remaining characters are still checked for being digits.
    if (length <= kPaxRecordLimit) length = length * 10 + (c - '0');
    ++i;
  }
  if (length > kPaxRecordLimit) {
    message = "Rejecting pax extended attribute > 1MB";
    return -1;
  }
  // The length must fit in what is left, reach past the space and land on a newline. For "12
  // path=abc\n", i is 2 and length is 12, so byte 11 has to be the newline and the record below is
  // the 8 bytes "path=abc".
  if (i == rest.size() || length == 0 || static_cast<size_t>(length) > rest.size() ||
      static_cast<size_t>(length) <= i + 1 || rest[static_cast<size_t>(length) - 1] != '\n') {
    message = "Ignoring malformed pax extended attribute";
    return -1;
  }
  std::string_view record = rest.substr(i + 1, static_cast<size_t>(length) - i - 2);
  // The first '=' ends the key, so a value may itself contain '='. It may also hold newlines or
  // NULs, because the length alone decides where the record ends.
  size_t equals = record.find('=');
  if (equals == std::string_view::npos) {
    message = "Invalid pax extended attributes";
    return -1;
  }
  if (equals == 0) {
    message = "Ignoring pax extended attribute with an empty key";
    return -1;
  }
  key = record.substr(0, equals);
  value = record.substr(equals + 1);
  rest.remove_prefix(static_cast<size_t>(length));
  return 1;
}

// Splits a decimal time into whole seconds and a nanosecond part that ends up between 0 and
// 999999999, also for times before the epoch. "1.25" gives 1 s and 2 * 100000000 + 5 * 10000000 =
// 250000000 ns.
void pax_time(std::string_view text, int64_t &seconds, long &nanoseconds) {
  size_t i = 0;
  bool negative = false;
  int64_t s = tar_decimal_prefix(text, i, negative);
  long ns = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long scale = 100000000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ns += (text[i] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
    }
  }
  if (negative) {
    s = -s;
    if (ns > 0) {
      // -5.5 is 5.5 s before the epoch: -6 s plus 0.5 s.
      if (s > INT64_MIN) {
        // Borrowing a second is only possible above INT64_MIN. At that limit the subtraction would
        // overflow, so the fraction is dropped instead.
        s -= 1;
        ns = 1000000000L - ns;
      } else {
        ns = 0;
      }
    }
  }
  seconds = s;
  nanoseconds = ns;
}

// Collects six bits per character and emits three bytes for each four characters. Decoding ends at
// '=' or '_', and other characters outside the alphabet, such as line breaks, are skipped, so the
// input needs no padding and the function can't fail.
std::string pax_base64_decode(std::string_view text) {
  std::string out;
  // Rounds up to whole groups, so the output never outgrows the reservation: 5 characters reserve
  // 6 bytes and decode to at most 3.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  for (char ch : text) {
    if (ch == '=' || ch == '_') break;
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      out.push_back(static_cast<char>((group >> 8) & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  // A partial group still holds whole bytes: two characters carry 12 bits, of which the low 4 are
  // dropped, and three carry 18, of which the low 2 are dropped. "QUI" has the values 16, 20 and
  // 8, which make 66824; shifted by 10 that is 65 and by 2, masked, 66, giving "AB". A single
  // leftover character has only 6 bits and yields nothing.
  if (count == 2) {
    out.push_back(static_cast<char>((group >> 4) & 0xff));
  } else if (count == 3) {
    out.push_back(static_cast<char>((group >> 10) & 0xff));
    out.push_back(static_cast<char>((group >> 2) & 0xff));
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes in an attribute name. A '%' without two hex digits after it is kept as it
// stands, so "100%" comes out unchanged while "a%3Db" becomes "a=b". On false, out holds only the
// part before the NUL.
bool pax_xattr_name_decode(std::string_view text, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    // Tested after unescaping, so a raw NUL and "%00" are both refused. The name is later passed
    // on as a C string, which a NUL would cut short.
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

// Reads numbers that alternate between offset and length: "0,512,1024,512" gives (0,512) and
// (1024,512). An empty field counts as 0. On a character that is neither digit nor comma it
// returns false, and the pairs completed before that point stay in the vector.
bool pax_sparse_map_parse(std::string_view text,
                          std::vector<std::pair<int64_t, int64_t>> &pairs) {
  int64_t pending = 0;
  bool have_offset = false;
  size_t i = 0;
  for (;;) {
    int64_t value = 0;
    while (i < text.size() && text[i] != ',') {
      char c = text[i];
      if (c < '0' || c > '9') return false;
      int digit = c - '0';
      // Saturates at INT64_MAX instead of overflowing. Once there, further digits leave the value
      // unchanged.
      value = (value > (INT64_MAX - digit) / 10) ? INT64_MAX : value * 10 + digit;
      ++i;
    }
    if (have_offset) {
      pairs.emplace_back(pending, value);
      have_offset = false;
    } else {
      pending = value;
      have_offset = true;
    }
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return true;
}

// Converts up to the first NUL or the end of text and always leaves out NUL-terminated. An
// impossible lead byte or a sequence cut off by the end fails the whole conversion and leaves an
// empty string, while a wrong continuation byte only costs a '?'.
bool pax_utf8_to_wide(std::string_view text, std::vector<wchar_t> &out) {
  out.clear();
  // Each input byte yields at most one wide character, so room for text.size() + 1 elements rules
  // out reallocation in the loop. Doubling from the existing capacity lets a vector that is reused
  // between calls settle at a size.
  size_t capacity = out.capacity() < 1024 ? 1024 : out.capacity();
  while (capacity <= text.size() + 1) capacity *= 2;
  out.reserve(capacity);
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n && p[i] != 0) {
    unsigned char lead = p[i];
    int length;
    uint32_t value;
    if (lead < 0x80) { length = 1; value = lead; }
    else if (lead >= 0xC0 && lead <= 0xDF) { length = 2; value = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF7) { length = 4; value = lead & 0x07; }
    else if (lead >= 0xF8 && lead <= 0xFB) { length = 5; value = lead & 0x03; }
    else if (lead >= 0xFC && lead <= 0xFD) { length = 6; value = lead & 0x01; }
    else { out.clear(); out.push_back(L'\0'); return false; }
    if (i + static_cast<size_t>(length) > n) { out.clear(); out.push_back(L'\0'); return false; }
    bool bad = false;
    for (int k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) { bad = true; break; }
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    if (bad) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: 0xC3
      // 0x41 becomes "?A".
      out.push_back(L'?');
      i += 1;
      continue;
    }
    // Six-byte forms carry up to 31 bits, so the only value this test replaces is 0x7FFFFFFF.
    out.push_back(value > 0x7FFFFFFEu ? L'?' : static_cast<wchar_t>(value));
    i += static_cast<size_t>(length);
  }
  out.push_back(L'\0');
  return true;
}

// ---- Pax extended headers -----------------------------------------------------

namespace {

// Records the error and hands back TOTE_FATAL, so that callers can report and return in one
// statement.
int damaged(struct tote_read *a) {
  tote_set_error(a, EINVAL, "Damaged tar archive");
  return TOTE_FATAL;
}

// Sizes and sparse values: a negative number is a damaged archive.
bool nonnegative_number(std::string_view value, int64_t &out) {
  out = tar_atol10(value);
  return out >= 0;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr shortens the range when text is shorter than prefix, so a short key simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

int parse_acl(tar_state &t, struct tote_entry *entry, std::string_view text, int type) {
  // t.wide is a scratch buffer shared by all ACL parsing and is overwritten by each call. Text
  // that fails the conversion returns TOTE_WARN before the entry is touched.
  if (!pax_utf8_to_wide(text, t.wide)) return TOTE_WARN;
  return __tote_entry_acl_parse_w(entry, t.wide.data(), type);
}

}  // namespace

// Applies one record. Most values go straight into the entry, but user, group, link and path names
// are only stored in t, for pax_header to apply after the last record. Only TOTE_FATAL stops the
// header; after TOTE_WARN the caller goes on with the next record.
int pax_attribute(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                  std::string_view key, std::string_view value) {
  int64_t number = 0;
  int64_t seconds = 0;
  long nanoseconds = 0;

  if (key == "atime" || key == "ctime" || key == "mtime" || key == "LIBTOTE.creationtime") {
    pax_time(value, seconds, nanoseconds);
    if (key == "atime") tote_entry_set_atime(entry, seconds, nanoseconds);
    else if (key == "ctime") tote_entry_set_ctime(entry, seconds, nanoseconds);
    else if (key == "mtime") tote_entry_set_mtime(entry, seconds, nanoseconds);
    else tote_entry_set_birthtime(entry, seconds, nanoseconds);
  } else if (key == "gid") {
    tote_entry_set_gid(entry, tar_atol10(value));
  } else if (key == "uid") {
    tote_entry_set_uid(entry, tar_atol10(value));
  } else if (key == "gname") {
    t.gname.assign(value);
  } else if (key == "uname") {
    t.uname.assign(value);
  } else if (key == "linkpath") {
    t.link_path.assign(value);
  } else if (key == "path") {
    t.entry_pathname.assign(value);
  } else if (key == "size") {
    if (!nonnegative_number(value, number)) return damaged(a);
    // The size keyword gives the bytes stored in the archive, which for a sparse file differ from
    // the file's logical size. The logical size follows it only while no realsize keyword has been
    // seen. With size=1024 and GNU.sparse.realsize=1048576, in either order, 1024 bytes remain to
    // be read and the entry's size is 1048576.
    t.entry_bytes_remaining = number;
    if (!t.realsize_from_keyword) {
      t.realsize = number;
      tote_entry_set_size(entry, number);
    }
  } else if (key == "hdrcharset") {
    // Any other charset name leaves the flag as it was.
    if (value == "BINARY") t.header_charset_binary = true;
    else if (value == "ISO-IR 10646 2000 UTF-8") t.header_charset_binary = false;
  } else if (key == "SCHILY.acl.access") {
    parse_acl(t, entry, value, TOTE_ENTRY_ACL_TYPE_ACCESS);
  } else if (key == "SCHILY.acl.default") {
    parse_acl(t, entry, value, TOTE_ENTRY_ACL_TYPE_DEFAULT);
  } else if (key == "SCHILY.devmajor") {
    tote_entry_set_rdevmajor(entry, static_cast<dev_t>(tar_atol10(value)));
  } else if (key == "SCHILY.devminor") {
    tote_entry_set_rdevminor(entry, static_cast<dev_t>(tar_atol10(value)));
  } else if (key == "SCHILY.dev") {
    tote_entry_set_dev(entry, static_cast<dev_t>(tar_atol10(value)));
  } else if (key == "SCHILY.ino") {
    tote_entry_set_ino(entry, tar_atol10(value));
  } else if (key == "SCHILY.nlink") {
    tote_entry_set_nlink(entry, static_cast<unsigned int>(tar_atol10(value)));
  } else if (key == "SCHILY.fflags") {
    // The copy supplies the terminating NUL that a view into the header body lacks.
    std::string text(value);
    tote_entry_copy_fflags_text(entry, text.c_str());
  } else if (key == "SCHILY.realsize" || key == "GNU.sparse.realsize" ||
             key == "GNU.sparse.size") {
    if (!nonnegative_number(value, number)) return damaged(a);
    t.realsize = number;
    t.realsize_from_keyword = true;
    tote_entry_set_size(entry, number);
  } else if (key == "GNU.sparse.numblocks") {
    // In these two fields -1 means "not seen yet". Resetting both discards half a pair left from
    // before.
    t.sparse_offset = t.sparse_numbytes = -1;
    t.sparse_gnu_major = 0;
    t.sparse_gnu_minor = 0;
  } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
    if (!nonnegative_number(value, number)) return damaged(a);
    if (key == "GNU.sparse.offset") t.sparse_offset = number;
    else t.sparse_numbytes = number;
    // The two halves of a pair arrive as separate records, in either order. The pair is added once
    // both are present, and both are reset so that the next record starts a new pair.
    if (t.sparse_offset != -1 && t.sparse_numbytes != -1) {
      bool added = gnu_add_sparse_entry(t, t.sparse_offset, t.sparse_numbytes);
      t.sparse_offset = t.sparse_numbytes = -1;
      if (!added) return damaged(a);
    }
  } else if (key == "GNU.sparse.map") {
    t.sparse_gnu_major = 0;
    t.sparse_gnu_minor = 1;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    bool well_formed = pax_sparse_map_parse(value, pairs);
    // Pairs parsed before a malformed character are still added to the sparse list; the warning
    // comes afterwards. A pair that gnu_add_sparse_entry refuses is fatal.
    for (const auto &[offset, length] : pairs)
      if (!gnu_add_sparse_entry(t, offset, length)) return damaged(a);
    if (!well_formed) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed GNU.sparse.map");
      return TOTE_WARN;
    }
  } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
    int64_t version = tar_atol10(value);
    // Clamping before the narrowing keeps a huge number from wrapping round to a small version
    // that would look valid.
    int clamped = static_cast<int>(std::clamp<int64_t>(version, INT_MIN, INT_MAX));
    if (key == "GNU.sparse.major") t.sparse_gnu_major = clamped;
    else t.sparse_gnu_minor = clamped;
    t.sparse_gnu_pending = true;
  } else if (key == "GNU.sparse.name") {
    // Kept apart from the path keyword so that pax_header can prefer it whichever of the two
    // records comes first.
    t.pathname_override.assign(value);
  } else if (starts_with(key, "LIBTOTE.xattr.") || starts_with(key, "SCHILY.xattr.")) {
    // The attribute is carried as data; whether it may be restored is
    // decided at extraction.  A name with a NUL cannot be represented.
    const bool ours = key[0] == 'L';
    std::string name;
    // 14 and 13 are the lengths of the two prefixes. The LIBTOTE form carries its value in base64,
    // the SCHILY form as raw bytes.
    if (!pax_xattr_name_decode(key.substr(ours ? 14 : 13), name)) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Ignoring extended attribute with a NUL in its name");
      return TOTE_WARN;
    }
    if (name.empty()) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Ignoring extended attribute with an empty name");
      return TOTE_WARN;
    }
    std::string decoded = ours ? pax_base64_decode(value) : std::string(value);
    // The index maps a name to its position in entry->xattrs, taken as the size before the append.
    // When a name occurs again, a LIBTOTE value replaces the stored one and a SCHILY value is
    // ignored, so the LIBTOTE form wins in either order.
    auto [seen, fresh] = t.xattr_index.try_emplace(name, entry->xattrs.size());
    if (fresh) {
      tote_entry_xattr_add_entry(entry, name.c_str(), decoded.data(), decoded.size());
      // If the entry did not grow, the recorded position belongs to no attribute of this name.
      // Left in place, it would let a later duplicate overwrite whichever attribute landed there.
      if (entry->xattrs.size() == seen->second) t.xattr_index.erase(seen);  // not stored
    } else if (ours && seen->second < entry->xattrs.size()) {
      tote_xattr &stored = entry->xattrs[seen->second];
      stored.value.assign(decoded.begin(), decoded.end());
      stored.has_value = true;
    }
  }
  // "charset", "comment" and unknown keywords are ignored.
  return TOTE_OK;
}

int pax_header(struct tote_read *a, tar_state &t, struct tote_entry *entry,
               std::string_view text) {
  // The state in t outlives a single header, so names and the charset flag must be cleared first,
  // or those of an earlier header would be applied to this entry. The xattr positions likewise
  // only make sense for the entry they were recorded for.
  t.header_charset_binary = false;
  t.xattr_index.clear();
  t.gname.clear();
  t.link_path.clear();
  t.entry_pathname.clear();
  t.pathname_override.clear();
  t.uname.clear();

  int result = TOTE_OK;
  std::string_view rest = text;
  for (;;) {
    std::string_view key, value;
    const char *message = nullptr;
    int found = pax_next_record(rest, key, value, message);
    if (found == 0) break;
    if (found < 0) {
      // Parsing can't resume after a bad record, since its length is what locates the next one.
      // Attributes applied so far stay, and the names collected so far are still applied below.
      tote_set_error(a, TOTE_ERRNO_MISC, "%s", message);
      result = __tote_worse(result, TOTE_WARN);
      break;
    }
    int r = pax_attribute(a, t, entry, key, value);
    if (r == TOTE_FATAL) return r;
    result = __tote_worse(result, r);
  }

  // Names are applied last, once hdrcharset is known.
  if (!t.gname.empty()) {
    // Names declared BINARY are copied as raw bytes. Otherwise they are taken as UTF-8, and a
    // failed conversion only lowers the result to a warning. The other names below follow the same
    // pattern.
    if (t.header_charset_binary) {
      tote_entry_copy_gname(entry, t.gname.c_str());
    } else if (!tote_entry_update_gname_utf8(entry, t.gname.c_str())) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Gname in pax header can't be converted to current locale.");
      result = __tote_worse(result, TOTE_WARN);
    }
  }
  if (!t.link_path.empty()) {
    if (t.header_charset_binary) {
      tote_entry_copy_link(entry, t.link_path.c_str());
    } else if (!tote_entry_update_link_utf8(entry, t.link_path.c_str())) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Linkname in pax header can't be converted to current locale.");
      result = __tote_worse(result, TOTE_WARN);
    }
  }
  // GNU.sparse.name takes precedence over path when both are given.
  const std::string &path = t.pathname_override.empty() ? t.entry_pathname : t.pathname_override;
  if (!path.empty()) {
    if (t.header_charset_binary) {
      tote_entry_copy_pathname(entry, path.c_str());
    } else if (!tote_entry_update_pathname_utf8(entry, path.c_str())) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Pathname in pax header can't be converted to current locale.");
      result = __tote_worse(result, TOTE_WARN);
    }
  }
  if (!t.uname.empty()) {
    if (t.header_charset_binary) {
      tote_entry_copy_uname(entry, t.uname.c_str());
    } else if (!tote_entry_update_uname_utf8(entry, t.uname.c_str())) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                     "Uname in pax header can't be converted to current locale.");
      return TOTE_WARN;
    }
  }
  return result;
}

// ---- Solaris ACL headers ------------------------------------------------------

int solaris_acl_apply(struct tote_read *a, tar_state &t, struct tote_entry *entry,
                      std::string_view body) {
  // The body is an octal number, a NUL and then the ACL text. Its type sits in the bits above the
  // low 18, and the count in those low bits is not checked against the text.
  size_t i = 0;
  uint32_t type = 0;
  for (; i < body.size() && body[i] != '\0'; ++i) {
    char c = body[i];
    if (c < '0' || c > '7') {
      tote_set_error(a, TOTE_ERRNO_MISC, "Malformed Solaris ACL attribute (invalid digit)");
      return TOTE_WARN;
    }
    type = type * 8 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the number within 24 bits, so the multiplication by 8 can't
    // overflow 32 bits however many digits follow.
    if (type > 0xFFFFFF) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Malformed Solaris ACL attribute (count too large)");
      return TOTE_WARN;
    }
  }
  // Masks off the count: octal 1000004 is 0x40004, which selects the 0x40000 case with a count of
  // 4.
  switch (type & 0xFFFC0000u) {
    case 0x40000: {
      // i stands on the NUL, or at the end of the body if there was none. Either way at least one
      // byte of text has to follow.
      if (i + 1 >= body.size()) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Malformed Solaris ACL attribute (body overflow)");
        return TOTE_WARN;
      }
      std::string_view text = body.substr(i + 1);
      // Without a second NUL find returns npos, and the minimum then keeps the whole remainder.
      text = text.substr(0, std::min(text.size(), text.find('\0')));
      int r = parse_acl(t, entry, text, TOTE_ENTRY_ACL_TYPE_ACCESS);
      if (r != TOTE_OK) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
        // A result below TOTE_WARN is passed on unchanged; any other failure is reported as a
        // warning.
        return r < TOTE_WARN ? r : TOTE_WARN;
      }
      return TOTE_OK;
    }
    case 0xC0000:
      tote_set_error(a, TOTE_ERRNO_MISC, "Solaris NFSv4 ACLs not supported");
      return TOTE_WARN;
    default:
      tote_set_error(a, TOTE_ERRNO_MISC, "Malformed Solaris ACL attribute (unsupported type %o)",
                     static_cast<unsigned int>(type));
      return TOTE_WARN;
  }
}

// ---- GNU sparse maps ------------------------------------------------------------

namespace {

// Adds the descriptors of one block until one whose offset field is empty.
int add_descriptors(struct tote_read *a, tar_state &t, const unsigned char *p, int count) {
  for (int k = 0; k < count; ++k, p += kSparseDescriptorSize) {
    // A descriptor is an offset field followed by a length field of the same width. A zero first
    // byte marks the unused rest of the table, so a partly filled block ends here.
    if (p[0] == 0) break;
    int64_t offset = tar_atol(reinterpret_cast<const char *>(p), kSparseNumberSize);
    int64_t length =
        tar_atol(reinterpret_cast<const char *>(p) + kSparseNumberSize, kSparseNumberSize);
    if (!gnu_add_sparse_entry(t, offset, length)) return damaged(a);
  }
  return TOTE_OK;
}

}  // namespace

// Takes the descriptors in the header first, then those of each extension block for as long as the
// previous block's flag announces another. The extension blocks are read from the current stream
// position, so this must run before any member data is consumed.
int gnu_sparse_old_read(struct tote_read *a, tar_state &t, const unsigned char *header) {
  int r = add_descriptors(a, t, header + kGnuSparse, kGnuSparseInHeader);
  if (r != TOTE_OK) return r;
  bool extended = header[kGnuIsExtended] != 0;
  while (extended) {
    ssize_t avail = 0;
    const auto *block = static_cast<const unsigned char *>(__tote_read_ahead(a, kBlockSize, &avail));
    if (block == nullptr) {
      if (avail >= 0)
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                       "Truncated tar archive detected while reading sparse file data");
      return TOTE_FATAL;
    }
    r = add_descriptors(a, t, block, kGnuSparseInExtension);
    // The flag is fetched before the consume call, after which block is no longer used. The
    // descriptor result is checked only after that, so the block is taken from the stream even
    // when its contents were bad.
    extended = block[kGnuExtensionIsExtended] != 0;
    if (__tote_read_consume(a, kBlockSize) < 0) return TOTE_FATAL;
    if (r != TOTE_OK) return r;
  }
  return TOTE_OK;
}

namespace {

// The limit includes the newline: 99 characters and a newline are accepted, 100 characters without
// one are not.
inline constexpr size_t kMapLineLimit = 100;

// One line of the in-data map into t.line (newline included), taking no
// more than `available` bytes of member data.
int read_map_line(struct tote_read *a, tar_state &t, int64_t &available) {
  t.line.clear();
  for (;;) {
    // Checked on each pass so that an unfinished line can't run on from the member's data into
    // whatever follows it in the archive.
    if (available <= 0) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Truncated tar archive");
      return TOTE_FATAL;
    }
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__tote_read_ahead(a, 1, &avail));
    if (p == nullptr) {
      if (avail >= 0) tote_set_error(a, TOTE_ERRNO_MISC, "Truncated tar archive");
      return TOTE_FATAL;
    }
    // A line may be spread over several read-ahead chunks, and each pass appends one piece. room
    // is at least 1 here, because a full line without a newline has already returned below, so
    // every pass makes progress.
    size_t room = kMapLineLimit - t.line.size();
    size_t n = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(avail), available,
                                                      static_cast<int64_t>(room)}));
    const void *newline = std::memchr(p, '\n', n);
    size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - p) + 1 : n;
    t.line.append(p, take);
    if (__tote_read_consume(a, static_cast<int64_t>(take)) < 0) return TOTE_FATAL;
    available -= static_cast<int64_t>(take);
    if (newline) return TOTE_OK;
    if (t.line.size() >= kMapLineLimit) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Line too long");
      return TOTE_FATAL;
    }
  }
}

// The next number of the map, skipping comment lines.
int read_map_number(struct tote_read *a, tar_state &t, int64_t &available, int64_t &value) {
  for (;;) {
    int r = read_map_line(a, t, available);
    if (r != TOTE_OK) return r;
    // A successful read_map_line leaves at least the newline in t.line, so index 0 exists even for
    // a blank line.
    if (t.line[0] == '#') continue;
    value = 0;
    // Stops short of the newline. A blank line therefore counts as 0, and numbers too large for
    // int64_t saturate at INT64_MAX.
    for (size_t i = 0; i + 1 < t.line.size(); ++i) {
      char c = t.line[i];
      if (c < '0' || c > '9') return TOTE_WARN;
      int digit = c - '0';
      value = (value > (INT64_MAX - digit) / 10) ? INT64_MAX : value * 10 + digit;
    }
    return TOTE_OK;
  }
}

}  // namespace

// Replaces the sparse list with the map stored at the start of the member data: a count, then an
// offset line and a length line per entry. Returns the bytes taken from the stream, padding
// included, or TOTE_FATAL. t.entry_bytes_remaining is not reduced here, so the caller has to
// account for the returned amount.
int64_t gnu_sparse_10_read(struct tote_read *a, tar_state &t) {
  gnu_clear_sparse_list(t);
  int64_t available = t.entry_bytes_remaining;
  auto malformed = [&](int r) -> int64_t {
    // A fatal result already has its own error set; only the warning for a non-digit needs a
    // message. Both end as TOTE_FATAL, since without a complete map the data that follows can't be
    // placed.
    if (r != TOTE_FATAL) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed GNU sparse map");
    return TOTE_FATAL;
  };
  int64_t count = 0;
  int r = read_map_number(a, t, available, count);
  if (r != TOTE_OK) return malformed(r);
  // count comes straight from the archive, so nothing is allocated from it. Each entry uses up
  // bytes of available, and an exaggerated count ends as a truncated archive.
  for (int64_t k = 0; k < count; ++k) {
    int64_t offset = 0, length = 0;
    r = read_map_number(a, t, available, offset);
    if (r != TOTE_OK) return malformed(r);
    r = read_map_number(a, t, available, length);
    if (r != TOTE_OK) return malformed(r);
    if (!gnu_add_sparse_entry(t, offset, length)) return damaged(a);
  }
  int64_t used = t.entry_bytes_remaining - available;
  // The outer modulo turns a full block of padding into none. With 512-byte blocks, 1000 bytes of
  // map leave 488 over and need 24 more, while 1024 bytes need 0 rather than 512.
  int64_t padding = static_cast<int64_t>((kBlockSize - static_cast<uint64_t>(used) % kBlockSize) %
                                         kBlockSize);
  // The padding belongs to the member data too, so it has to fit in what the member has left.
  if (padding > available) return damaged(a);
  if (padding > 0 && __tote_read_skip(a, padding) != padding) return TOTE_FATAL;
  return used + padding;
}

}  // namespace tar_reader
