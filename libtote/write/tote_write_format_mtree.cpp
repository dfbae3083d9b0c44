/*
 * Mtree writer: a text description of the archived tree instead of its
 * contents.  After a "#mtree" line every entry gets one line, its quoted
 * path followed by keyword=value pairs:
 *
 *   #mtree
 *   /set type=file uname=root uid=0 gname=wheel gid=0 mode=644
 *   etc/motd time=1234567890.000000000 size=120 sha256digest=...
 *
 * Entry data is read only to compute the requested checksum (the POSIX
 * cksum CRC) and digests.  Options choose the keywords, shared "/set"
 * defaults ("use-set"), directories only ("dironly") and an indented,
 * continued layout ("indent").  Names and text values are written with
 * every byte outside a safe set as a backslash and three octal digits,
 * the escape form the mtree reader decodes.
 */
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/tote_crypto.h"

#include "write/tote_write_private.h"

namespace {

/* Keyword bits. */
constexpr unsigned F_CKSUM = 0x1;
constexpr unsigned F_DEV = 0x2;
constexpr unsigned F_FLAGS = 0x8;
constexpr unsigned F_GID = 0x10;
constexpr unsigned F_GNAME = 0x20;
constexpr unsigned F_MD5 = 0x100;
constexpr unsigned F_MODE = 0x200;
constexpr unsigned F_NLINK = 0x400;
constexpr unsigned F_RMD160 = 0x2000;
constexpr unsigned F_SHA1 = 0x4000;
constexpr unsigned F_SIZE = 0x8000;
constexpr unsigned F_SLINK = 0x10000;
constexpr unsigned F_TIME = 0x40000;
constexpr unsigned F_TYPE = 0x80000;
constexpr unsigned F_UID = 0x100000;
constexpr unsigned F_UNAME = 0x200000;
constexpr unsigned F_SHA256 = 0x800000;
constexpr unsigned F_SHA384 = 0x1000000;
constexpr unsigned F_SHA512 = 0x2000000;

// The checksum and the digests are absent here, so entry data is hashed after an option asks for
// it.
constexpr unsigned kDefaultKeys = F_DEV | F_FLAGS | F_GID | F_GNAME | F_MODE | F_NLINK | F_SIZE |
                                  F_SLINK | F_TIME | F_TYPE | F_UID | F_UNAME;
// Pins the default mask to its number: adding or dropping a default, or moving one of its bits,
// stops the build until this value is changed too.
static_assert(kDefaultKeys == 0x3D863A);
constexpr unsigned kAllKeys = F_CKSUM | F_DEV | F_FLAGS | F_GID | F_GNAME | F_MD5 | F_MODE |
                              F_NLINK | F_RMD160 | F_SHA1 | F_SIZE | F_SLINK | F_TIME | F_TYPE |
                              F_UID | F_UNAME | F_SHA256 | F_SHA384 | F_SHA512;
/* Keywords a "/set" line may carry. */
constexpr unsigned kSetKeys = F_FLAGS | F_GID | F_GNAME | F_MODE | F_TYPE | F_UID | F_UNAME;

// Not a cap on the buffer: the size is compared after a whole entry has been appended, so buf can
// run past this by the length of that entry's text.
constexpr size_t kFlushThreshold = 32768;
constexpr size_t kIndentColumn = 16;
// Counted from the keyword column, so 16 + 62 gives the 78 columns that indent_line keeps to where
// words allow.
constexpr size_t kWrapWidth = 62;

struct keyword_option {
  const char *name;
  unsigned bit;
};

// Several names may share one bit. The option name does not decide the spelling in the output:
// asking for "sha256" still writes "sha256digest=", which comes from kDigests.
constexpr keyword_option kKeywordOptions[] = {
    {"cksum", F_CKSUM},         {"device", F_DEV},
    {"flags", F_FLAGS},         {"gid", F_GID},
    {"gname", F_GNAME},         {"md5", F_MD5},
    {"md5digest", F_MD5},       {"mode", F_MODE},
    {"nlink", F_NLINK},         {"rmd160", F_RMD160},
    {"rmd160digest", F_RMD160}, {"ripemd160digest", F_RMD160},
    {"sha1", F_SHA1},           {"sha1digest", F_SHA1},
    {"size", F_SIZE},           {"link", F_SLINK},
    {"time", F_TIME},           {"type", F_TYPE},
    {"uid", F_UID},             {"uname", F_UNAME},
    {"sha256", F_SHA256},       {"sha256digest", F_SHA256},
    {"sha384", F_SHA384},       {"sha384digest", F_SHA384},
    {"sha512", F_SHA512},       {"sha512digest", F_SHA512},
};

/* The digests, in the order their keywords are written. */
struct digest_kind {
  unsigned bit;
  const char *keyword;
  const char *algorithm; /* name for EVP_get_digestbyname */
};

// The position in this table is also the index into mtree_writer::digest and into the array behind
// digest_algorithm, so the three must stay in step. Each keyword carries its leading space and its
// "=", ready to be appended as it is.
constexpr digest_kind kDigests[] = {
    {F_MD5, " md5digest=", "MD5"},          {F_RMD160, " rmd160digest=", "RIPEMD160"},
    {F_SHA1, " sha1digest=", "SHA1"},       {F_SHA256, " sha256digest=", "SHA256"},
    {F_SHA384, " sha384digest=", "SHA384"}, {F_SHA512, " sha512digest=", "SHA512"},
};
constexpr size_t kDigestCount = sizeof(kDigests) / sizeof(kDigests[0]);

/* The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first. */
constexpr struct crc_table {
  uint32_t value[256]{};
  constexpr crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      // One step per bit, top bit first. For i = 1 seven shifts bring the bit to 0x80000000, and
      // the eighth drops it and leaves 0x04C11DB7 as value[1].
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      value[i] = c;
    }
  }
} kCrcTable;

uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t length) {
  // The top byte of the crc and the next data byte together select the table row. Both are at most
  // 255, so the index stays inside the table.
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrcTable.value[(crc >> 24) ^ p[i]];
  return crc;
}

struct entry_deleter {
  void operator()(tote_entry *e) const { tote_entry_free(e); }
};
struct digest_context_deleter {
  void operator()(EVP_MD_CTX *c) const { __tote_EVP_MD_CTX_free(c); }
};

/* The digest algorithms, looked up once; an entry is null when this
 * libcrypto cannot compute that digest (RIPEMD-160 may be missing). */
const EVP_MD *digest_algorithm(size_t index) {
  // A function-local static: the lambda runs on the first call and later calls reuse its result,
  // so each algorithm is probed once per process.
  static const std::array<const EVP_MD *, kDigestCount> algorithms = [] {
    std::array<const EVP_MD *, kDigestCount> found{};
    for (size_t i = 0; i < kDigestCount; ++i) {
      const EVP_MD *md = __tote_EVP_get_digestbyname(kDigests[i].algorithm);
      /* The object may exist while no provider implements it: try it. */
      if (md != nullptr) {
        std::unique_ptr<EVP_MD_CTX, digest_context_deleter> probe(__tote_EVP_MD_CTX_new());
        if (!probe || __tote_EVP_DigestInit_ex(probe.get(), md, nullptr) != 1) md = nullptr;
      }
      found[i] = md;
    }
    return found;
  }();
  return algorithms[index];
}

bool is_digest(unsigned bit) {
  for (size_t i = 0; i < kDigestCount; ++i)
    if (kDigests[i].bit == bit) return true;
  return false;
}

// Bits that are not digests count as available, which lets mtree_options ask this for whatever
// keyword it has matched.
bool digest_available(unsigned bit) {
  for (size_t i = 0; i < kDigestCount; ++i)
    if (kDigests[i].bit == bit) return digest_algorithm(i) != nullptr;
  return true;
}

// The "/set" defaults in force, carried from one entry to the next. A value field means something
// only while its bit is present in keys; after an "/unset" the old text stays behind but is no
// longer consulted.
struct set_record {
  bool output = false;    /* "use-set" */
  bool processed = false; /* a "/set" was written */
  std::string parent;     /* directory part of the path that last decided */
  mode_t type = 0;
  unsigned keys = 0;      /* keywords the "/set" lines define now */
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  mode_t mode = 0;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;
  std::string fflags_text;
};

