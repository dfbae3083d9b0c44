// wren's modes: copy-out (-o), copy-in (-i), list (-it) and pass (-p).
//
// Copy-out turns each name read from standard input into an entry with the
// read-from-disk handle and writes it with its data to the archive; pass
// mode does the same into a write-to-disk handle below a target directory.
// Copy-in and list read an archive; copy-in restores its entries to disk.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "wren.h"

namespace {

// The write-to-disk handle of copy-in and pass mode.  Every fatal exit
// closes it first, so that the directory fix-ups are still applied.
struct tote *disk_writer = nullptr;

void close_disk_writer() {
  if (disk_writer != nullptr) {
    struct tote *handle = disk_writer;
    disk_writer = nullptr;
    tote_write_close(handle);
  }
}

[[noreturn]] void fatal(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));

void fatal(int errnum, const char *format, ...) {
  close_disk_writer();
  va_list args;
  va_start(args, format);
  tofe_vwarnc(errnum, format, args);
  va_end(args);
  std::exit(1);
}

[[noreturn]] void fatal_quiet() {
  close_disk_writer();
  std::exit(1);
}

// Library error numbers below 1 carry no system error text.
int system_errno(struct tote *a) {
  int e = tote_errno(a);
  return e > 0 ? e : 0;
}

const char *error_text(struct tote *a) { return tote_error_string(a); }

void block_count(struct cpio *cpio, struct tote *a) {
  if (cpio->quiet) return;
  int64_t position = tote_position_uncompressed(a);
  unsigned long blocks = static_cast<unsigned long>((position + 511) / 512);
  std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// Refusals by the overwrite policy are reported, not counted as failures.
bool policy_refusal(struct tote *a) {
  const char *text = tote_error_string(a);
  return std::strcmp(text, "File on disk is not older; skipping.") == 0 ||
         std::strcmp(text, "Refusing to overwrite archive") == 0 ||
         std::strcmp(text, "Already exists") == 0;
}

// ---- Interactive rename --------------------------------------------------------

const char *cpio_rename(const char *name) {
  static char answer[1024];
  FILE *tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return name;
  std::fprintf(tty, "%s (Enter/./(new name))? ", name);
  std::fflush(tty);
  char *got = std::fgets(answer, sizeof answer, tty);
  std::fclose(tty);
  if (got == nullptr) return nullptr;
  char *p = answer;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\n' || *p == '\0') return nullptr;
  if (p[0] == '.' && p[1] == '\n') return name;
  char *newline = std::strchr(p, '\n');
  if (newline != nullptr) *newline = '\0';
  return p;
}

// ---- Copy-out and pass ----------------------------------------------------------

struct tote *new_disk_reader(struct cpio *cpio) {
  struct tote *disk = tote_read_disk_new();
  if (disk == nullptr) fatal(0, "Failed to allocate archive object");
  if (cpio->option_follow_links)
    tote_read_disk_set_symlink_logical(disk);
  else
    tote_read_disk_set_symlink_physical(disk);
  tote_read_disk_set_standard_lookup(disk);
  return disk;
}

// -a: give the source back the access time it had before it was read.
int restore_time(struct cpio *cpio, struct tote_entry *entry, const char *path, int fd) {
  if (!cpio->option_atime_restore || fd < 0) return fd;
  if (tote_entry_filetype(entry) == AE_IFLNK) return fd;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(tote_entry_atime(entry));
  times[0].tv_nsec = tote_entry_atime_nsec(entry);
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  if (futimens(fd, times) != 0) tofe_warnc(errno, "Can't update time for %s", path);
  return fd;
}

// Opens the regular file an entry was filled from and checks that it is
// still the object that was examined.  -1 after a warning otherwise.
int open_source(struct cpio *cpio, struct tote_entry *entry, const char *path) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!cpio->option_follow_links) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    tofe_warnc(errno, "%s: could not open file", path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    tofe_warnc(errno, "%s: could not open file", path);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != tote_entry_dev(entry) ||
      static_cast<int64_t>(st.st_ino) != tote_entry_ino64(entry)) {
    tofe_warnc(0, "%s: file changed before it could be read; skipped", path);
    close(fd);
    return -1;
  }
  // Only regular files get this far, and their reads never block, so the
  // O_NONBLOCK taken for the open (which keeps a FIFO swapped in from
  // hanging it) can stay set: clearing it would cost two calls per file.
  return fd;
}

