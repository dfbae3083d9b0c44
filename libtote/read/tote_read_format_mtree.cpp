/*
 * Mtree reader.  An mtree text describes a file tree, one
 * line per file:
 *
 *   #mtree
 *   /set type=file uid=0 gid=0 mode=644
 *   ./etc type=dir mode=755
 *   ./etc/motd size=120 time=1234567890.0
 *   bin type=dir            relative names nest under the last directory
 *   sh mode=755             ... this is bin/sh
 *   ..                      back up one directory
 *
 * A backslash right before a newline continues the line.  "/set" gives
 * defaults for the lines that follow and "/unset" takes them back.  Names
 * and text values use backslash escapes (\ooo octal, \s blank, and the
 * vis(3) forms such as \M-C for a byte with the high bit set).
 *
 * The whole text is parsed at the first header.  Every described
 * file becomes an entry; attributes the text leaves out are taken from the
 * file on disk when it exists, and the entry's data is read from it.
 *
 * Files on disk: the only file ever looked at for an entry is the one its
 * "content" keyword names or, without that keyword, its own pathname,
 * relative to the working directory and never outside it: a name that is
 * absolute or goes through ".." is not looked up (a warning; the entry
 * has no data), and no symbolic link is followed on the way or at the
 * end (a link where the text says "file" is a type mismatch).  Every
 * file is examined with lstat; only a regular file is opened, for its
 * data, read-only, without blocking and without following a link, and
 * only if the file opened is the file examined
 * (tote_read_format_mtree_disk.cpp).
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "read/tote_read_format_mtree_private.h"

namespace {

/* A logical line, continuations and its newline included.  Generous
 * enough for a full-length pathname in escaped form plus every digest. */
constexpr size_t kMaxLineLength = 65536;
constexpr size_t kDataBufferSize = 64 * 1024;

/* Which attributes the mtree text gave for the current entry. */
enum : unsigned {
  KW_OPTIONAL = 1u << 0,
  KW_DEVICE = 1u << 1,
  KW_FLAGS = 1u << 2,
  KW_GID = 1u << 3,
  KW_GNAME = 1u << 4,
  KW_NLINK = 1u << 5,
  KW_PERM = 1u << 6,
  KW_SIZE = 1u << 7,
  KW_MTIME = 1u << 8,
  KW_TYPE = 1u << 9,
  KW_UID = 1u << 10,
  KW_UNAME = 1u << 11,
};

using item_list = std::vector<std::string>;

struct mtree_line_entry {
  std::string name;                        /* decoded */
  std::shared_ptr<const item_list> defaults;  /* "/set" items in force */
  item_list items;                         /* the line's own tokens */
  bool used = false;
  bool full = false;                       /* a full pathname */
};

struct resolver_deleter {
  void operator()(tote_entry_linkresolver *r) const { tote_entry_linkresolver_free(r); }
};

struct mtree_state final : tote_read_private_data {
  bool parsed = false;
  std::vector<mtree_line_entry> entries;
  /* Full-path entries by name, in file order, for merging repeats. */
  std::unordered_map<std::string, std::vector<size_t>> full_paths;
  size_t position = 0;
  std::string current_dir;
  std::string line;
  std::string contents;
  int fd = -1;
  int64_t data_size = 0;
  int64_t offset = 0;
  std::vector<char> buffer;
  mode_t filetype = AE_IFREG;
  std::unique_ptr<tote_entry_linkresolver, resolver_deleter> resolver;