// Per-archive state. write_header fills entry and starts the sums, write_data feeds them, and
// finish_entry turns both into keywords and gives up the entry.
struct mtree_writer : tote_write_private_data {
  std::unique_ptr<tote_entry, entry_deleter> entry;
  // Holds a complete entry line, since indent_line has to see where the spaces fall before it can
  // break it.
  std::string ebuf; /* the current line, when indenting */
  std::string buf;  /* output not yet handed to the stage */
  bool first = true;
  uint64_t entry_bytes_remaining = 0;
  set_record set;
  // The sums really running for the current entry. It can be smaller than keys: it is 0 for
  // anything but a regular file and lacks digests that could not be started.
  unsigned compute_sum = 0;
  uint32_t crc = 0;
  uint64_t crc_len = 0;
  // Created on first use and then kept, being initialised again for each regular file that needs
  // them.
  std::unique_ptr<EVP_MD_CTX, digest_context_deleter> digest[kDigestCount];
  unsigned keys = kDefaultKeys;
  bool dironly = false;
  bool indent = false;
};

// The cast is unchecked and the pointer is dereferenced at once, so this may be called only while
// format_data holds an mtree_writer.
mtree_writer &state_of(tote_write *a) {
  return *static_cast<mtree_writer *>(a->format.format_data.get());
}

// Left out are controls, space, "#", "=", the backslash, 0x7F and all bytes above it. A raw space
// would end a value early, and a raw backslash would look like the start of an escape.
bool is_safe_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == 0x21 || c == 0x22 || (c >= 0x24 && c <= 0x2F) || (c >= 0x3A && c <= 0x3C) ||
         (c >= 0x3E && c <= 0x40) || c == 0x5B || (c >= 0x5D && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

void mtree_quote(std::string &out, const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
    if (is_safe_byte(*p)) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('\\');
      // Three digits are written even for small values, so a digit that follows in the name cannot
      // be taken as part of the escape. A space (0x20) becomes \040 and the byte 0xC3 becomes
      // \303.
      out.push_back(static_cast<char>('0' + ((*p >> 6) & 3)));
      out.push_back(static_cast<char>('0' + ((*p >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (*p & 7)));
    }
  }
}

void append_format(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string &out, const char *format, ...) {
  char text[128];
  va_list arguments;
  va_start(arguments, format);
  int n = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the full text would have had, which may exceed the array, so the
  // count is capped at the 127 characters actually stored.
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                  : sizeof text - 1);
}

// Folds a missing text and an empty one into null, so callers have a single case for "the entry
// has none".
const char *nonempty(const char *text) { return text != nullptr && text[0] != '\0' ? text : nullptr; }

/* Flags match when both the bits and the text do: names this platform
 * has no bits for are kept as text only. */
bool same_fflags(const set_record &set, const char *text, unsigned long fset, unsigned long fclear) {
  // A null text matches nothing, even when both bit masks agree, so an entry without flags does
  // not count as equal to a default.
  return fset == set.fflags_set && fclear == set.fflags_clear && text != nullptr &&
         set.fflags_text == text;
}

/* Directory part of a path, up to and including its last '/'. */
std::string directory_part(const char *path) {
  // "etc/motd" gives "etc/", while "motd" gives an empty string, which stands for the top level.
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? std::string() : std::string(path, static_cast<size_t>(slash - path + 1));
}

/* Moves the line in ebuf into buf: the path, then the keywords from
 * column 16, continued with " \" when a line would pass column 78. */