ssize_t read_fully(int fd, char *buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    ssize_t n = read(fd, buffer + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? static_cast<ssize_t>(total) : -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

// Copies the file's data into the open entry, exactly `size` bytes: a
// file that shrank is padded by the writer, one that grew is cut.
void copy_data(struct cpio *cpio, const char *path, int fd, int64_t size) {
  int64_t remaining = size;
  while (remaining > 0) {
    size_t want = remaining < static_cast<int64_t>(cpio->buff_size)
                      ? static_cast<size_t>(remaining)
                      : cpio->buff_size;
    ssize_t got = read_fully(fd, cpio->buff, want);
    if (got < 0) {
      tofe_warnc(errno, "%s: read error", path);
      cpio->return_value = 1;
      return;
    }
    if (got == 0) {
      tofe_warnc(0, "%s: file shrank while being archived; padded with zeros", path);
      cpio->return_value = 1;
      return;
    }
    ssize_t written = tote_write_data(cpio->archive, cpio->buff, static_cast<size_t>(got));
    if (written < 0) fatal(system_errno(cpio->archive), "%s", error_text(cpio->archive));
    if (written < got) tofe_warnc(0, "Truncated write; file may have grown while being archived.");
    remaining -= got;
  }
  char probe;
  ssize_t extra;
  do {
    extra = read(fd, &probe, 1);
  } while (extra < 0 && errno == EINTR);
  if (extra > 0) tofe_warnc(0, "Truncated write; file may have grown while being archived.");
}

int64_t source_size(struct cpio *cpio, const char *path) {
  struct stat st;
  int r = cpio->option_follow_links ? stat(path, &st) : lstat(path, &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void report_finish(struct cpio *cpio, const char *path) {
  int r = tote_write_finish_entry(cpio->archive);
  if (r == TOTE_OK) return;
  tofe_warnc(system_errno(cpio->archive), "%s: %s", path, error_text(cpio->archive));
  if (r == TOTE_FATAL) fatal_quiet();
  if (r < TOTE_WARN) cpio->return_value = 1;
}

int entry_to_archive(struct cpio *cpio, struct tote_entry *entry) {
  const char *destpath = tote_entry_pathname(entry);
  const char *srcpath = tote_entry_sourcepath(entry);
  if (srcpath == nullptr) srcpath = destpath;
  std::string source = srcpath != nullptr ? srcpath : "";
  int fd = -1;

  if (cpio->verbose) std::fprintf(stderr, "%s", destpath);

  bool copy = true;
  if (cpio->mode == 'p' && cpio->option_link && tote_entry_filetype(entry) == AE_IFREG) {
    struct tote_entry *link = tote_entry_clone(entry);
    if (link == nullptr) fatal(ENOMEM, "Can't create link");
    tote_entry_copy_hardlink(link, source.c_str());
    tote_entry_set_size(link, 0);
    int r = tote_write_header(cpio->archive, link);
    tote_entry_free(link);
    if (r != TOTE_OK) {
      tofe_warnc(system_errno(cpio->archive), "%s", error_text(cpio->archive));
      if (r == TOTE_FATAL) fatal_quiet();
    }
    if (r >= TOTE_WARN) {
      report_finish(cpio, destpath);
      copy = false;
    } else if (policy_refusal(cpio->archive)) {
      copy = false;
    } else {
      // Across file systems, or where links are not allowed: copy.
      tofe_warnc(0, "Copying file instead");
    }
  }

  if (copy) {
    // In pass mode a later link of a file already copied is linked to
    // that copy; when that fails, it is copied from its own source.
    bool linked_to_copy = cpio->mode == 'p' && tote_entry_hardlink(entry) != nullptr;
    if (tote_entry_filetype(entry) == AE_IFREG && tote_entry_size(entry) > 0) {
      fd = open_source(cpio, entry, source.c_str());
      if (fd < 0) {
        cpio->return_value = 1;
        goto done;
      }
    }
    int64_t size = tote_entry_filetype(entry) == AE_IFREG ? tote_entry_size(entry) : 0;
    int r = tote_write_header(cpio->archive, entry);
    if (r != TOTE_OK && linked_to_copy && r > TOTE_FATAL && !policy_refusal(cpio->archive)) {
      tofe_warnc(system_errno(cpio->archive), "%s: %s", source.c_str(), error_text(cpio->archive));
      tofe_warnc(0, "Copying file instead");
      tote_entry_set_hardlink(entry, nullptr);
      size = source_size(cpio, source.c_str());
      if (size < 0) {
        cpio->return_value = 1;
        goto done;
      }
      tote_entry_set_size(entry, size);
      if (size > 0) {
        fd = open_source(cpio, entry, source.c_str());
        if (fd < 0) {
          cpio->return_value = 1;
          goto done;
        }
      }
      r = tote_write_header(cpio->archive, entry);
    }
    if (r != TOTE_OK) {
      tofe_warnc(system_errno(cpio->archive), "%s: %s", source.c_str(), error_text(cpio->archive));
      if (r == TOTE_FATAL) fatal_quiet();
      if (r < TOTE_WARN && !policy_refusal(cpio->archive)) cpio->return_value = 1;
    }
    if (r >= TOTE_WARN) {
      // The disk handle clears the size when it wants no data.
      if (fd >= 0 && tote_entry_size(entry) > 0) copy_data(cpio, source.c_str(), fd, size);
      fd = restore_time(cpio, entry, source.c_str(), fd);
      if (cpio->mode == 'p')
        report_finish(cpio, destpath);
      else if (tote_write_finish_entry(cpio->archive) == TOTE_FATAL)
        fatal(system_errno(cpio->archive), "%s", error_text(cpio->archive));
    }
  }

done:
  if (cpio->verbose) std::fprintf(stderr, "\n");
  if (fd >= 0) close(fd);
  return 0;
}

int file_to_archive(struct cpio *cpio, const char *source) {
  struct tote_entry *entry = tote_entry_new();
  if (entry == nullptr) fatal(0, "Couldn't allocate entry");
  tote_entry_copy_sourcepath(entry, source);
  int r = tote_read_disk_entry_from_file(cpio->disk_reader, entry, -1, nullptr);
  if (r < TOTE_FAILED) fatal(0, "%s", tote_error_string(cpio->disk_reader));
  if (r < TOTE_OK) tofe_warnc(0, "%s", tote_error_string(cpio->disk_reader));
  if (r <= TOTE_FAILED) {
    tote_entry_free(entry);
    cpio->return_value = 1;
    return r;
  }
  if (cpio->uid_override >= 0) tote_entry_set_uid(entry, cpio->uid_override);
  if (cpio->gid_override >= 0) tote_entry_set_gid(entry, cpio->gid_override);

  const char *destpath = source;
  if (cpio->mode == 'p') {
    const char *rest = source;
    while (*rest == '/') ++rest;
    cpio->pass_destpath = cpio->destdir;
    cpio->pass_destpath += rest;
    destpath = cpio->pass_destpath.c_str();
  }
  if (cpio->option_rename) {
    destpath = cpio_rename(destpath);
    if (destpath == nullptr) {
      tote_entry_free(entry);
      return 0;
    }
  }
  tote_entry_copy_pathname(entry, destpath);

  struct tote_entry *spare = nullptr;
  if (cpio->link_resolver != nullptr && tote_entry_filetype(entry) != AE_IFDIR)
    tote_entry_linkify(cpio->link_resolver, &entry, &spare);
  r = 0;
  if (entry != nullptr) {
    r = entry_to_archive(cpio, entry);
    tote_entry_free(entry);
  }
  if (spare != nullptr) {
    if (r == 0) r = entry_to_archive(cpio, spare);
    tote_entry_free(spare);
  }
  return r;
}

void read_names(struct cpio *cpio) {
  struct tofe_line_reader *names = tofe_line_reader("-", cpio->option_null);
  const char *name;
  while ((name = tofe_line_reader_next(names)) != nullptr) file_to_archive(cpio, name);
  tofe_line_reader_free(names);
}

void drain_resolver(struct cpio *cpio) {
  if (cpio->link_resolver == nullptr) return;
  for (;;) {
    struct tote_entry *entry = nullptr;
    struct tote_entry *spare = nullptr;
    tote_entry_linkify(cpio->link_resolver, &entry, &spare);
    if (entry == nullptr) break;
    entry_to_archive(cpio, entry);
    tote_entry_free(entry);
  }
}

// ---- Copy-in and list --------------------------------------------------------------

// The archive input: the named file, or standard input.
bool input_is_stdin(struct cpio *cpio) {
  return cpio->filename == nullptr || *cpio->filename == '\0';
}

bool stat_input(struct cpio *cpio, struct stat *st) {
  return (input_is_stdin(cpio) ? fstat(STDIN_FILENO, st) : stat(cpio->filename, st)) == 0;
}

// The block size is what a tape or other device must be read with; from a
// regular file or a pipe the size of a read changes nothing but the number
// of system calls, so those are read in larger pieces.
size_t read_block_size(struct cpio *cpio) {
  constexpr size_t kStreamReadSize = 64 * 1024;
  size_t block = static_cast<size_t>(cpio->bytes_per_block);
  struct stat st;
  if (block < kStreamReadSize && stat_input(cpio, &st) &&
      (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return kStreamReadSize;
  return block;
}

// Reading stdin in large pieces may take bytes past the end of the archive;
// on a regular file the offset is put back where reads of the block size
// would have left it, so that a following archive on the same input can
// still be read from there.
void restore_input_offset(struct cpio *cpio, struct tote *a) {
  if (!input_is_stdin(cpio) || tote_compression(a) != TOTE_COMPRESSION_NONE) return;
  struct stat st;
  if (!stat_input(cpio, &st) || !S_ISREG(st.st_mode)) return;
  const int64_t block = cpio->bytes_per_block > 0 ? cpio->bytes_per_block : 512;
  const int64_t position = tote_position_uncompressed(a);
  if (position < 0) return;
  const int64_t end = (position + block - 1) / block * block;
  lseek(STDIN_FILENO, static_cast<off_t>(end), SEEK_SET);
}

struct tote *open_reader(struct cpio *cpio) {
  struct tote *a = tote_read_new();
  if (a == nullptr) fatal(0, "Couldn't allocate archive object");
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  if (!cpio->thread_option.empty())
    (void)tote_read_set_filter_options(a, cpio->thread_option.c_str());
  if (tote_read_open_file(a, cpio->filename, read_block_size(cpio)) != TOTE_OK)
    fatal(system_errno(a), "%s", error_text(a));
  return a;
}

// Reads the next header; a warning is reported and the entry used.
int next_header(struct tote *a, struct tote_entry **entry) {
  int r = tote_read_next_header(a, entry);
  if (r == TOTE_EOF) return r;
  if (r == TOTE_WARN) {
    tofe_warnc(system_errno(a), "%s", error_text(a));
    return TOTE_OK;
  }
  if (r != TOTE_OK) fatal(system_errno(a), "%s", error_text(a));
  return r;
}

// Copy-in keeps archive members below the working directory: leading "/"
// characters are removed from names and hard-link targets.
std::string strip_absolute(struct cpio *cpio, const char *name) {
  size_t skip = 0;
  while (name[skip] == '/') ++skip;
  if (skip > 0 && !cpio->warned_absolute) {
    cpio->warned_absolute = true;
    tofe_warnc(0, "Removing leading '/' from member names");
  }
  return std::string(name + skip);
}

int extract_data(struct tote *reader, struct tote *writer) {
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    int r = tote_read_data_block(reader, &block, &size, &offset);
    if (r == TOTE_EOF) return TOTE_OK;
    if (r != TOTE_OK) fatal(system_errno(reader), "%s", error_text(reader));
    ssize_t w = tote_write_data_block(writer, block, size, offset);
    if (w != TOTE_OK) {
      tofe_warnc(system_errno(writer), "%s", error_text(writer));
      return static_cast<int>(w);
    }
  }
}

void set_skip_file(struct cpio *cpio, struct tote *writer) {
  struct stat st;
  if (stat_input(cpio, &st) && S_ISREG(st.st_mode))
    tote_write_disk_set_skip_file(writer, static_cast<int64_t>(st.st_dev),
                                  static_cast<int64_t>(st.st_ino));
}

void report_in(struct tote *writer, const char *path) {
  std::fprintf(stderr, "%s: %s\n", path, error_text(writer));
}

int64_t now_time = 0;
bool now_known = false;

}  // namespace

// ---- Name caches ------------------------------------------------------------------

namespace {

typedef int lookup_function(int64_t id, std::string *name);

int lookup_user(int64_t id, std::string *name) {
  errno = 0;
  struct passwd *pw = getpwuid(static_cast<uid_t>(id));
  if (pw != nullptr) {
    *name = pw->pw_name != nullptr ? pw->pw_name : "";
    return 0;
  }
  int e = errno;
  if (e != 0 && e != ENOENT) tofe_warnc(e, "getpwuid(%d) failed", static_cast<int>(id));
  return e;
}

int lookup_group(int64_t id, std::string *name) {
  errno = 0;
  struct group *gr = getgrgid(static_cast<gid_t>(id));
  if (gr != nullptr) {
    *name = gr->gr_name != nullptr ? gr->gr_name : "";
    return 0;
  }
  int e = errno;
  if (e != 0) tofe_warnc(e, "getgrgid(%d) failed", static_cast<int>(id));
  return e;
}

const char *lookup_name(std::unique_ptr<name_cache> &cache, lookup_function *lookup, int64_t id) {
  if (!cache) {
    cache.reset(new (std::nothrow) name_cache);
    if (!cache) fatal(ENOMEM, "No more memory");
  }
  cache->probes++;
  name_cache::slot &slot = cache->cache[static_cast<uint64_t>(id) % cache->size];
  if (slot.used) {
    if (slot.id == id) {
      cache->hits++;
      return slot.name.c_str();
    }
    slot.used = false;
    slot.name.clear();
  }
  std::string name;
  if (lookup(id, &name) != 0) return nullptr;
  if (name.empty()) name = std::to_string(static_cast<unsigned>(id));
  slot.id = id;
  slot.name = name;
  slot.used = true;
  return slot.name.c_str();
}

void list_item_verbose(struct cpio *cpio, struct tote_entry *entry) {
  if (!now_known) {
    now_time = static_cast<int64_t>(std::time(nullptr));
    now_known = true;
  }
  std::string owner, group;
  const int64_t uid = tote_entry_uid(entry);
  const int64_t gid = tote_entry_gid(entry);
  if (cpio->option_numeric_uid_gid) {
    owner = cpio_i64toa(uid);
    group = cpio_i64toa(gid);
  } else {
    const char *name = tote_entry_uname(entry);
    if (name == nullptr || *name == '\0') name = lookup_name(cpio->uname_cache, lookup_user, uid);
    owner = name != nullptr ? name : cpio_i64toa(uid);
    name = tote_entry_gname(entry);
    if (name == nullptr || *name == '\0') name = lookup_name(cpio->gname_cache, lookup_group, gid);
    group = name != nullptr ? name : cpio_i64toa(gid);
  }
  char size[64];
  const mode_t type = tote_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK)
    std::snprintf(size, sizeof size, "%lu,%lu",
                  static_cast<unsigned long>(tote_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(tote_entry_rdevminor(entry)));
  else
    std::snprintf(size, sizeof size, "%" PRId64, tote_entry_size(entry));
  std::string date = list_date(tote_entry_mtime(entry), now_time);
  std::printf("%s%3d %-8s %-8s %8s %12s %s", tote_entry_strmode(entry),
              static_cast<int>(tote_entry_nlink(entry)), owner.c_str(), group.c_str(), size,
              date.c_str(), tote_entry_pathname(entry));
  if (tote_entry_hardlink(entry) != nullptr)
    std::printf(" link to %s", tote_entry_hardlink(entry));
  else if (tote_entry_symlink(entry) != nullptr)
    std::printf(" -> %s", tote_entry_symlink(entry));
  std::printf("\n");
}

}  // namespace

const char *cpio_i64toa(int64_t value) {
  static char text[22];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

std::string list_date(int64_t mtime, int64_t now) {
  // Differences are taken in 64 bits: crafted times must not wrap.
  int64_t difference = mtime > now ? mtime - now : now - mtime;
  const char *format = difference <= 15724800 ? "%b %e %H:%M" : "%b %e  %Y";
  time_t t = static_cast<time_t>(mtime);
  struct tm tm;
  char text[32];
  if (static_cast<int64_t>(t) != mtime || localtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, format, &tm) == 0)
    return cpio_i64toa(mtime);
  return text;
}

void free_cache(std::unique_ptr<name_cache> &cache) { cache.reset(); }

// ---- Modes ----------------------------------------------------------------------------

void mode_out(struct cpio *cpio) {
  if (cpio->option_append) fatal(0, "Append mode not yet supported.");
  cpio->disk_reader = new_disk_reader(cpio);
  cpio->archive = tote_write_new();
  if (cpio->archive == nullptr) fatal(0, "Failed to allocate archive object");
  int code;
  switch (cpio->compress) {
    case OPTION_LZMA: code = TOTE_COMPRESSION_LZMA; break;
    case 'J': code = TOTE_COMPRESSION_XZ; break;
    case 'Z': code = TOTE_COMPRESSION_COMPRESS; break;
    case 'j':
    case 'y': code = TOTE_COMPRESSION_BZIP2; break;
    case 'z': code = TOTE_COMPRESSION_GZIP; break;
    default: code = TOTE_COMPRESSION_NONE; break;
  }
  if (tote_write_set_compression(cpio->archive, code) < TOTE_WARN)
    fatal(0, "Requested compression not available");
  if (tote_write_set_format_by_name(cpio->archive, cpio->format) != TOTE_OK)
    fatal(0, "%s", error_text(cpio->archive));
  tote_write_set_bytes_per_block(cpio->archive, cpio->bytes_per_block);
  // --threads: only the threaded stages take it.
  if (!cpio->thread_option.empty())
    (void)tote_write_set_options(cpio->archive, cpio->thread_option.c_str());
  cpio->link_resolver = tote_entry_linkresolver_new();
  if (cpio->link_resolver != nullptr)
    tote_entry_linkresolver_set_strategy(cpio->link_resolver, tote_format(cpio->archive));
  if (tote_write_open_file(cpio->archive, cpio->filename) != TOTE_OK)
    fatal(0, "%s", error_text(cpio->archive));
  // Never put the archive into itself.
  struct stat st;
  int sr = cpio->filename != nullptr && *cpio->filename != '\0' ? stat(cpio->filename, &st)
                                                              : fstat(STDOUT_FILENO, &st);
  if (sr == 0 && S_ISREG(st.st_mode))
    tote_write_set_skip_file(cpio->archive, static_cast<int64_t>(st.st_dev),
                             static_cast<int64_t>(st.st_ino));

  read_names(cpio);
  drain_resolver(cpio);

  if (tote_write_close(cpio->archive) != TOTE_OK) fatal(0, "%s", error_text(cpio->archive));
  block_count(cpio, cpio->archive);
  tote_write_finish(cpio->archive);
  cpio->archive = nullptr;
  tote_entry_linkresolver_free(cpio->link_resolver);
  cpio->link_resolver = nullptr;
  tote_read_finish(cpio->disk_reader);
  cpio->disk_reader = nullptr;
}

void mode_in(struct cpio *cpio) {
  struct tote *writer = tote_write_disk_new();
  if (writer == nullptr) fatal(0, "Couldn't allocate restore object");
  if (tote_write_disk_set_options(writer, cpio->extract_flags) != TOTE_OK)
    fatal(0, "%s", error_text(writer));
  tote_write_disk_set_standard_lookup(writer);
  set_skip_file(cpio, writer);
  disk_writer = writer;
  struct tote *reader = open_reader(cpio);

  for (;;) {
    struct tote_entry *entry = nullptr;
    if (next_header(reader, &entry) == TOTE_EOF) break;
    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr) pathname = "";
    if (tofe_excluded(cpio->matching, pathname)) continue;

    std::string destination = pathname;
    if (!cpio->option_insecure) {
      destination = strip_absolute(cpio, pathname);
      if (destination.empty()) continue;
      const char *link = tote_entry_hardlink(entry);
      if (link != nullptr && link[0] == '/') {
        std::string target = strip_absolute(cpio, link);
        tote_entry_copy_hardlink(entry, target.c_str());
      }
    }
    if (cpio->option_rename) {
      const char *renamed = cpio_rename(destination.c_str());
      if (renamed == nullptr) continue;
      destination = renamed;
    }
    tote_entry_copy_pathname(entry, destination.c_str());
    if (cpio->verbose) std::printf("%s\n", destination.c_str());
    if (cpio->uid_override >= 0) tote_entry_set_uid(entry, cpio->uid_override);
    if (cpio->gid_override >= 0) tote_entry_set_gid(entry, cpio->gid_override);

    int r = tote_write_header(writer, entry);
    if (r != TOTE_OK) {
      report_in(writer, destination.c_str());
      if (r == TOTE_FATAL) fatal_quiet();
      if (r < TOTE_WARN && !policy_refusal(writer)) cpio->return_value = 1;
    }
    if (r >= TOTE_WARN) {
      // A member whose size follows its data (a streamed zip) has no size
      // yet but does carry data.
      const bool has_data = tote_entry_size(entry) > 0 ||
                            (!tote_entry_size_is_set(entry) &&
                             tote_entry_filetype(entry) == AE_IFREG);
      if (has_data && extract_data(reader, writer) != TOTE_OK)
        cpio->return_value = 1;
      int f = tote_write_finish_entry(writer);
      if (f != TOTE_OK) {
        report_in(writer, destination.c_str());
        if (f == TOTE_FATAL) fatal_quiet();
        if (f < TOTE_WARN) cpio->return_value = 1;
      }
    }
  }

  restore_input_offset(cpio, reader);
  if (tote_read_close(reader) != TOTE_OK) fatal(system_errno(reader), "%s", error_text(reader));
  disk_writer = nullptr;
  if (tote_write_close(writer) != TOTE_OK) {
    tofe_warnc(system_errno(writer), "%s", error_text(writer));
    std::exit(1);
  }
  block_count(cpio, reader);
  tote_read_finish(reader);
  tote_write_finish(writer);
  std::exit(cpio->return_value);
}

void mode_list(struct cpio *cpio) {
  struct tote *reader = open_reader(cpio);
  for (;;) {
    struct tote_entry *entry = nullptr;
    if (next_header(reader, &entry) == TOTE_EOF) break;
    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr) pathname = "";
    if (tofe_excluded(cpio->matching, pathname)) continue;
    if (cpio->verbose)
      list_item_verbose(cpio, entry);
    else
      std::printf("%s\n", pathname);
  }
  restore_input_offset(cpio, reader);
  if (tote_read_close(reader) != TOTE_OK) fatal(system_errno(reader), "%s", error_text(reader));
  std::fflush(stdout);
  block_count(cpio, reader);
  tote_read_finish(reader);
  std::exit(0);
}

void mode_pass(struct cpio *cpio, const char *target) {
  cpio->destdir = target;
  if (cpio->destdir.back() != '/') cpio->destdir += '/';
  cpio->archive = tote_write_disk_new();
  if (cpio->archive == nullptr) fatal(0, "Failed to allocate archive object");
  if (tote_write_disk_set_options(cpio->archive, cpio->extract_flags) != TOTE_OK)
    fatal(0, "%s", error_text(cpio->archive));
  disk_writer = cpio->archive;
  cpio->link_resolver = tote_entry_linkresolver_new();
  tote_write_disk_set_standard_lookup(cpio->archive);
  cpio->disk_reader = new_disk_reader(cpio);

  read_names(cpio);
  drain_resolver(cpio);
  tote_entry_linkresolver_free(cpio->link_resolver);
  cpio->link_resolver = nullptr;

  disk_writer = nullptr;
  if (tote_write_close(cpio->archive) != TOTE_OK) fatal(0, "%s", error_text(cpio->archive));
  block_count(cpio, cpio->archive);
  tote_write_finish(cpio->archive);
  cpio->archive = nullptr;
  tote_read_finish(cpio->disk_reader);
  cpio->disk_reader = nullptr;
}
