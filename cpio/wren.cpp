// wren's modes: copy-out (-o), copy-in (-i), list (-it) and pass (-p).
//
// Copy-out turns each name read from standard input into an entry with the
// read-from-disk handle and writes it with its data to the archive; pass
// mode does the same into a write-to-disk handle below a target directory.
// Copy-in and list read an archive; copy-in restores its entries to disk.
//
// Names from archives and from the file system are printed escaped
// (libtote_fe/escape.h), in listings and in messages alike; what goes to
// standard output is checked (libtote_fe/output.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_index.h"
#include "archive_status.h"
#include "escape.h"
#include "io.h"
#include "wren.h"

namespace {

void close_disk_writer(struct cpio *cpio) {
  if (cpio->disk_writer != nullptr) {
    struct tote *handle = cpio->disk_writer;
    cpio->disk_writer = nullptr;
    tote_write_close(handle);
  }
}

// Warnings quote names, so the whole message is printed escaped (the
// formats themselves are printable text and come out unchanged).
void warn(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));

void warn(int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tofe_vwarnc_escaped(errnum, format, args);
  va_end(args);
}

[[noreturn]] void fatal(struct cpio *cpio, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void fatal(struct cpio *cpio, int errnum, const char *format, ...) {
  close_disk_writer(cpio);
  va_list args;
  va_start(args, format);
  tofe_vwarnc_escaped(errnum, format, args);
  va_end(args);
  std::exit(1);
}

[[noreturn]] void fatal_quiet(struct cpio *cpio) {
  close_disk_writer(cpio);
  std::exit(1);
}

// Library error numbers below 1, and the file-format code, carry no
// system error text.
int system_errno(struct tote *a) { return tofe_system_errno(tote_errno(a)); }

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

// A failed write of standard output counts as a failure of the run.
bool note_output(struct cpio *cpio, bool ok) {
  if (!ok) cpio->return_value = 1;
  return ok;
}

// ---- Interactive rename --------------------------------------------------------

// The new name for `name`, `name` itself, or nothing to skip the file.
std::optional<std::string> cpio_rename(const char *name) {
  FILE *tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return std::string(name);
  tofe_fprintf_escaped(tty, "%s", name);
  std::fputs(" (Enter/./(new name))? ", tty);
  std::fflush(tty);
  char answer[1024];
  char *got = std::fgets(answer, sizeof answer, tty);
  std::fclose(tty);
  if (got == nullptr) return std::nullopt;
  char *p = answer;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\n' || *p == '\0') return std::nullopt;
  if (p[0] == '.' && p[1] == '\n') return std::string(name);
  char *newline = std::strchr(p, '\n');
  if (newline != nullptr) *newline = '\0';
  return std::string(p);
}

// ---- Copy-out and pass ----------------------------------------------------------

tofe_read_handle new_disk_reader(struct cpio *cpio) {
  tofe_read_handle disk(tote_read_disk_new());
  if (!disk) fatal(cpio, 0, "Failed to allocate archive object");
  if (cpio->option_follow_links)
    tote_read_disk_set_symlink_logical(disk.get());
  else
    tote_read_disk_set_symlink_physical(disk.get());
  tote_read_disk_set_standard_lookup(disk.get());
  tote_read_disk_set_metadata(disk.get(), cpio->read_metadata);
  return disk;
}

// -a: give the source back the access time it had before it was read.
void restore_time(struct cpio *cpio, struct tote_entry *entry, const char *path, int fd) {
  if (!cpio->option_atime_restore || fd < 0) return;
  if (tote_entry_filetype(entry) == AE_IFLNK) return;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(tote_entry_atime(entry));
  times[0].tv_nsec = tote_entry_atime_nsec(entry);
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  if (futimens(fd, times) != 0) warn(errno, "Can't update time for %s", path);
}

// Opens a file to be archived for reading: without following a final
// link unless -L, and without blocking on a FIFO put in its place.
tofe_fd open_for_reading(struct cpio *cpio, const char *path) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!cpio->option_follow_links) flags |= O_NOFOLLOW;
  int raw;
  do {
    raw = open(path, flags);
  } while (raw < 0 && errno == EINTR);
  return tofe_fd(raw);
}