  ~mtree_state() override { close_data(); }
  void close_data() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

mtree_state &state_of(struct tote_read *a) {
  return *__tote_read_state<mtree_state>(a->format->state);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* ---- Numbers ---------------------------------------------------------- */

/* Decimal with an optional '-'; stops at the first non-digit; saturates. */
int64_t mtree_atol10(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

int64_t mtree_atol_base(std::string_view text, int base) {
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    if (digit >= base) break;
    if (value > (INT64_MAX - digit) / base) return INT64_MAX;
    value = value * base + digit;
  }
  return value;
}

/* Decimal, octal with a leading 0, or hexadecimal with 0x. */
int64_t mtree_atol(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return mtree_atol_base(text.substr(2), 16);
  if (!text.empty() && text[0] == '0') return mtree_atol_base(text.substr(1), 8);
  return mtree_atol10(text);
}

bool starts_with_digit(std::string_view text) {
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

/* ---- Escapes ---------------------------------------------------------- */

bool is_octal(char c) { return c >= '0' && c <= '7'; }

/* The control character "^c" stands for: "^?" is DEL, "^@" to "^_" are
 * the codes 0 to 31 ("^`" to "^~" likewise); -1 for anything else. */
int control_of(char c) {
  if (c == '?') return 0x7f;
  if (c >= '@' && c <= '~') return c & 0x1f;
  return -1;
}

/* Decodes one escape at text[i] (a backslash): the byte and how many
 * characters it took, or false when text[i] is no escape.
 *
 * Besides the octal and C forms every mtree writer uses, names written
 * with vis(3) escapes carry "\M-c" (c with the high bit set, so a UTF-8
 * name is a run of these), "\M^c" (the same for a control character),
 * "\^c" (a control character), "\E" (escape) and a backslash before a
 * punctuation character that stands for itself ("\#", "\\", "\*"). */
bool decode_escape(std::string_view text, size_t i, char &byte, size_t &length) {
  if (i + 1 >= text.size()) return false;
  const char n = text[i + 1];
  if (i + 3 < text.size() && n >= '0' && n <= '3' && is_octal(text[i + 2]) &&
      is_octal(text[i + 3])) {
    byte = static_cast<char>(((n - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
    length = 4;
    return true;
  }
  if (n == '0' && !(i + 2 < text.size() && is_octal(text[i + 2]))) {
    byte = '\0';
    length = 2;
    return true;
  }
  static const char letters[] = "abfnrstvE";
  static const char meanings[] = "\a\b\f\n\r \t\v\033";
  if (const char *letter = std::strchr(letters, n); n != '\0' && letter != nullptr) {
    byte = meanings[letter - letters];
    length = 2;
    return true;
  }
  if (n == '^' && i + 2 < text.size() && control_of(text[i + 2]) >= 0) {
    byte = static_cast<char>(control_of(text[i + 2]));
    length = 3;
    return true;
  }
  if (n == 'M' && i + 3 < text.size()) {
    const char kind = text[i + 2];
    const char c = text[i + 3];
    if (kind == '-' && c != '\0') {
      byte = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
      length = 4;
      return true;
    }
    if (kind == '^' && control_of(c) >= 0) {
      byte = static_cast<char>(control_of(c) | 0x80);
      length = 4;
      return true;
    }
  }
  const unsigned char u = static_cast<unsigned char>(n);
  if (u > 0x20 && u < 0x7f && !(n >= '0' && n <= '9') && !(n >= 'A' && n <= 'Z') &&
      !(n >= 'a' && n <= 'z')) {
    byte = n;
    length = 2;
    return true;
  }
  return false;
}

std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char byte = text[i];
    size_t length = 1;
    /* Anything that is none of the forms keeps its backslash. */
    if (byte == '\\' && !decode_escape(text, i, byte, length)) byte = '\\';
    out.push_back(byte);
    i += length;
  }
  return out;
}

/* Text value as a C string: a decoded NUL ends it. */
std::string decode_text(std::string_view text) {
  std::string decoded = decode_escapes(text);
  size_t nul = decoded.find('\0');
  if (nul != std::string::npos) decoded.resize(nul);
  return decoded;
}

/* ---- Item lists ------------------------------------------------------- */

std::string_view key_of(std::string_view token) {
  size_t eq = token.find('=');
  return eq == std::string_view::npos ? token : token.substr(0, eq);
}

/* Items keyed by keyword: a later token replaces an earlier one with the
 * same key in place. */
struct item_set {
  item_list items;
  std::unordered_map<std::string, size_t> index;

  explicit item_set(const item_list &start = {}) : items(start) {
    for (size_t i = 0; i < items.size(); ++i) index.emplace(std::string(key_of(items[i])), i);
  }
  void merge(std::string_view token) {
    auto [it, inserted] = index.emplace(std::string(key_of(token)), items.size());
    if (inserted) items.emplace_back(token);
    else items[it->second].assign(token);
  }
  void remove(std::string_view key) {
    auto it = index.find(std::string(key));
    if (it == index.end()) return;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(it->second));
    index.clear();
    for (size_t i = 0; i < items.size(); ++i) index.emplace(std::string(key_of(items[i])), i);
  }
};

/* Splits the text after a keyword or name into tokens. */
std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

bool is_known_key(std::string_view key) {
  static const char *const known[] = {
      "optional", "ignore",       "content", "contents",     "cksum",  "md5",
      "md5digest", "rmd160",      "rmd160digest", "sha1",    "sha1digest", "sha256",
      "sha256digest", "sha384",   "sha384digest", "sha512",  "sha512digest", "tags",
      "device",   "flags",        "gid",     "gname",        "link",   "mode",
      "nlink",    "size",         "time",    "type",         "uid",    "uname",
  };
  for (const char *name : known)
    if (key == name) return true;
  return false;
}

/* ---- Reading the mtree text ------------------------------------------ */

/* One logical line into m.line: 1, 0 at the end of input, or TOTE_FATAL.
 * The end of input also ends a last line that has no newline. */
int read_logical_line(struct tote_read *a, mtree_state &m, uintmax_t &physical_lines) {
  m.line.clear();
  for (;;) {
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__tote_read_ahead(a, 1, &avail));
    if (p == nullptr) {
      if (avail < 0) return TOTE_FATAL;
      if (m.line.empty()) return 0;
      ++physical_lines;
      return 1;
    }
    size_t count = static_cast<size_t>(avail);
    const void *lf = std::memchr(p, '\n', count);
    size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) + 1 : count;
    if (m.line.size() + take > kMaxLineLength) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Line too long");
      return TOTE_FATAL;
    }
    m.line.append(p, take);
    __tote_read_consume(a, static_cast<int64_t>(take));
    if (lf == nullptr) continue;
    ++physical_lines;
    size_t n = m.line.size();
    if (n >= 2 && m.line[n - 2] == '\\') {
      /* Continuation: the backslash and the newline separate tokens. */
      m.line[n - 2] = ' ';
      continue;
    }
    return 1;
  }
}