void indent_line(mtree_writer &w) {
  const std::string &s = w.ebuf;
  std::string &out = w.buf;
  const std::string pad(kIndentColumn, ' ');
  size_t x = 0;
  while (x < s.size() && s[x] == ' ') ++x;
  size_t r = s.find(' ', x);
  // With no space there are no keywords, just the path and its newline, so the line is copied
  // unchanged.
  if (r == std::string::npos) {
    out.append(s, x, std::string::npos);
    w.ebuf.clear();
    return;
  }
  out.append(s, x, r - x);
  // A path of 16 bytes or more gets a line to itself and the keywords start on the next one. A
  // shorter path is padded: "etc/motd" has 8 bytes and gets 8 spaces.
  if (r - x >= kIndentColumn) out.append(" \\\n").append(pad);
  else out.append(kIndentColumn - (r - x), ' ');

  size_t line_start = r + 1;
  size_t pending = std::string::npos; /* last space that fitted */
  size_t pos = line_start;
  for (;;) {
    size_t space = s.find(' ', pos);
    if (space == std::string::npos) break;
    // Breaks at the last space that fitted. If none did, a single word is wider than the limit and
    // is kept whole, with the break after it: " sha512digest=" and its 128 hex digits cannot be
    // split. Scanning then resumes from the start of the new line.
    if (space - line_start > kWrapWidth) {
      size_t cut = pending != std::string::npos ? pending : space;
      out.append(s, line_start, cut - line_start).append(" \\\n").append(pad);
      line_start = cut + 1;
      pending = std::string::npos;
      pos = line_start;
      continue;
    }
    pending = space;
    pos = space + 1;
  }
  // The loop measures a word when it finds the space after it, so the last word is still
  // unmeasured here. The newline is not counted in its width.
  size_t rest = s.size() - line_start;
  if (rest > 0 && s.back() == '\n') --rest;
  // If the last word makes the line too wide, one more break goes before it. Without an earlier
  // space on this line there is nowhere to break, and the rest is written as it is.
  if (pending != std::string::npos && rest > kWrapWidth) {
    out.append(s, line_start, pending - line_start).append(" \\\n").append(pad);
    line_start = pending + 1;
  }
  out.append(s, line_start, std::string::npos);
  w.ebuf.clear();
}

/* Decides whether this entry starts new "/set" defaults, and writes them. */
void set_decision(mtree_writer &w, tote_entry *entry) {
  const mode_t type = tote_entry_filetype(entry);
  mode_t deciding;
  if (w.dironly) {
    if (type != AE_IFDIR) return;
    deciding = AE_IFDIR;
  } else {
    /* Files decide; a directory's line precedes its files' /set. */
    if (type == AE_IFDIR || type == AE_IFIFO || type == AE_IFCHR || type == AE_IFBLK ||
        type == AE_IFLNK || type == AE_IFSOCK)
      return;
    deciding = AE_IFREG;
  }
  const char *path = tote_entry_pathname(entry);
  std::string dir = directory_part(path != nullptr ? path : "");
  // The first deciding entry must get past this test: parent starts out empty, which would
  // otherwise equal the directory of a top-level file. After that a new decision is made when the
  // directory differs from the previous one, so etc/motd and etc/passwd share one.
  if (w.set.processed) {
    if (dir == w.set.parent) return;
  }
  w.set.parent = dir;

  set_record &set = w.set;
  // A default is considered only if its keyword was requested and is one that "/set" may carry.
  unsigned candidates = w.keys & kSetKeys;
  const int64_t uid = tote_entry_uid(entry);
  const int64_t gid = tote_entry_gid(entry);
  const mode_t perm = tote_entry_mode(entry) & 07777;
  const char *uname = nonempty(tote_entry_uname(entry));
  const char *gname = nonempty(tote_entry_gname(entry));
  const char *fflags = nonempty(tote_entry_fflags_text(entry));
  unsigned long fset = 0, fclear = 0;
  tote_entry_fflags(entry, &fset, &fclear);
  if (set.processed) {
    // From the second decision on, the line lists just what changed. With uid 0 and gid 0 in
    // force, a file with uid 1001 and gid 0 yields "/set uid=1001". The type is given once, with
    // the first decision.
    candidates &= ~F_TYPE;
    if ((set.keys & F_UID) && uid == set.uid) candidates &= ~F_UID;
    if ((set.keys & F_UNAME) && uname != nullptr && set.uname == uname) candidates &= ~F_UNAME;
    if ((set.keys & F_GID) && gid == set.gid) candidates &= ~F_GID;
    if ((set.keys & F_GNAME) && gname != nullptr && set.gname == gname) candidates &= ~F_GNAME;
    if ((set.keys & F_MODE) && perm == set.mode) candidates &= ~F_MODE;
    if ((set.keys & F_FLAGS) && same_fflags(set, fflags, fset, fclear)) candidates &= ~F_FLAGS;
  }

  std::string set_list, unset_list;
  unsigned unset_keys = 0;
  if (candidates & F_TYPE) {
    set_list.append(deciding == AE_IFDIR ? " type=dir" : " type=file");
    set.type = deciding;
  }
  if (candidates & F_UNAME) {
    if (uname != nullptr) {
      set_list.append(" uname=");
      mtree_quote(set_list, uname);
      set.uname = uname;
    } else {
      // An entry without a name cannot supply a default. One set earlier is withdrawn through
      // "/unset"; if there was none, nothing is written. The group name and flags below follow the
      // same pattern.
      candidates &= ~F_UNAME;
      if (set.keys & F_UNAME) {
        unset_list.append(" uname");
        unset_keys |= F_UNAME;
      }
    }
  }
  if (candidates & F_UID) {
    append_format(set_list, " uid=%jd", static_cast<intmax_t>(uid));
    set.uid = uid;
  }
  if (candidates & F_GNAME) {
    if (gname != nullptr) {
      set_list.append(" gname=");
      mtree_quote(set_list, gname);
      set.gname = gname;
    } else {
      candidates &= ~F_GNAME;
      if (set.keys & F_GNAME) {
        unset_list.append(" gname");
        unset_keys |= F_GNAME;
      }
    }
  }
  if (candidates & F_GID) {
    append_format(set_list, " gid=%jd", static_cast<intmax_t>(gid));
    set.gid = gid;
  }
  if (candidates & F_MODE) {
    append_format(set_list, " mode=%o", static_cast<unsigned>(perm));
    set.mode = perm;
  }
  if (candidates & F_FLAGS) {
    if (fflags != nullptr) {
      set_list.append(" flags=");
      mtree_quote(set_list, fflags);
      set.fflags_set = fset;
      set.fflags_clear = fclear;
      set.fflags_text = fflags;
    } else {
      candidates &= ~F_FLAGS;
      if (set.keys & F_FLAGS) {
        unset_list.append(" flags");
        unset_keys |= F_FLAGS;
      }
    }
  }
  // These go straight to buf, even when indenting, because they are lines of their own and must
  // come ahead of the entry's path.
  if (!unset_list.empty()) w.buf.append("/unset").append(unset_list).append("\n");
  if (!set_list.empty()) w.buf.append("/set").append(set_list).append("\n");
  /* Keywords not set again keep their earlier "/set" values. */
  set.keys = (set.keys | candidates) & ~unset_keys;
  set.processed = true;
  // With directories only, the first directory's values serve for the whole archive. The defaults
  // stay recorded, so finish_entry goes on comparing against them.
  if (w.dironly) set.output = false;
}

