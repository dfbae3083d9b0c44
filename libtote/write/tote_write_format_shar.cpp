/*
 * Shell archive writer.  The output is a Bourne shell script that
 * recreates the archived tree when run:
 *
 *   #!/bin/sh
 *   # This is a shell archive
 *   echo x 'd/a b'
 *   mkdir -p 'd' > /dev/null 2>&1
 *   sed 's/^X//' > 'd/a b' << 'SHAR_END'
 *   Xfile contents, every line prefixed with X
 *   SHAR_END
 *   exit
 *
 * The plain flavour embeds file contents as text through sed; the dump
 * flavour uuencodes every file and also restores owner, mode and file
 * flags.  Every name that reaches a command is one single-quoted shell
 * word (a quote inside it is written '\''), so no name can end the word
 * or run code, and a name starting with "-" gets a "./" in front so that
 * commands never take it for an option.
 */
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "write/tote_write_private.h"

namespace {

/* Script text is handed to the stage in pieces of about this size. */
constexpr size_t kFlushSize = 65536;
constexpr size_t kUuLineBytes = 45;

struct entry_deleter {
  void operator()(struct tote_entry *e) const { tote_entry_free(e); }
};
using entry_ptr = std::unique_ptr<struct tote_entry, entry_deleter>;

struct shar_state : tote_write_private_data {
  bool dump = false;
  bool end_of_line = false;
  entry_ptr entry;
  bool has_data = false;
  bool last_dir_set = false;
  std::string last_dir;
  unsigned char outbuff[kUuLineBytes] = {};
  size_t outpos = 0;
  bool wrote_header = false;
  std::string work;
  std::string quoted_name;
  /* Data bytes written for the current file (plain flavour). */
  uint64_t data_bytes = 0;
  /* The current file holds a NUL byte, which no shell keeps in a
   * here-document (plain flavour). */
  bool has_nul = false;
  /* Directory modes, applied at the end so that a read-only directory
   * can still receive its contents. */
  std::vector<std::string> deferred;
};

shar_state &state_of(tote_write *a) {
  return *static_cast<shar_state *>(a->format.format_data.get());
}

/* One single-quoted shell word holding `text` exactly. */
void shar_quote(std::string &out, const char *text) {
  out += '\'';
  if (text[0] == '-') out += "./";
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  out += '\'';
}

std::string quoted(const char *text) {
  std::string out;
  shar_quote(out, text);
  return out;
}

/* The name on a uuencode "begin" line, which no shell reads: special
 * characters escaped with a backslash, a newline written as "\n". */
void shar_quote_plain(std::string &out, const char *text) {
  static const char special[] = "\n \t'`\";&<>()|*?{}[]\\$!#^~";
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else {
      if (std::strchr(special, *p) != nullptr) out += '\\';
      out += *p;
    }
  }
}