/* Defaults are applied to every following entry, so they are kept to
 * one item per keyword, and of the keys that are not keywords only the
 * first is kept: it still draws a warning on each entry, and a long
 * "/set" line of made-up keys cannot multiply the work per entry. */
int process_set(std::shared_ptr<const item_list> &defaults, std::string_view rest) {
  item_set updated(*defaults);
  bool have_unknown = false;
  for (const std::string &item : updated.items)
    if (!is_known_key(key_of(item))) have_unknown = true;
  for (std::string_view token : tokenize(rest)) {
    if (!is_known_key(key_of(token))) {
      if (have_unknown && updated.index.count(std::string(key_of(token))) == 0) continue;
      have_unknown = true;
    }
    updated.merge(token);
  }
  defaults = std::make_shared<const item_list>(std::move(updated.items));
  return TOTE_OK;
}

int process_unset(struct tote_read *a, std::shared_ptr<const item_list> &defaults,
                  std::string_view rest) {
  if (rest.find('=') != std::string_view::npos) {
    tote_set_error(a, TOTE_ERRNO_MISC, "/unset shall not contain `='");
    return TOTE_FATAL;
  }
  item_set updated(*defaults);
  for (std::string_view key : tokenize(rest)) {
    if (key == "all") updated = item_set();
    else updated.remove(key);
  }
  defaults = std::make_shared<const item_list>(std::move(updated.items));
  return TOTE_OK;
}