// The buffer is emptied whether or not the write succeeds, and any result other than TOTE_OK is
// turned into TOTE_FATAL.
int flush_buffer(tote_write *a, mtree_writer &w) {
  if (w.buf.empty()) return TOTE_OK;
  int r = __tote_write_output(a, w.buf.data(), w.buf.size());
  w.buf.clear();
  return r == TOTE_OK ? TOTE_OK : TOTE_FATAL;
}

int mtree_write_header(tote_write *a, struct tote_entry *entry) {
  mtree_writer &w = state_of(a);
  // The keywords are written in finish_entry, after the data, and that call is not given the
  // entry, so a copy is held until then.
  w.entry.reset(tote_entry_clone(entry));
  if (!w.entry) {
    tote_set_error(a, ENOMEM, "Can't allocate mtree entry");
    return TOTE_FATAL;
  }
  try {
    if (w.first) {
      w.first = false;
      w.buf.append("#mtree\n");
    }
    // Must run before the path is appended: without indenting the path goes directly into buf, and
    // a "/set" line after it would land in the middle of the entry's line.
    if (w.set.output) set_decision(w, entry);
    const bool is_dir = tote_entry_filetype(entry) == AE_IFDIR;
    if (!w.dironly || is_dir) {
      const char *path = tote_entry_pathname(entry);
      // Only the first half of the line. finish_entry appends the keywords to the same string, so
      // nothing else may be added to it in between.
      mtree_quote(w.indent ? w.ebuf : w.buf, path != nullptr ? path : "");
    }
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate memory");
    return TOTE_FATAL;
  }
  const int64_t size = tote_entry_size(entry);
  // A negative size counts as 0, since the cast to unsigned would turn it into a huge allowance.
  w.entry_bytes_remaining = size > 0 ? static_cast<uint64_t>(size) : 0;

  w.compute_sum = 0;
  if (tote_entry_filetype(entry) == AE_IFREG) {
    if (w.keys & F_CKSUM) {
      w.compute_sum |= F_CKSUM;
      w.crc = 0;
      w.crc_len = 0;
    }
    for (size_t i = 0; i < kDigestCount; ++i) {
      if ((w.keys & kDigests[i].bit) == 0) continue;
      const EVP_MD *md = digest_algorithm(i);
      // A digest that cannot be computed is skipped, and its keyword is then absent from the
      // entry's line.
      if (md == nullptr) continue;
      if (!w.digest[i]) w.digest[i].reset(__tote_EVP_MD_CTX_new());
      // The bit is set only after a successful start, which is what lets write_data and
      // append_sums use the context without testing it again.
      if (w.digest[i] && __tote_EVP_DigestInit_ex(w.digest[i].get(), md, nullptr) == 1)
        w.compute_sum |= kDigests[i].bit;
    }
  }
  return TOTE_OK;
}