// Opens the regular file an entry was filled from and checks that it is
// still the object that was examined.  Empty after a warning otherwise.
tofe_fd open_source(struct cpio *cpio, struct tote_entry *entry, const char *path) {
  if (cpio->preopened) {
    tofe_fd held = std::move(cpio->preopened);
    if (same_source(cpio->preopened_st, entry)) return held;
  }
  tofe_fd fd = open_for_reading(cpio, path);
  if (!fd) {
    warn(errno, "%s: could not open file", path);
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    warn(errno, "%s: could not open file", path);
    fd.reset();
    return fd;
  }
  if (!same_source(st, entry)) {
    warn(0, "%s: file changed before it could be read; skipped", path);
    fd.reset();
  }
  // Only regular files get this far, and their reads never block, so the
  // O_NONBLOCK taken for the open (which keeps a FIFO swapped in from
  // hanging it) can stay set: clearing it would cost two calls per file.
  return fd;
}

const char *const grew_message = "Truncated write; file may have grown while being archived.";

// Copies the file's data into the open entry, exactly `size` bytes: a
// file that shrank is padded by the writer, one that grew is cut.  Both
// are failures of the run.
void copy_data(struct cpio *cpio, const char *path, int fd, int64_t size) {
  struct tote *archive = cpio->archive.get();
  int64_t remaining = size;
  while (remaining > 0) {
    size_t want = remaining < static_cast<int64_t>(cpio->buff.size())
                      ? static_cast<size_t>(remaining)
                      : cpio->buff.size();
    ssize_t got = tofe_read_full(fd, cpio->buff.data(), want);
    if (got < 0) {
      warn(errno, "%s: read error", path);
      cpio->return_value = 1;
      return;
    }
    if (got == 0) {
      warn(0, "%s: file shrank while being archived; padded with zeros", path);
      cpio->return_value = 1;
      return;
    }
    ssize_t written = tote_write_data(archive, cpio->buff.data(), static_cast<size_t>(got));
    if (written < 0) fatal(cpio, system_errno(archive), "%s", error_text(archive));
    if (written < got) {
      warn(0, "%s", grew_message);
      cpio->return_value = 1;
    }
    remaining -= got;
  }
  char probe;
  if (tofe_read(fd, &probe, 1) > 0) {
    warn(0, "%s", grew_message);
    cpio->return_value = 1;
  }
}