int read_mtree_text(struct tote_read *a, mtree_state &m) {
  auto defaults = std::make_shared<const item_list>();
  uintmax_t physical_lines = 0;
  for (;;) {
    uintmax_t line_number = physical_lines + 1;
    int r = read_logical_line(a, m, physical_lines);
    if (r == 0) return TOTE_OK;
    if (r < 0) return r;
    std::string_view line(m.line);
    size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    line.remove_prefix(start);
    if (line.empty() || line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    if (line[0] == '/') {
      if (line.size() > 4 && line.substr(0, 4) == "/set" && is_blank(line[4])) {
        r = process_set(defaults, line.substr(5));
      } else if (line.size() > 6 && line.substr(0, 6) == "/unset" && is_blank(line[6])) {
        r = process_unset(a, defaults, line.substr(7));
      } else {
        tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Can't parse line %ju", line_number);
        r = TOTE_FATAL;
      }
      if (r != TOTE_OK) return r;
      continue;
    }
    size_t name_end = 0;
    while (name_end < line.size() && !is_separator(line[name_end])) ++name_end;
    mtree_line_entry entry;
    entry.name = decode_text(line.substr(0, name_end));
    entry.full = entry.name == "." || entry.name.find('/') != std::string::npos;
    entry.defaults = defaults;
    item_set own;
    for (std::string_view token : tokenize(line.substr(name_end))) own.merge(token);
    entry.items = std::move(own.items);
    if (entry.full) m.full_paths[entry.name].push_back(m.entries.size());
    m.entries.push_back(std::move(entry));
  }
}

/* ---- Keywords --------------------------------------------------------- */

int parse_device(struct tote_read *a, struct tote_entry *entry, std::string_view value) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    fields.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                         : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() == 1) {
    int64_t rdev = mtree_atol10(value);
    if (rdev < 0 || !starts_with_digit(value)) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed device attribute");
      return TOTE_WARN;
    }
    tote_entry_set_rdev(entry, static_cast<dev_t>(rdev));
    return TOTE_OK;
  }
  /* format,major,minor */
  if (fields.size() != 3 || !starts_with_digit(fields[1]) || !starts_with_digit(fields[2])) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed device attribute");
    return TOTE_WARN;
  }
  int64_t major = mtree_atol(fields[1]);
  int64_t minor = mtree_atol(fields[2]);
  if (major > UINT32_MAX || minor > UINT32_MAX) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed device attribute");
    return TOTE_WARN;
  }
  tote_entry_set_rdevmajor(entry, static_cast<dev_t>(major));
  tote_entry_set_rdevminor(entry, static_cast<dev_t>(minor));
  return TOTE_OK;
}

/* A non-negative decimal no larger than limit, or -1. */
int64_t parse_count(std::string_view value, int64_t limit) {
  if (!starts_with_digit(value)) return -1;
  int64_t n = mtree_atol10(value);
  return n > limit ? -1 : n;
}

int invalid_value(struct tote_read *a, std::string_view key, std::string_view value) {
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid %s value \"%s\"", std::string(key).c_str(),
                 std::string(value).c_str());
  return TOTE_WARN;
}

int parse_time(struct tote_read *a, struct tote_entry *entry, std::string_view value) {
  size_t dot = value.find('.');
  std::string_view seconds_text = value.substr(0, dot);
  int64_t seconds = mtree_atol10(seconds_text);
  long nanoseconds = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = value.substr(dot + 1);
    if (!fraction.empty()) {
      if (!starts_with_digit(fraction)) return invalid_value(a, "time", value);
      int64_t n = mtree_atol10(fraction);
      if (n > 999999999) return invalid_value(a, "time", value);
      nanoseconds = static_cast<long>(n);
    }
  }
  tote_entry_set_mtime(entry, seconds, nanoseconds);
  return TOTE_OK;
}

int parse_type(struct tote_read *a, mtree_state &m, struct tote_entry *entry,
               std::string_view value) {
  struct type_name {
    const char *name;
    mode_t type;
  };
  static const type_name types[] = {
      {"block", AE_IFBLK}, {"char", AE_IFCHR}, {"dir", AE_IFDIR},   {"fifo", AE_IFIFO},
      {"file", AE_IFREG},  {"link", AE_IFLNK}, {"socket", AE_IFSOCK},
  };
  for (const type_name &t : types) {
    if (value == t.name) {
      m.filetype = t.type;
      tote_entry_set_filetype(entry, t.type);
      return TOTE_OK;
    }
  }
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"",
                 std::string(value).c_str());
  return TOTE_WARN;
}