ssize_t mtree_write_data(tote_write *a, const void *buffer, size_t length) {
  mtree_writer &w = state_of(a);
  /* Bytes past the size given in the header are not part of the entry. */
  if (length > w.entry_bytes_remaining) length = static_cast<size_t>(w.entry_bytes_remaining);
  // With a size of 100, two writes of 60 bytes are accepted as 60 and 40, and a further one as 0.
  // The returned count reflects this.
  w.entry_bytes_remaining -= length;
  // No sums are needed for a list of directories, but the bytes are still reported as taken.
  if (w.dironly) return static_cast<ssize_t>(length);
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  if (w.compute_sum & F_CKSUM) {
    w.crc = crc_update(w.crc, p, length);
    w.crc_len += length;
  }
  for (size_t i = 0; i < kDigestCount; ++i)
    if (w.compute_sum & kDigests[i].bit) __tote_EVP_DigestUpdate(w.digest[i].get(), p, length);
  return static_cast<ssize_t>(length);
}

void append_type_keywords(std::string &line, tote_entry *entry, unsigned keys) {
  const bool type_key = (keys & F_TYPE) != 0;
  switch (tote_entry_filetype(entry)) {
    case AE_IFIFO:
      if (type_key) line.append(" type=fifo");
      break;
    case AE_IFCHR:
    case AE_IFBLK:
      if (type_key) line.append(tote_entry_filetype(entry) == AE_IFCHR ? " type=char" : " type=block");
      if (keys & F_DEV)
        append_format(line, " device=native,%ju,%ju",
                      static_cast<uintmax_t>(tote_entry_rdevmajor(entry)),
                      static_cast<uintmax_t>(tote_entry_rdevminor(entry)));
      break;
    case AE_IFDIR:
      if (type_key) line.append(" type=dir");
      break;
    case AE_IFLNK: {
      if (type_key) line.append(" type=link");
      if (keys & F_SLINK) {
        // A link without a target still gets the keyword, with an empty value.
        const char *target = tote_entry_symlink(entry);
        line.append(" link=");
        mtree_quote(line, target != nullptr ? target : "");
      }
      break;
    }
    case AE_IFSOCK:
      if (type_key) line.append(" type=socket");
      break;
    // Takes regular files and also any type not named above, which is therefore described as a
    // file.
    default:
      if (type_key) line.append(" type=file");
      if (keys & F_SIZE) append_format(line, " size=%jd", static_cast<intmax_t>(tote_entry_size(entry)));
      break;
  }
}

void append_sums(mtree_writer &w, std::string &line) {
  if (w.compute_sum & F_CKSUM) {
    /* The length follows the data, least significant byte first, up to
     * its last non-zero byte. */
    uint32_t crc = w.crc;
    // A length of 300 (0x012C) feeds 0x2C and then 0x01. A length of 0 feeds nothing, so an empty
    // file ends with crc 0 and prints its complement, 4294967295.
    for (uint64_t len = w.crc_len; len != 0; len >>= 8) {
      unsigned char byte = static_cast<unsigned char>(len & 0xff);
      crc = crc_update(crc, &byte, 1);
    }
    append_format(line, " cksum=%ju", static_cast<uintmax_t>(~crc & 0xffffffffu));
  }
  for (size_t i = 0; i < kDigestCount; ++i) {
    if ((w.compute_sum & kDigests[i].bit) == 0) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    // Finalised before the keyword is appended, so a failure leaves no keyword without a value in
    // the line.
    if (__tote_EVP_DigestFinal_ex(w.digest[i].get(), md, &md_length) != 1) continue;
    line.append(kDigests[i].keyword);
    static const char hex[] = "0123456789abcdef";
    for (unsigned int k = 0; k < md_length; ++k) {
      line.push_back(hex[md[k] >> 4]);
      line.push_back(hex[md[k] & 15]);
    }
  }
  // The contexts are finalised now. Clearing the bits keeps a later write_data from updating them
  // before the next header starts them afresh.
  w.compute_sum = 0;
}