void append_octal(std::string &out, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

int flush_work(tote_write *a, shar_state &shar) {
  if (shar.work.empty()) return TOTE_OK;
  int r = __tote_write_output(a, shar.work.data(), shar.work.size());
  shar.work.clear();
  return r == TOTE_OK ? TOTE_OK : TOTE_FATAL;
}

/* Makes sure the script creates the parent directory of a non-directory. */
void ensure_parent(shar_state &shar, const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = path.substr(0, slash);
  if (parent.empty() || parent == ".") return;
  if (shar.last_dir_set) {
    if (parent == shar.last_dir) return;
    if (shar.last_dir.size() > parent.size() &&
        shar.last_dir.compare(0, parent.size(), parent) == 0 &&
        shar.last_dir[parent.size()] == '/')
      return;
  }
  shar.work += "mkdir -p ";
  shar_quote(shar.work, parent.c_str());
  shar.work += " > /dev/null 2>&1\n";
  shar.last_dir = parent;
  shar.last_dir_set = true;
}

int shar_write_header(tote_write *a, struct tote_entry *entry) {
  shar_state &shar = state_of(a);
  std::string &w = shar.work;
  if (!shar.wrote_header) {
    w += "#!/bin/sh\n# This is a shell archive\n";
    shar.wrote_header = true;
  }
  shar.entry.reset(tote_entry_clone(entry));
  if (!shar.entry) __tote_errx(1, "Out of memory");
  shar.has_data = false;

  const char *path_text = tote_entry_pathname(entry);
  const std::string path = path_text != nullptr ? path_text : "";
  const mode_t type = tote_entry_filetype(entry);
  const char *hardlink = tote_entry_hardlink(entry);
  const char *symlink = tote_entry_symlink(entry);
  switch (type) {
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
      tote_entry_set_size(entry, 0);
      break;
    case AE_IFDIR:
      tote_entry_set_size(entry, 0);
      if (path == "." || path == "./") {
        shar.entry.reset();
        return TOTE_OK;
      }
      break;
    case AE_IFREG:
      break;
    default:
      tote_entry_set_size(entry, 0);
      if (hardlink == nullptr && symlink == nullptr) {
        shar.entry.reset();
        tote_set_error(a, TOTE_ERRNO_MISC, "shar format cannot archive this");
        return TOTE_WARN;
      }
      break;
  }
  tote_entry_set_size(shar.entry.get(), tote_entry_size(entry));
  if (path.empty()) {
    shar.entry.reset();
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid filename");
    return TOTE_WARN;
  }

  shar.quoted_name.clear();
  shar_quote(shar.quoted_name, path.c_str());
  const std::string &q = shar.quoted_name;
  w += "echo x " + q + "\n";

  if (type != AE_IFDIR) ensure_parent(shar, path);

  if (hardlink != nullptr) {
    w += "ln -f " + quoted(hardlink) + " " + q + "\n";
  } else if (symlink != nullptr) {
    w += "ln -fs " + quoted(symlink) + " " + q + "\n";
  } else if (type == AE_IFIFO) {
    w += "mkfifo " + q + "\n";
  } else if (type == AE_IFCHR || type == AE_IFBLK) {
    w += "mknod " + q + (type == AE_IFCHR ? " c " : " b ");
    w += std::to_string(static_cast<unsigned long>(tote_entry_rdevmajor(entry))) + " ";
    w += std::to_string(static_cast<unsigned long>(tote_entry_rdevminor(entry))) + "\n";
  } else if (type == AE_IFDIR) {
    w += "mkdir -p " + q + " > /dev/null 2>&1\n";
    shar.last_dir = path;
    if (shar.last_dir.size() > 1 && shar.last_dir.back() == '/') shar.last_dir.pop_back();
    shar.last_dir_set = true;
  } else if (tote_entry_size(entry) == 0) {
    w += "test -e " + q + " || :> " + q + "\n";
  } else if (shar.dump) {
    /* uudecode writes to its standard output, so the name on the
     * "begin" line is never used to open a file. */
    w += "uudecode -o /dev/stdout > " + q + " << 'SHAR_END'\nbegin ";
    append_octal(w, tote_entry_mode(entry) & 0777);
    w += ' ';
    shar_quote_plain(w, path.c_str());
    w += '\n';
    shar.has_data = true;
  } else {
    w += "sed 's/^X//' > " + q + " << 'SHAR_END'\n";
    shar.has_data = true;
  }
  if (shar.has_data) {
    shar.end_of_line = true;
    shar.outpos = 0;
    shar.data_bytes = 0;
    shar.has_nul = false;
  }
  return TOTE_OK;
}

ssize_t shar_write_data_sed(tote_write *a, const void *buffer, size_t n) {
  shar_state &shar = state_of(a);
  if (!shar.has_data || n == 0) return 0;
  std::string &w = shar.work;
  const char *p = static_cast<const char *>(buffer);
  if (w.size() + 2 >= kFlushSize && flush_work(a, shar) != TOTE_OK) return TOTE_FATAL;
  if (shar.end_of_line) {
    w += 'X';
    shar.end_of_line = false;
  }
  for (size_t i = 0; i < n; ++i) {
    w += p[i];
    if (p[i] == '\n') {
      if (i + 1 < n)
        w += 'X';
      else
        shar.end_of_line = true;
    }
    if (w.size() >= kFlushSize - 2 && flush_work(a, shar) != TOTE_OK) return TOTE_FATAL;
  }
  shar.data_bytes += n;
  if (!shar.has_nul && std::memchr(p, '\0', n) != nullptr) shar.has_nul = true;
  return static_cast<ssize_t>(n);
}

char uu_char(unsigned value) { return value == 0 ? '`' : static_cast<char>(value + 0x20); }

void uuencode_line(std::string &w, const unsigned char *p, size_t n) {
  w += uu_char(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = p[i];
    const unsigned b1 = i + 1 < n ? p[i + 1] : 0;
    const unsigned b2 = i + 2 < n ? p[i + 2] : 0;
    const unsigned group = (b0 << 16) | (b1 << 8) | b2;
    w += uu_char((group >> 18) & 0x3f);
    w += uu_char((group >> 12) & 0x3f);
    w += uu_char((group >> 6) & 0x3f);
    w += uu_char(group & 0x3f);
  }
  w += '\n';
}

ssize_t shar_write_data_uuencode(tote_write *a, const void *buffer, size_t n) {
  shar_state &shar = state_of(a);
  if (!shar.has_data) return 0;
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  size_t left = n;
  if (shar.outpos > 0) {
    size_t take = kUuLineBytes - shar.outpos;
    if (take > left) take = left;
    std::memcpy(shar.outbuff + shar.outpos, p, take);
    shar.outpos += take;
    p += take;
    left -= take;
    if (shar.outpos < kUuLineBytes) return static_cast<ssize_t>(n);
    uuencode_line(shar.work, shar.outbuff, kUuLineBytes);
    shar.outpos = 0;
  }
  while (left >= kUuLineBytes) {
    uuencode_line(shar.work, p, kUuLineBytes);
    p += kUuLineBytes;
    left -= kUuLineBytes;
    if (shar.work.size() >= kFlushSize && flush_work(a, shar) != TOTE_OK) return TOTE_FATAL;
  }
  std::memcpy(shar.outbuff, p, left);
  shar.outpos = left;
  return static_cast<ssize_t>(n);
}

int shar_finish_entry(tote_write *a) {
  shar_state &shar = state_of(a);
  if (!shar.entry) return TOTE_OK;
  std::string &w = shar.work;
  struct tote_entry *e = shar.entry.get();
  const char *path = tote_entry_pathname(e);
  if (shar.dump) {
    if (shar.has_data) {
      if (shar.outpos > 0) uuencode_line(w, shar.outbuff, shar.outpos);
      shar.outpos = 0;
      w += "`\nend\nSHAR_END\n";
    }
    const mode_t type = tote_entry_filetype(e);
    const bool is_symlink = tote_entry_symlink(e) != nullptr;
    const std::string q = quoted(path);
    const char *uname = tote_entry_uname(e);
    const char *gname = tote_entry_gname(e);
    /* Ownership first: changing the owner clears set-ID bits. */
    if (uname != nullptr || gname != nullptr) {
      w += is_symlink ? "chown -h " : "chown ";
      if (uname != nullptr) shar_quote(w, uname);
      w += ':';
      if (gname != nullptr) shar_quote(w, gname);
      w += " " + q + "\n";
    }
    /* chmod follows a symbolic link and would change its target. */
    if (!is_symlink) {
      std::string line = "chmod ";
      append_octal(line, tote_entry_mode(e) & 07777);
      line += " " + q + "\n";
      if (type == AE_IFDIR)
        shar.deferred.push_back(std::move(line));
      else
        w += line;
    }
    const char *flags = tote_entry_fflags_text(e);
    if (flags != nullptr && flags[0] != '\0') {
      w += is_symlink ? "chflags -h " : "chflags ";
      shar_quote(w, flags);
      w += " " + q + "\n";
    }
  } else if (shar.has_data) {
    if (!shar.end_of_line) {
      w += "\nSHAR_END\n";
      /* The here-document had to end in a newline the file does not
       * have: cut the file back to its real length. */
      w += "dd if=/dev/null of=" + shar.quoted_name + " bs=1 seek=" +
           std::to_string(shar.data_bytes) + " > /dev/null 2>&1\n";
    } else {
      w += "SHAR_END\n";
    }
  }
  /* The script is complete either way; the file it recreates is not. */
  const bool lost_nul = !shar.dump && shar.has_data && shar.has_nul;
  shar.entry.reset();
  shar.has_data = false;
  shar.has_nul = false;
  if (w.size() >= kFlushSize && flush_work(a, shar) != TOTE_OK) return TOTE_FATAL;
  if (lost_nul) {
    tote_set_error(a, TOTE_ERRNO_MISC,
                   "File contains NUL bytes, which a plain shar cannot carry; it needs the "
                   "shar dump format");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int shar_finish(tote_write *a) {
  shar_state &shar = state_of(a);
  if (!shar.wrote_header || a->compressor.write == nullptr) return TOTE_OK;
  /* Deepest directories last in, first out, so parents come after their
   * children. */
  for (auto it = shar.deferred.rbegin(); it != shar.deferred.rend(); ++it) shar.work += *it;
  shar.deferred.clear();
  shar.work += "exit\n";
  if (flush_work(a, shar) != TOTE_OK) return TOTE_FATAL;
  a->bytes_in_last_block = 1;
  return TOTE_OK;
}

int shar_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

/* Script text is kept in standard strings; running out of memory for it
 * throws, and the guard of the public call that got here reports it. */
template <auto Operation, typename... Args>
auto guarded(tote_write *a, Args... args) {
  return Operation(a, args...);
}

int guarded_header(tote_write *a, struct tote_entry *e) {
  return guarded<shar_write_header>(a, e);
}
ssize_t guarded_sed(tote_write *a, const void *b, size_t n) {
  return guarded<shar_write_data_sed>(a, b, n);
}
ssize_t guarded_uuencode(tote_write *a, const void *b, size_t n) {
  return guarded<shar_write_data_uuencode>(a, b, n);
}
int guarded_finish_entry(tote_write *a) { return guarded<shar_finish_entry>(a); }
int guarded_finish(tote_write *a) { return guarded<shar_finish>(a); }

}  // namespace

extern "C" int tote_write_set_format_shar(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_shar");
    __tote_write_replace_format(a);
    a->format.format_data = std::make_unique<shar_state>();
    a->pad_uncompressed = 0;
    a->format.format_name = "shar";
    a->format.write_header = guarded_header;
    a->format.write_data = guarded_sed;
    a->format.finish_entry = guarded_finish_entry;
    a->format.finish = guarded_finish;
    a->format.destroy = shar_destroy;
    a->format_code = TOTE_FORMAT_SHAR_BASE;
    a->format_name = "shar";
    return TOTE_OK;
  });
}

extern "C" int tote_write_set_format_shar_dump(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_shar_dump");
    int r = tote_write_set_format_shar(handle);
    if (r != TOTE_OK) return r;
    tote_write *a = tote_write_cast(handle);
    state_of(a).dump = true;
    a->format.write_data = guarded_uuencode;
    a->format_code = TOTE_FORMAT_SHAR_DUMP;
    a->format_name = "shar dump";
    return TOTE_OK;
  });
}