/* Applies one keyword[=value] token to the entry. */
int parse_keyword(struct tote_read *a, mtree_state &m, struct tote_entry *entry,
                  std::string_view token, unsigned &given) {
  if (token == "optional") {
    given |= KW_OPTIONAL;
    return TOTE_OK;
  }
  if (token == "ignore") return TOTE_OK;
  size_t eq = token.find('=');
  if (eq == std::string_view::npos) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)",
                   std::string(token).c_str(), static_cast<unsigned char>(token[0]));
    return TOTE_WARN;
  }
  std::string_view key = token.substr(0, eq);
  std::string_view value = token.substr(eq + 1);

  static const char *const accepted[] = {
      "cksum",        "md5",          "md5digest",    "rmd160", "rmd160digest",
      "sha1",         "sha1digest",   "sha256",       "sha256digest", "sha384",
      "sha384digest", "sha512",       "sha512digest", "tags",
  };
  for (const char *name : accepted)
    if (key == name) return TOTE_OK;

  if (key == "content" || key == "contents") {
    m.contents = decode_text(value);
    return TOTE_OK;
  }
  if (key == "device") {
    given |= KW_DEVICE;
    int r = parse_device(a, entry, value);
    if (r != TOTE_OK) given &= ~KW_DEVICE;
    return r;
  }
  if (key == "flags") {
    given |= KW_FLAGS;
    tote_entry_copy_fflags_text(entry, decode_text(value).c_str());
    return TOTE_OK;
  }
  if (key == "gid" || key == "uid") {
    int64_t id = parse_count(value, UINT32_MAX);
    if (id < 0) return invalid_value(a, key, value);
    if (key == "gid") {
      given |= KW_GID;
      tote_entry_set_gid(entry, id);
    } else {
      given |= KW_UID;
      tote_entry_set_uid(entry, id);
    }
    return TOTE_OK;
  }
  if (key == "gname") {
    given |= KW_GNAME;
    tote_entry_copy_gname(entry, decode_text(value).c_str());
    return TOTE_OK;
  }
  if (key == "uname") {
    given |= KW_UNAME;
    tote_entry_copy_uname(entry, decode_text(value).c_str());
    return TOTE_OK;
  }
  if (key == "link") {
    tote_entry_copy_symlink(entry, decode_text(value).c_str());
    return TOTE_OK;
  }
  if (key == "mode") {
    if (!starts_with_digit(value)) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Symbolic mode \"%s\" unsupported",
                     std::string(value).c_str());
      return TOTE_WARN;
    }
    given |= KW_PERM;
    tote_entry_set_perm(entry, static_cast<mode_t>(mtree_atol_base(value, 8) & 07777));
    return TOTE_OK;
  }
  if (key == "nlink") {
    int64_t n = parse_count(value, UINT_MAX);
    if (n < 0) return invalid_value(a, key, value);
    given |= KW_NLINK;
    tote_entry_set_nlink(entry, static_cast<unsigned int>(n));
    return TOTE_OK;
  }
  if (key == "size") {
    int64_t n = parse_count(value, INT64_MAX);
    if (n < 0) return invalid_value(a, key, value);
    given |= KW_SIZE;
    tote_entry_set_size(entry, n);
    return TOTE_OK;
  }
  if (key == "time") {
    int r = parse_time(a, entry, value);
    if (r == TOTE_OK) given |= KW_MTIME;
    return r;
  }
  if (key == "type") {
    /* Given even when unrecognized: that has its own message. */
    given |= KW_TYPE;
    return parse_type(a, m, entry, value);
  }
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", std::string(key).c_str(),
                 std::string(value).c_str());
  return TOTE_WARN;
}

/* Applies a line's defaults, then its own tokens (which replace defaults
 * with the same key). */