int64_t source_size(struct cpio *cpio, const char *path) {
  struct stat st;
  int r = cpio->option_follow_links ? stat(path, &st) : lstat(path, &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void report_finish(struct cpio *cpio, const char *path) {
  struct tote *archive = cpio->archive.get();
  int r = tote_write_finish_entry(archive);
  if (r == TOTE_OK) return;
  warn(system_errno(archive), "%s: %s", path, error_text(archive));
  if (r == TOTE_FATAL) fatal_quiet(cpio);
  if (r < TOTE_WARN) cpio->return_value = 1;
}

// Pass mode with -l: links the destination to the source.  True when that
// settled the entry (linked, or refused by the overwrite policy); false
// when the file is to be copied instead.
bool link_to_source(struct cpio *cpio, struct tote_entry *entry, const std::string &source,
                    const char *destpath) {
  struct tote *archive = cpio->archive.get();
  tofe_entry link(tote_entry_clone(entry));
  if (!link) fatal(cpio, ENOMEM, "Can't create link");
  tote_entry_copy_hardlink(link.get(), source.c_str());
  tote_entry_set_size(link.get(), 0);
  int r = tote_write_header(archive, link.get());
  link.reset();
  if (r != TOTE_OK) {
    warn(system_errno(archive), "%s", error_text(archive));
    if (r == TOTE_FATAL) fatal_quiet(cpio);
  }
  if (r >= TOTE_WARN) {
    report_finish(cpio, destpath);
    return true;
  }
  if (policy_refusal(archive)) return true;
  // Across file systems, or where links are not allowed: copy.
  warn(0, "Copying file instead");
  return false;
}

// Writes the entry's header and, for a regular file, its data.
void copy_entry(struct cpio *cpio, struct tote_entry *entry, const std::string &source,
                const char *destpath) {
  struct tote *archive = cpio->archive.get();
  // In pass mode a later link of a file already copied is linked to
  // that copy; when that fails, it is copied from its own source.
  const bool linked_to_copy = cpio->mode == 'p' && tote_entry_hardlink(entry) != nullptr;
  tofe_fd fd;
  if (tote_entry_filetype(entry) == AE_IFREG && tote_entry_size(entry) > 0) {
    fd = open_source(cpio, entry, source.c_str());
    if (!fd) {
      cpio->return_value = 1;
      return;
    }
  }
  int64_t size = tote_entry_filetype(entry) == AE_IFREG ? tote_entry_size(entry) : 0;
  int r = tote_write_header(archive, entry);
  if (r != TOTE_OK && linked_to_copy && r > TOTE_FATAL && !policy_refusal(archive)) {
    warn(system_errno(archive), "%s: %s", source.c_str(), error_text(archive));
    warn(0, "Copying file instead");
    tote_entry_set_hardlink(entry, nullptr);
    size = source_size(cpio, source.c_str());
    if (size < 0) {
      cpio->return_value = 1;
      return;
    }
    tote_entry_set_size(entry, size);
    if (size > 0) {
      fd = open_source(cpio, entry, source.c_str());
      if (!fd) {
        cpio->return_value = 1;
        return;
      }
    }
    r = tote_write_header(archive, entry);
  }
  if (r != TOTE_OK) {
    warn(system_errno(archive), "%s: %s", source.c_str(), error_text(archive));
    if (r == TOTE_FATAL) fatal_quiet(cpio);
    if (r < TOTE_WARN && !policy_refusal(archive)) cpio->return_value = 1;
  }
  if (r < TOTE_WARN) return;
  // The disk handle clears the size when it wants no data.
  if (fd && tote_entry_size(entry) > 0) copy_data(cpio, source.c_str(), fd.get(), size);
  restore_time(cpio, entry, source.c_str(), fd.get());
  if (cpio->mode == 'p') {
    report_finish(cpio, destpath);
  } else {
    // What the writer finds wrong once the data is in (a plain shar of a
    // file with NUL bytes, data that fell short) belongs to this file.
    int f = tote_write_finish_entry(archive);
    if (f == TOTE_FATAL) fatal(cpio, system_errno(archive), "%s", error_text(archive));
    if (f != TOTE_OK) {
      warn(system_errno(archive), "%s: %s", source.c_str(), error_text(archive));
      cpio->return_value = 1;
    }
  }
}

void entry_to_archive(struct cpio *cpio, struct tote_entry *entry) {
  const char *destpath = tote_entry_pathname(entry);
  const char *srcpath = tote_entry_sourcepath(entry);
  if (srcpath == nullptr) srcpath = destpath;
  const std::string source = srcpath != nullptr ? srcpath : "";

  if (cpio->verbose) tofe_fprintf_escaped(stderr, "%s", destpath);
  bool settled = cpio->mode == 'p' && cpio->option_link &&
                 tote_entry_filetype(entry) == AE_IFREG &&
                 link_to_source(cpio, entry, source, destpath);
  if (!settled) copy_entry(cpio, entry, source, destpath);
  if (cpio->verbose) std::fprintf(stderr, "\n");
}

void file_to_archive(struct cpio *cpio, const char *source) {
  struct tote *disk = cpio->disk_reader.get();
  tofe_entry entry(tote_entry_new());
  if (!entry) fatal(cpio, 0, "Couldn't allocate entry");
  tote_entry_copy_sourcepath(entry.get(), source);
  // A regular file with one link is opened once, before it is examined:
  // its attributes and flags are read through that descriptor and its data
  // from it (two system calls fewer per file).  Only after a status call
  // said it is a regular file: opening a device can rewind a tape.  Not
  // when a question (-r) comes between examining and reading: the file is
  // then opened afresh and checked against what was examined.
  cpio->preopened.reset();
  struct release_preopened {
    struct cpio *owner;
    ~release_preopened() { owner->preopened.reset(); }
  } release{cpio};
  struct stat st;
  const int seen = cpio->option_follow_links ? stat(source, &st) : lstat(source, &st);
  if (!cpio->option_rename && seen == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_size > 0) {
    tofe_fd fd = open_for_reading(cpio, source);
    struct stat opened;
    if (fd && fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
      cpio->preopened = std::move(fd);
      cpio->preopened_st = opened;
    }
  }
  int r = tote_read_disk_entry_from_file(disk, entry.get(), cpio->preopened.get(),
                                         cpio->preopened ? &cpio->preopened_st : nullptr);
  if (r < TOTE_FAILED) fatal(cpio, 0, "%s", tote_error_string(disk));
  if (r < TOTE_OK) warn(0, "%s", tote_error_string(disk));
  if (r <= TOTE_FAILED) {
    cpio->return_value = 1;
    return;
  }
  if (cpio->uid_override >= 0) tote_entry_set_uid(entry.get(), cpio->uid_override);
  if (cpio->gid_override >= 0) tote_entry_set_gid(entry.get(), cpio->gid_override);

  std::string destpath = source;
  if (cpio->mode == 'p') {
    const char *rest = source;
    while (*rest == '/') ++rest;
    destpath = cpio->destdir + rest;
  }
  if (cpio->option_rename) {
    std::optional<std::string> renamed = cpio_rename(destpath.c_str());
    if (!renamed) return;
    destpath = std::move(*renamed);
  }
  tote_entry_copy_pathname(entry.get(), destpath.c_str());

  tofe_entry spare;
  if (cpio->link_resolver && tote_entry_filetype(entry.get()) != AE_IFDIR) {
    struct tote_entry *held = entry.release();
    struct tote_entry *extra = nullptr;
    tote_entry_linkify(cpio->link_resolver.get(), &held, &extra);
    entry.reset(held);
    spare.reset(extra);
  }
  if (entry) entry_to_archive(cpio, entry.get());
  if (spare) entry_to_archive(cpio, spare.get());
}

void read_names(struct cpio *cpio) {
  tofe_line_reader_ptr names(tofe_line_reader("-", cpio->option_null));
  const char *name;
  while ((name = tofe_line_reader_next(names.get())) != nullptr) file_to_archive(cpio, name);
}

void drain_resolver(struct cpio *cpio) {
  if (!cpio->link_resolver) return;
  for (;;) {
    struct tote_entry *held = nullptr;
    struct tote_entry *spare = nullptr;
    tote_entry_linkify(cpio->link_resolver.get(), &held, &spare);
    tofe_entry entry(held);
    if (!entry) break;
    entry_to_archive(cpio, entry.get());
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

tofe_read_handle open_reader(struct cpio *cpio) {
  tofe_read_handle a(tote_read_new());
  if (!a) fatal(cpio, 0, "Couldn't allocate archive object");
  tote_read_support_compression_all(a.get());
  tote_read_support_format_all(a.get());
  if (!cpio->thread_option.empty())
    (void)tote_read_set_filter_options(a.get(), cpio->thread_option.c_str());
  if (tote_read_open_file(a.get(), cpio->filename, read_block_size(cpio)) != TOTE_OK)
    fatal(cpio, system_errno(a.get()), "%s", error_text(a.get()));
  return a;
}

// Reads the next header.  A warning (damage in the archive) is reported,
// fails the run and the entry is still used; an entry the reader refused
// (one it cannot decode) is reported and passed over; anything worse is
// fatal.  A library's symbol and name tables are passed over: they are no
// members.
int next_header(struct cpio *cpio, struct tote *a, struct tote_entry **entry) {
  for (;;) {
    int r = tote_read_next_header(a, entry);
    if (r == TOTE_FAILED) {
      warn(system_errno(a), "%s", error_text(a));
      cpio->return_value = 1;
      continue;
    }
    if (r == TOTE_EOF) return r;
    if (r != TOTE_OK && r != TOTE_WARN) fatal(cpio, system_errno(a), "%s", error_text(a));
    if (r == TOTE_WARN) warn(system_errno(a), "%s", error_text(a));
    if (tofe_archive_status_fails(r)) cpio->return_value = 1;
    if (!tofe_is_archive_index(a, *entry)) return TOTE_OK;
  }
}

// Closes the archive reader after the last header; failure is fatal.
void close_reader(struct cpio *cpio, struct tote *reader) {
  restore_input_offset(cpio, reader);
  if (tote_read_close(reader) != TOTE_OK)
    fatal(cpio, system_errno(reader), "%s", error_text(reader));
}

// Copy-in keeps archive members below the working directory: leading "/"
// characters are removed from names and hard-link targets.
std::string strip_absolute(struct cpio *cpio, const char *name) {
  size_t skip = 0;
  while (name[skip] == '/') ++skip;
  if (skip > 0 && !cpio->warned_absolute) {
    cpio->warned_absolute = true;
    warn(0, "Removing leading '/' from member names");
  }
  return std::string(name + skip);
}

int extract_data(struct cpio *cpio, struct tote *reader, struct tote *writer) {
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    int r = tote_read_data_block(reader, &block, &size, &offset);
    if (r == TOTE_EOF) return TOTE_OK;
    if (r != TOTE_OK) fatal(cpio, system_errno(reader), "%s", error_text(reader));
    ssize_t w = tote_write_data_block(writer, block, size, offset);
    if (w != TOTE_OK) {
      warn(system_errno(writer), "%s", error_text(writer));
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

// Copy-in failures: "path: error" without the program name.
void report_in(struct tote *writer, const char *path) {
  tofe_fprintf_escaped(stderr, "%s: %s", path, error_text(writer));
  std::fputc('\n', stderr);
}

// The destination of an archive member in copy-in, or nothing to skip it.
std::optional<std::string> destination_of(struct cpio *cpio, struct tote_entry *entry,
                                          const char *pathname) {
  std::string destination = pathname;
  if (!cpio->option_insecure) {
    destination = strip_absolute(cpio, pathname);
    if (destination.empty()) return std::nullopt;
    const char *link = tote_entry_hardlink(entry);
    if (link != nullptr && link[0] == '/') {
      std::string target = strip_absolute(cpio, link);
      tote_entry_copy_hardlink(entry, target.c_str());
    }
  }
  if (cpio->option_rename) return cpio_rename(destination.c_str());
  return destination;
}

// Restores one archive member through the write-to-disk handle.
void restore_entry(struct cpio *cpio, struct tote *reader, struct tote *writer,
                   struct tote_entry *entry, const std::string &destination) {
  int r = tote_write_header(writer, entry);
  if (r != TOTE_OK) {
    report_in(writer, destination.c_str());
    if (r == TOTE_FATAL) fatal_quiet(cpio);
    if (r < TOTE_WARN && !policy_refusal(writer)) cpio->return_value = 1;
  }
  if (r < TOTE_WARN) return;
  // A member whose size follows its data (a streamed zip) has no size
  // yet but does carry data.
  const bool has_data =
      tote_entry_size(entry) > 0 ||
      (!tote_entry_size_is_set(entry) && tote_entry_filetype(entry) == AE_IFREG);
  if (has_data && extract_data(cpio, reader, writer) != TOTE_OK) cpio->return_value = 1;
  int f = tote_write_finish_entry(writer);
  if (f != TOTE_OK) {
    report_in(writer, destination.c_str());
    if (f == TOTE_FATAL) fatal_quiet(cpio);
    if (f < TOTE_WARN) cpio->return_value = 1;
  }
}

void list_item_verbose(struct cpio *cpio, struct tote_entry *entry) {
  std::string owner, group;
  const int64_t uid = tote_entry_uid(entry);
  const int64_t gid = tote_entry_gid(entry);
  if (cpio->option_numeric_uid_gid) {
    owner = std::to_string(uid);
    group = std::to_string(gid);
  } else {
    const char *name = tote_entry_uname(entry);
    if (name == nullptr || *name == '\0') name = cpio->uname_cache.lookup(uid);
    owner = name != nullptr ? name : std::to_string(uid);
    name = tote_entry_gname(entry);
    if (name == nullptr || *name == '\0') name = cpio->gname_cache.lookup(gid);
    group = name != nullptr ? name : std::to_string(gid);
  }
  cpio->listing.print(stdout, entry, owner.c_str(), group.c_str());
}

}  // namespace

bool same_source(const struct stat &st, struct tote_entry *entry) {
  if (!S_ISREG(st.st_mode) || st.st_dev != tote_entry_dev(entry) ||
      static_cast<int64_t>(st.st_ino) != tote_entry_ino64(entry))
    return false;
  if (tote_entry_size_is_set(entry) && static_cast<int64_t>(st.st_size) != tote_entry_size(entry))
    return false;
  if (tote_entry_ctime_is_set(entry) &&
      (static_cast<int64_t>(st.st_ctim.tv_sec) != tote_entry_ctime(entry) ||
       st.st_ctim.tv_nsec != tote_entry_ctime_nsec(entry)))
    return false;
  return true;
}

std::string list_date(int64_t mtime, int64_t now) {
  return tofe_long_listing::date(tofe_long_listing::layout::fixed, mtime, now);
}

// ---- Modes ----------------------------------------------------------------------------

void mode_out(struct cpio *cpio) {
  if (cpio->option_append) fatal(cpio, 0, "Append mode not yet supported.");
  cpio->disk_reader = new_disk_reader(cpio);
  cpio->archive.reset(tote_write_new());
  struct tote *archive = cpio->archive.get();
  if (archive == nullptr) fatal(cpio, 0, "Failed to allocate archive object");
  int code;
  switch (cpio->compress) {
    case OPTION_LZMA: code = TOTE_COMPRESSION_LZMA; break;
    case OPTION_ZSTD: code = TOTE_COMPRESSION_ZSTD; break;
    case OPTION_LZ4: code = TOTE_COMPRESSION_LZ4; break;
    case 'J': code = TOTE_COMPRESSION_XZ; break;
    case 'Z': code = TOTE_COMPRESSION_COMPRESS; break;
    case 'j':
    case 'y': code = TOTE_COMPRESSION_BZIP2; break;
    case 'z': code = TOTE_COMPRESSION_GZIP; break;
    default: code = TOTE_COMPRESSION_NONE; break;
  }
  if (tote_write_set_compression(archive, code) < TOTE_WARN)
    fatal(cpio, 0, "Requested compression not available");
  if (tote_write_set_format_by_name(archive, cpio->format) != TOTE_OK)
    fatal(cpio, 0, "%s", error_text(archive));
  tote_write_set_bytes_per_block(archive, cpio->bytes_per_block);
  // --threads: only the threaded stages take it.
  if (!cpio->thread_option.empty())
    (void)tote_write_set_options(archive, cpio->thread_option.c_str());
  cpio->link_resolver.reset(tote_entry_linkresolver_new());
  if (cpio->link_resolver)
    tote_entry_linkresolver_set_strategy(cpio->link_resolver.get(), tote_format(archive));
  if (tote_write_open_file(archive, cpio->filename) != TOTE_OK)
    fatal(cpio, 0, "%s", error_text(archive));
  // Never put the archive into itself.
  struct stat st;
  int sr = cpio->filename != nullptr && *cpio->filename != '\0' ? stat(cpio->filename, &st)
                                                              : fstat(STDOUT_FILENO, &st);
  if (sr == 0 && S_ISREG(st.st_mode))
    tote_write_set_skip_file(archive, static_cast<int64_t>(st.st_dev),
                             static_cast<int64_t>(st.st_ino));

  read_names(cpio);
  drain_resolver(cpio);

  if (tote_write_close(archive) != TOTE_OK) fatal(cpio, 0, "%s", error_text(archive));
  block_count(cpio, archive);
  cpio->archive.reset();
  cpio->link_resolver.reset();
  cpio->disk_reader.reset();
}

void mode_in(struct cpio *cpio) {
  tofe_write_handle writer(tote_write_disk_new());
  if (!writer) fatal(cpio, 0, "Couldn't allocate restore object");
  if (tote_write_disk_set_options(writer.get(), cpio->extract_flags) != TOTE_OK)
    fatal(cpio, 0, "%s", error_text(writer.get()));
  tote_write_disk_set_standard_lookup(writer.get());
  set_skip_file(cpio, writer.get());
  cpio->disk_writer = writer.get();
  tofe_read_handle reader = open_reader(cpio);

  for (;;) {
    struct tote_entry *entry = nullptr;
    if (next_header(cpio, reader.get(), &entry) == TOTE_EOF) break;
    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr) pathname = "";
    if (tofe_excluded(cpio->matching, pathname)) continue;

    std::optional<std::string> destination = destination_of(cpio, entry, pathname);
    if (!destination) continue;
    tote_entry_copy_pathname(entry, destination->c_str());
    if (cpio->verbose) {
      cpio->out.begin_line();
      tofe_fprintf_escaped(stdout, "%s", destination->c_str());
      std::fputc('\n', stdout);
      note_output(cpio, cpio->out.check());
    }
    if (cpio->uid_override >= 0) tote_entry_set_uid(entry, cpio->uid_override);
    if (cpio->gid_override >= 0) tote_entry_set_gid(entry, cpio->gid_override);
    restore_entry(cpio, reader.get(), writer.get(), entry, *destination);
  }

  close_reader(cpio, reader.get());
  cpio->disk_writer = nullptr;
  if (tote_write_close(writer.get()) != TOTE_OK) {
    warn(system_errno(writer.get()), "%s", error_text(writer.get()));
    std::exit(1);
  }
  note_output(cpio, cpio->out.flush());
  block_count(cpio, reader.get());
}

void mode_list(struct cpio *cpio) {
  tofe_read_handle reader = open_reader(cpio);
  for (;;) {
    struct tote_entry *entry = nullptr;
    if (next_header(cpio, reader.get(), &entry) == TOTE_EOF) break;
    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr) pathname = "";
    if (tofe_excluded(cpio->matching, pathname)) continue;
    cpio->out.begin_line();
    if (cpio->verbose)
      list_item_verbose(cpio, entry);
    else
      tofe_fprintf_escaped(stdout, "%s", pathname);
    std::fputc('\n', stdout);
    // Nobody reads the rest of a listing whose output failed.
    if (!note_output(cpio, cpio->out.check())) break;
  }
  close_reader(cpio, reader.get());
  note_output(cpio, cpio->out.flush());
  block_count(cpio, reader.get());
}

void mode_pass(struct cpio *cpio, const char *target) {
  cpio->destdir = target;
  if (cpio->destdir.back() != '/') cpio->destdir += '/';
  cpio->archive.reset(tote_write_disk_new());
  struct tote *archive = cpio->archive.get();
  if (archive == nullptr) fatal(cpio, 0, "Failed to allocate archive object");
  if (tote_write_disk_set_options(archive, cpio->extract_flags) != TOTE_OK)
    fatal(cpio, 0, "%s", error_text(archive));
  cpio->disk_writer = archive;
  cpio->link_resolver.reset(tote_entry_linkresolver_new());
  tote_write_disk_set_standard_lookup(archive);
  cpio->disk_reader = new_disk_reader(cpio);

  read_names(cpio);
  drain_resolver(cpio);
  cpio->link_resolver.reset();

  cpio->disk_writer = nullptr;
  if (tote_write_close(archive) != TOTE_OK) fatal(cpio, 0, "%s", error_text(archive));
  block_count(cpio, archive);
  cpio->archive.reset();
  cpio->disk_reader.reset();
}