void append_text(std::string &line, const char *keyword, const char *text, unsigned wanted,
                 unsigned set_defines) {
  // Nothing is written for a missing text unless a default is in force. A text equal to the
  // default does not get this far, as the caller has already cleared its bit.
  if (!wanted || (text == nullptr && !set_defines)) return;
  line.append(keyword);
  if (text != nullptr) mtree_quote(line, text);
}

int mtree_finish_entry(tote_write *a) {
  mtree_writer &w = state_of(a);
  // Taking ownership here frees the copy on each way out of this function, and a second call
  // without a new header finds null and fails.
  std::unique_ptr<tote_entry, entry_deleter> entry(w.entry.release());
  if (!entry) {
    tote_set_error(a, EINVAL, "Finished entry without being open first.");
    return TOTE_FATAL;
  }
  tote_entry *e = entry.get();
  const mode_t type = tote_entry_filetype(e);
  if (w.dironly && type != AE_IFDIR) return TOTE_OK;

  try {
    // A local copy, because keywords covered by "/set" are dropped for this entry alone. With
    // "/set uid=0 gid=0" in force, an entry with uid 0 and gid 5 writes just "gid=5".
    unsigned keys = w.keys;
    const set_record &set = w.set;
    if (set.keys != 0) {
      const char *uname = nonempty(tote_entry_uname(e));
      const char *gname = nonempty(tote_entry_gname(e));
      const char *fflags = nonempty(tote_entry_fflags_text(e));
      unsigned long fset = 0, fclear = 0;
      tote_entry_fflags(e, &fset, &fclear);
      if ((set.keys & F_GID) && tote_entry_gid(e) == set.gid) keys &= ~F_GID;
      if ((set.keys & F_GNAME) && gname != nullptr && set.gname == gname) keys &= ~F_GNAME;
      if ((set.keys & F_UID) && tote_entry_uid(e) == set.uid) keys &= ~F_UID;
      if ((set.keys & F_UNAME) && uname != nullptr && set.uname == uname) keys &= ~F_UNAME;
      if ((set.keys & F_FLAGS) && same_fflags(set, fflags, fset, fclear)) keys &= ~F_FLAGS;
      if ((set.keys & F_MODE) && (tote_entry_mode(e) & 07777) == set.mode) keys &= ~F_MODE;
      // The recorded type is either directory or regular file, so links, devices and the like keep
      // their own "type=".
      if ((set.keys & F_TYPE) && ((set.type == AE_IFDIR && type == AE_IFDIR) ||
                                  (set.type == AE_IFREG && type == AE_IFREG)))
        keys &= ~F_TYPE;
    }

    std::string &line = w.indent ? w.ebuf : w.buf;
    // A count of 1 is left implicit, and directories get no link count at all.
    if ((keys & F_NLINK) && tote_entry_nlink(e) != 1 && type != AE_IFDIR)
      append_format(line, " nlink=%u", tote_entry_nlink(e));
    /* A text the entry lacks while "/set" gives one is written empty, so
     * the entry does not inherit the default. */
    append_text(line, " gname=", nonempty(tote_entry_gname(e)), keys & F_GNAME,
                set.keys & F_GNAME);
    append_text(line, " uname=", nonempty(tote_entry_uname(e)), keys & F_UNAME,
                set.keys & F_UNAME);
    append_text(line, " flags=", nonempty(tote_entry_fflags_text(e)), keys & F_FLAGS,
                set.keys & F_FLAGS);
    /* Nine digits: a fraction is read as a decimal fraction of a second
     * by other readers, so "5 ns" must be ".000000005", not ".5". */
    if (keys & F_TIME)
      append_format(line, " time=%jd.%09jd", static_cast<intmax_t>(tote_entry_mtime(e)),
                    static_cast<intmax_t>(tote_entry_mtime_nsec(e)));
    if (keys & F_MODE)
      append_format(line, " mode=%o", static_cast<unsigned>(tote_entry_mode(e) & 07777));
    if (keys & F_GID) append_format(line, " gid=%jd", static_cast<intmax_t>(tote_entry_gid(e)));
    if (keys & F_UID) append_format(line, " uid=%jd", static_cast<intmax_t>(tote_entry_uid(e)));
    append_type_keywords(line, e, keys);
    // Uses the sums started in the header rather than keys, so an option changed in mid-entry
    // cannot ask for a digest that was not begun.
    append_sums(w, line);
    line.push_back('\n');
    if (w.indent) indent_line(w);
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate memory");
    return TOTE_FATAL;
  }
  if (w.buf.size() > kFlushThreshold) return flush_buffer(a, w);
  return TOTE_OK;
}