int parse_line(struct tote_read *a, mtree_state &m, struct tote_entry *entry,
               const mtree_line_entry &line, unsigned &given) {
  int status = TOTE_OK;
  if (line.defaults && !line.defaults->empty()) {
    std::unordered_set<std::string_view> own;
    for (const std::string &token : line.items) own.insert(key_of(token));
    for (const std::string &token : *line.defaults)
      if (own.count(key_of(token)) == 0)
        status = __tote_worse(status, parse_keyword(a, m, entry, token, given));
  }
  for (const std::string &token : line.items)
    status = __tote_worse(status, parse_keyword(a, m, entry, token, given));
  return status;
}

/* ---- Entries ---------------------------------------------------------- */

void directory_up(std::string &dir) {
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) dir.clear();
  else dir.resize(slash);
}

/* Turns one line into the entry.  Sets *skip for an optional file that
 * is missing or has another type on disk. */
int parse_file(struct tote_read *a, mtree_state &m, struct tote_entry *entry, size_t index,
               bool &skip) {
  skip = false;
  mtree_line_entry &line = m.entries[index];
  line.used = true;
  m.filetype = AE_IFREG;
  m.contents.clear();
  tote_entry_set_filetype(entry, AE_IFREG);
  tote_entry_set_size(entry, 0);
  unsigned given = 0;
  int status = parse_line(a, m, entry, line, given);

  std::string saved_dir;
  bool restore_dir = false;
  if (line.full) {
    tote_entry_copy_pathname(entry, line.name.c_str());
    auto same = m.full_paths.find(line.name);
    if (same != m.full_paths.end()) {
      for (size_t later : same->second) {
        if (later <= index || m.entries[later].used) continue;
        m.entries[later].used = true;
        status = __tote_worse(status, parse_line(a, m, entry, m.entries[later], given));
      }
    }
  } else {
    saved_dir = m.current_dir;
    if (!m.current_dir.empty()) m.current_dir.push_back('/');
    m.current_dir += line.name;
    tote_entry_copy_pathname(entry, m.current_dir.c_str());
    restore_dir = m.filetype != AE_IFDIR;
  }
  if (restore_dir) m.current_dir = std::move(saved_dir);

  if ((given & KW_TYPE) == 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
    status = __tote_worse(status, TOTE_WARN);
  }

  const char *pathname = tote_entry_pathname(entry);
  std::string disk_path = !m.contents.empty() ? m.contents : (pathname ? pathname : "");
  struct stat st{};
  bool exists = false;
  if (!disk_path.empty()) {
    if (!mtree_reader::disk_name_is_safe(disk_path)) {
      tote_set_error(a, TOTE_ERRNO_MISC,
                     "Not reading %s from disk: absolute name or \"..\" in it",
                     disk_path.c_str());
      status = __tote_worse(status, TOTE_WARN);
    } else {
      status = __tote_worse(status, mtree_reader::look_up_on_disk(a, disk_path, m.filetype,
                                                                   !m.contents.empty(), st,
                                                                   exists, m.fd));
    }
  }

  if (exists && (st.st_mode & S_IFMT) != m.filetype) {
    m.close_data();
    if (given & KW_OPTIONAL) {
      skip = true;
      return status;
    }
    tote_set_error(a, TOTE_ERRNO_MISC, "mtree specification has different type for %s",
                   pathname ? pathname : "");
    status = __tote_worse(status, TOTE_WARN);
    /* Nothing of a different object describes this entry. */
    exists = false;
  }
  /* Only a regular file provides data. */
  if (m.fd >= 0 && !S_ISREG(st.st_mode)) m.close_data();

  if (exists) {
    if ((m.filetype == AE_IFCHR || m.filetype == AE_IFBLK) && !(given & KW_DEVICE))
      tote_entry_set_rdev(entry, st.st_rdev);
    if (!(given & (KW_GID | KW_GNAME))) tote_entry_set_gid(entry, static_cast<int64_t>(st.st_gid));
    if (!(given & (KW_UID | KW_UNAME))) tote_entry_set_uid(entry, static_cast<int64_t>(st.st_uid));
    if (!(given & KW_MTIME)) tote_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!(given & KW_NLINK))
      tote_entry_set_nlink(entry, st.st_nlink > UINT_MAX ? UINT_MAX
                                                         : static_cast<unsigned int>(st.st_nlink));
    if (!(given & KW_PERM)) tote_entry_set_perm(entry, st.st_mode & 07777);
    /* A directory's or link's st_size is not data to deliver. */
    if (!(given & KW_SIZE) && S_ISREG(st.st_mode)) tote_entry_set_size(entry, st.st_size);
    tote_entry_set_dev(entry, st.st_dev);
    tote_entry_set_ino64(entry, static_cast<int64_t>(st.st_ino));
    struct tote_entry *linked = entry;
    struct tote_entry *spare = nullptr;
    tote_entry_linkify(m.resolver.get(), &linked, &spare);
  } else if (given & KW_OPTIONAL) {
    m.close_data();
    skip = true;
    return status;
  }

  m.data_size = tote_entry_size(entry);
  m.offset = 0;
  return status;
}