int mtree_finish(tote_write *a) {
  /* Text needs no padding to whole blocks. */
  a->bytes_in_last_block = 1;
  if (a->compressor.write == nullptr) return TOTE_OK;
  // Sends whatever stayed below the threshold. The "#mtree" line is added with the first header,
  // so an archive without entries has an empty buffer and writes nothing.
  return flush_buffer(a, state_of(a));
}

int mtree_destroy(tote_write *a) {
  // Frees the whole writer: the digest contexts, any text not yet flushed and the copy of an
  // unfinished entry.
  a->format.format_data.reset();
  return TOTE_OK;
}

// A null value switches the option off and any other value switches it on; the text of the value
// is not looked at. Options apply in the order given, so "all" turned off and then "size" turned
// on leaves size alone.
int mtree_options(tote_write *a, const char *key, const char *value) {
  mtree_writer &w = state_of(a);
  if (std::strcmp(key, "all") == 0) {
    unsigned all = kAllKeys;
    /* Digests this libcrypto cannot compute are left out quietly. */
    if (!digest_available(F_RMD160)) all &= ~F_RMD160;
    if (value != nullptr) w.keys |= all;
    else w.keys &= ~kAllKeys;
    return TOTE_OK;
  }
  if (std::strcmp(key, "dironly") == 0) {
    w.dironly = value != nullptr;
    return TOTE_OK;
  }
  if (std::strcmp(key, "indent") == 0) {
    w.indent = value != nullptr;
    return TOTE_OK;
  }
  if (std::strcmp(key, "use-set") == 0) {
    w.set.output = value != nullptr;
    return TOTE_OK;
  }
  for (const keyword_option &option : kKeywordOptions) {
    if (std::strcmp(key, option.name) != 0) continue;
    // Handled ahead of the digest checks, so a digest can be switched off even where libcrypto is
    // absent.
    if (value == nullptr) {
      w.keys &= ~option.bit;
      return TOTE_OK;
    }
    /* Without libcrypto no digest can be made: say why.  A digest this
     * libcrypto lacks is reported as unsupported. */
    if (is_digest(option.bit) && __tote_crypto_require(a) != TOTE_OK) return TOTE_FATAL;
    // Non-digest keywords pass this test. For a digest that cannot be computed the key set stays
    // as it was.
    if (!digest_available(option.bit)) return TOTE_WARN;
    w.keys |= option.bit;
    return TOTE_OK;
  }
  // Reached for a key that matches neither a switch nor a keyword.
  return TOTE_WARN;
}

}  // namespace

extern "C" int tote_write_set_format_mtree(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_mtree");
    __tote_write_replace_format(a);
    // The callbacks installed below dereference this state without a null check, so it has to be
    // in place together with them.
    a->format.format_data = std::make_unique<mtree_writer>();
    a->pad_uncompressed = 0;
    a->format.format_name = "mtree";
    a->format.options = mtree_options;
    a->format.write_header = mtree_write_header;
    a->format.write_data = mtree_write_data;
    a->format.finish_entry = mtree_finish_entry;
    a->format.finish = mtree_finish;
    a->format.destroy = mtree_destroy;
    a->format_code = TOTE_FORMAT_MTREE;
    a->format_name = "mtree";
    return TOTE_OK;
  });
}