/* ---- Format operations ------------------------------------------------ */

int mtree_bid(struct tote_read *a) {
  ssize_t avail = 0;
  const void *p = __tote_read_ahead(a, 6, &avail);
  if (p == nullptr) return -1;
  return std::memcmp(p, "#mtree", 6) == 0 ? 48 : 0;
}

int mtree_read_header(struct tote_read *a, struct tote_entry *entry) {
  mtree_state &m = state_of(a);
  if (!m.parsed) {
    m.parsed = true;
    m.resolver.reset(tote_entry_linkresolver_new());
    if (!m.resolver) {
      tote_set_error(a, ENOMEM, "Can't allocate link resolver");
      return TOTE_FATAL;
    }
    tote_entry_linkresolver_set_strategy(m.resolver.get(), TOTE_FORMAT_MTREE);
    int r = read_mtree_text(a, m);
    if (r != TOTE_OK) return r;
  }
  a->format_code = TOTE_FORMAT_MTREE;
  a->format_name = "mtree";
  m.close_data();
  while (m.position < m.entries.size()) {
    size_t index = m.position++;
    mtree_line_entry &line = m.entries[index];
    if (line.used) continue;
    if (line.name == "..") {
      line.used = true;
      directory_up(m.current_dir);
      continue;
    }
    bool skip = false;
    int r = parse_file(a, m, entry, index, skip);
    if (!skip) return r;
    tote_clear_error(a);
    tote_entry_clear(entry);
  }
  return TOTE_EOF;
}

int mtree_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  mtree_state &m = state_of(a);
  *buffer = nullptr;
  *size = 0;
  *offset = m.offset;
  if (m.fd < 0) {
    *offset = 0;
    return TOTE_EOF;
  }
  if (m.buffer.empty()) {
    m.buffer.resize(kDataBufferSize);
  }
  int64_t left = m.data_size - m.offset;
  if (left <= 0) return TOTE_EOF;
  size_t want = left < static_cast<int64_t>(m.buffer.size()) ? static_cast<size_t>(left)
                                                             : m.buffer.size();
  ssize_t got = __tote_io_read(m.fd, m.buffer.data(), want);
  if (got < 0) {
    tote_set_error(a, errno, "Can't read");
    return TOTE_WARN;
  }
  if (got == 0) return TOTE_EOF;
  *buffer = m.buffer.data();
  *size = static_cast<size_t>(got);
  m.offset += got;
  return TOTE_OK;
}

int mtree_skip(struct tote_read *a) {
  state_of(a).close_data();
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_read_support_format_mtree(struct tote *t) noexcept {
  return __tote_guard(t, [&] {
    __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_mtree");
    auto *a = static_cast<struct tote_read *>(t);
    int r = __tote_read_register_format(a, std::make_unique<mtree_state>(), "mtree", mtree_bid,
                                        nullptr, mtree_read_header, mtree_read_data, mtree_skip,
                                        nullptr);
    if (r != TOTE_OK) return TOTE_OK;
    return TOTE_OK;
  });
}
