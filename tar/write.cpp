// The writing modes of quill: -c creates an archive, -r appends entries to
// an existing uncompressed tar archive, -u appends only files newer than
// their last copy in it.
//
// write_archive walks each operand with the tree walker, fills an entry
// for every file from disk, rewrites its name, pairs hard links through
// the link resolver and writes header and data; an operand "@name" copies
// the entries of another archive instead.  Append and update first read
// the existing archive on the same descriptor and start writing where its
// end-of-archive marker begins, and only after a clean end: a damaged,
// foreign or compressed archive is left untouched.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "quill.h"
#include "tofe.h"
#include "tree.h"

// Names found in the archive by update mode, keyed by the name without a
// leading "./": the modification time of the last entry under that key.
struct update_dir_list {
  struct record {
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    uint64_t last_seen = 0;   // order of the last occurrence
  };
  std::unordered_map<std::string, record> names;
  uint64_t counter = 0;
};

namespace {

constexpr size_t kCopyBufferSize = 65536;
// Files up to this size are read into the copy buffer: one read and no
// probe for growth, which beats the descriptor path for them.
constexpr int64_t kSmallFileSize = 32 * 1024;
// Data handed to the library per call from a descriptor; progress reports
// come between calls.
constexpr int64_t kDescriptorChunk = 4 * 1024 * 1024;

struct entry_deleter {
  void operator()(tote_entry *entry) const { tote_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<tote_entry, entry_deleter>;

struct read_handle_deleter {
  void operator()(tote *handle) const { tote_read_finish(handle); }
};
using read_handle_ptr = std::unique_ptr<tote, read_handle_deleter>;

// Identity of the archive being written, when it is a regular file, so
// that the walk skips it quietly instead of trying to add it to itself.
struct archive_identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
archive_identity g_archive;

// -l: link groups met during the walk and how many of their links have
// not been seen yet.
struct link_count {
  unsigned int missing = 0;
  std::string first_name;
};
std::map<std::pair<dev_t, ino_t>, link_count> g_link_counts;

void remember_archive(const struct stat &st) {
  g_archive.known = S_ISREG(st.st_mode);
  g_archive.dev = st.st_dev;
  g_archive.ino = st.st_ino;
}

const char *skip_dot_slash(const char *p) {
  if (p[0] == '.' && p[1] == '/' && p[2] != '\0')
    return p + 2;
  return p;
}

bool time_after(int64_t sec, long nsec, int64_t ref_sec, long ref_nsec) {
  return sec > ref_sec || (sec == ref_sec && nsec > ref_nsec);
}

// The update list's verdict for a name: 1 newer (or unknown), 0 older.
int update_newer(quill *q, const char *path, int64_t mtime_sec, long mtime_nsec) {
  if (q->update_dirs == nullptr || q->update_dirs->names.empty())
    return 1;
  // pathcmp equates x with x + "/" and with x less one trailing "/".
  std::string key = skip_dot_slash(path);
  const update_dir_list::record *best = nullptr;
  auto consider = [&](const std::string &candidate) {
    auto it = q->update_dirs->names.find(candidate);
    if (it != q->update_dirs->names.end() &&
        (best == nullptr || it->second.last_seen > best->last_seen))
      best = &it->second;
  };
  consider(key);
  consider(key + "/");
  if (key.size() > 1 && key.back() == '/')
    consider(key.substr(0, key.size() - 1));
  if (best == nullptr)
    return 1;
  // Most tar headers hold whole seconds only; a file is not newer than
  // such a copy just because the copy lost its fraction of a second.
  if (best->mtime_nsec == 0)
    return mtime_sec > best->mtime_sec ? 1 : 0;
  return time_after(mtime_sec, mtime_nsec, best->mtime_sec, best->mtime_nsec) ? 1 : 0;
}

// Date filters only (--newer-ctime, --newer-mtime).
int passes_date_filters(quill *q, int64_t ctime_sec, long ctime_nsec, int64_t mtime_sec,
                        long mtime_nsec) {
  if (q->newer_ctime_sec > 0 &&
      !time_after(ctime_sec, ctime_nsec, q->newer_ctime_sec, q->newer_ctime_nsec))
    return 0;
  if (q->newer_mtime_sec > 0 &&
      !time_after(mtime_sec, mtime_nsec, q->newer_mtime_sec, q->newer_mtime_nsec))
    return 0;
  return 1;
}

// --nodump: whether the file carries the no-dump flag.  Only regular
// files and directories are opened to ask (opening a device may act on
// it).
bool has_nodump_flag(const char *access_path, const struct stat &st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return false;
  int fd;
  do {
    fd = open(access_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;
  int flags = 0;
  bool nodump = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL) != 0;
  close(fd);
  return nodump;
}

void note_links(quill *q, tote_entry *entry) {
  if (!q->warn_links || tote_entry_filetype(entry) == AE_IFDIR || tote_entry_nlink(entry) <= 1)
    return;
  auto key = std::make_pair(tote_entry_dev(entry), static_cast<ino_t>(tote_entry_ino64(entry)));
  auto it = g_link_counts.find(key);
  if (it == g_link_counts.end()) {
    const char *name = tote_entry_pathname(entry);
    g_link_counts[key] = link_count{tote_entry_nlink(entry) - 1, name != nullptr ? name : ""};
  } else if (it->second.missing > 0) {
    it->second.missing--;
  }
}

void report_missing_links() {
  for (const auto &[key, count] : g_link_counts)
    if (count.missing > 0)
      tofe_warnc(0, "%s: not all links archived (%u missing)", count.first_name.c_str(),
                 count.missing);
  g_link_counts.clear();
}

ssize_t read_retry(int fd, void *buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

const char *entry_name(tote_entry *entry) {
  const char *name = tote_entry_pathname(entry);
  return name != nullptr ? name : "";
}

void warn_grew(tote_entry *entry) {
  tofe_warnc(0, "%s: Truncated write; file may have grown while being archived.",
             entry_name(entry));
}

void warn_shrank(quill *q, tote_entry *entry, int64_t missing) {
  tofe_warnc(0, "%s: File shrank by %s bytes; the rest is written as zeros", entry_name(entry),
             tar_i64toa(missing));
  q->exit_status = 1;
}

// Copies a small file's data through the copy buffer; 0 to go on, -1 when
// the archive cannot be written any more.
int write_small_file_data(quill *q, tote *handle, tote_entry *entry, int fd) {
  int64_t remaining = tote_entry_size(entry);
  int64_t done = 0;
  unsigned char *buffer = q->copy_buffer.data();
  // The last read asks for one byte more than is left, so that a file
  // that grew is noticed without a read of its own.
  bool grew = false;
  bool looked_past_end = false;
  while (remaining > 0) {
    size_t want = remaining < static_cast<int64_t>(kCopyBufferSize)
                      ? static_cast<size_t>(remaining) + 1
                      : kCopyBufferSize;
    looked_past_end = want > static_cast<size_t>(remaining);
    ssize_t got = read_retry(fd, buffer, want);
    if (got < 0) {
      tofe_warnc(errno, "%s: Read error", entry_name(entry));
      q->exit_status = 1;
      return 0;
    }
    if (got == 0) {
      warn_shrank(q, entry, remaining);
      return 0;
    }
    if (got > remaining) {
      grew = true;
      got = static_cast<ssize_t>(remaining);
    }
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, static_cast<size_t>(got));
    if (written < 0) {
      tofe_warnc(0, "%s", tote_error_string(handle));
      return -1;
    }
    if (written < got) {
      warn_grew(entry);
      return 0;
    }
    done += got;
    remaining -= got;
  }
  unsigned char probe;
  if (!looked_past_end && read_retry(fd, &probe, 1) > 0)
    grew = true;
  if (grew)
    warn_grew(entry);
  return 0;
}

// Copies a file's data; 0 to go on, -1 when the archive cannot be
// written any more.  The copy stops at the size in the header: a file
// that grew is cut there, one that shrank or failed to read is padded by
// the writer and reported.  Larger files go to the library straight from
// the descriptor (copied in the kernel where the archive allows), in
// chunks so that progress reports come between them.
int write_file_data(quill *q, tote *handle, tote_entry *entry, int fd) {
  int64_t remaining = tote_entry_size(entry);
  if (remaining <= kSmallFileSize)
    return write_small_file_data(q, handle, entry, fd);
  int64_t done = 0;
  while (remaining > 0) {
    int64_t chunk = remaining < kDescriptorChunk ? remaining : kDescriptorChunk;
    if (need_report())
      report_write(q, handle, entry, done);
    int64_t taken = tote_write_data_from_fd(handle, fd, chunk);
    if (taken == TOTE_WARN) {
      tofe_warnc(tote_errno(handle), "%s: Read error", entry_name(entry));
      q->exit_status = 1;
      return 0;
    }
    if (taken < 0) {
      tofe_warnc(0, "%s", tote_error_string(handle));
      return -1;
    }
    done += taken;
    remaining -= taken;
    if (taken < chunk)
      break;  // the file ended, or the entry is full
  }
  // More to read: the file grew (or the entry took less than its size);
  // nothing more: it shrank if data is missing.
  unsigned char probe;
  if (read_retry(fd, &probe, 1) > 0)
    warn_grew(entry);
  else if (remaining > 0)
    warn_shrank(q, entry, remaining);
  return 0;
}

// The file the walk has open, and its status.
struct walk_file {
  int fd = -1;
  const struct stat *st = nullptr;
};

// Whether the walk's open file is the one the entry describes.
bool is_entry_file(const walk_file &opened, tote_entry *entry) {
  return opened.fd >= 0 && opened.st != nullptr && opened.st->st_dev == tote_entry_dev(entry) &&
         static_cast<int64_t>(opened.st->st_ino) == tote_entry_ino64(entry) &&
         (opened.st->st_mode & S_IFMT) == tote_entry_filetype(entry);
}

// Writes one entry's header and data.  The data comes from the walk's
// open file when that is the entry's, else from a file opened here.
void write_entry_backend(quill *q, tote *handle, tote_entry *entry, bool follow_links,
                         const walk_file &opened = {}) {
  int fd = -1;
  bool own_fd = false;
  if (tote_entry_size(entry) > 0 && is_entry_file(opened, entry)) {
    fd = opened.fd;
  } else if (tote_entry_size(entry) > 0) {
    own_fd = true;
    const char *source = tote_entry_sourcepath(entry);
    if (source == nullptr)
      source = entry_name(entry);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!follow_links)
      flags |= O_NOFOLLOW;
    do {
      fd = open(source, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (q->verbose)
        std::fprintf(stderr, ": %s", std::strerror(errno));
      else
        tofe_warnc(errno, "%s: could not open file", source);
      q->exit_status = 1;
      return;
    }
    // The object opened must be the one whose status went into the
    // header: a file replaced meanwhile (perhaps by a FIFO or a link) is
    // skipped.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != tote_entry_dev(entry) ||
        static_cast<int64_t>(st.st_ino) != tote_entry_ino64(entry) ||
        (st.st_mode & S_IFMT) != tote_entry_filetype(entry)) {
      if (q->verbose)
        std::fprintf(stderr, ": file changed while being archived; skipped");
      else
        tofe_warnc(0, "%s: file changed while being archived; skipped", source);
      close(fd);
      q->exit_status = 1;
      return;
    }
  }
  int e = tote_write_header(handle, entry);
  if (e != TOTE_OK) {
    if (q->verbose)
      safe_fprintf(stderr, ": %s", tote_error_string(handle));
    else
      tofe_warnc(0, "%s: %s", entry_name(entry), tote_error_string(handle));
    if (e < TOTE_WARN)
      q->exit_status = 1;
  }
  if (e == TOTE_FATAL)
    std::exit(1);
  if (e >= TOTE_WARN && fd >= 0 && tote_entry_size(entry) > 0 &&
      write_file_data(q, handle, entry, fd) != 0)
    std::exit(1);
  if (own_fd && fd >= 0)
    close(fd);
}

// Writes the entries the link resolver hands back for `entry` (which the
// resolver may keep).  Every entry handed back belongs to the caller
// again: the last one written is left in `entry` for the next file to
// reuse; `entry` is empty when the resolver kept it.
void write_linked(quill *q, tote *handle, entry_ptr &entry, bool follow_links,
                  const walk_file &opened = {}) {
  tote_entry *current = entry.release();
  tote_entry *spare = nullptr;
  tote_entry_linkify(q->link_resolver, &current, &spare);
  while (current != nullptr) {
    entry_ptr owned(current);
    write_entry_backend(q, handle, owned.get(), follow_links, opened);
    entry = std::move(owned);
    current = spare;
    spare = nullptr;
  }
}

// Walks one operand.
void write_hierarchy(quill *q, tote *handle, const char *path) {
  char policy = q->symlink_mode;
  struct tree *t = tree_open(path);
  if (t == nullptr) {
    tofe_warnc(errno, "%s: Cannot open", path);
    q->exit_status = 1;
    return;
  }
  // Regular files are opened by the walk, which then needs no status
  // call of its own for them; not when most files may be passed over
  // (date filters, update mode).
  tree_set_open_regular_files(t, q->newer_ctime_sec <= 0 && q->newer_mtime_sec <= 0 &&
                                     q->update_dirs == nullptr);
  const bool holds_links_back = tote_format(handle) == TOTE_FORMAT_CPIO_SVR4_NOCRC ||
                                tote_format(handle) == TOTE_FORMAT_CPIO_SVR4_CRC;
  bool first = true;
  dev_t first_dev = 0;
  // One record serves file after file: clearing it keeps its text
  // buffers, where a new record would allocate each of them again.
  entry_ptr entry;
  int r;
  while ((r = tree_next(t)) != TREE_DONE) {
    const char *name = tree_current_path(t);
    if (r == TREE_FATAL)
      tofe_errc(1, tree_errno(t), "%s: Unable to continue traversing directory tree", name);
    if (r == TREE_DIR_FAILED) {
      tofe_warnc(tree_errno(t), "%s: Couldn't visit directory", name);
      q->exit_status = 1;
      continue;
    }
    if (r != TREE_ENTRY)
      continue;
    if (tofe_excluded(q->matching, name))
      continue;
    const struct stat *lst = tree_current_lstat(t);
    if (lst == nullptr) {
      tofe_warnc(errno, "%s: Cannot stat", name);
      q->exit_status = 1;
      continue;
    }

    bool descend = false;
    bool follow = false;
    const struct stat *st = nullptr;
    bool logical = policy == 'L';
    if (policy == 'H') {
      policy = 0;
      logical = true;
    }
    if (logical) {
      descend = tree_current_is_dir(t) != 0;
      st = tree_current_stat(t);
      if (st != nullptr) {
        if (tote_read_disk_set_symlink_logical(q->disk_reader) != TOTE_OK)
          tofe_errc(1, 0, "%s", tote_error_string(q->disk_reader));
        follow = true;
      }
    }
    if (st == nullptr) {
      descend = tree_current_is_physical_dir(t) != 0;
      if (tote_read_disk_set_symlink_physical(q->disk_reader) != TOTE_OK)
        tofe_errc(1, 0, "%s", tote_error_string(q->disk_reader));
      st = lst;
    }
    if (first) {
      first_dev = lst->st_dev;
      first = false;
    } else if (q->one_file_system && lst->st_dev != first_dev) {
      descend = false;
    }

    if (!passes_date_filters(q, st->st_ctim.tv_sec, st->st_ctim.tv_nsec, st->st_mtim.tv_sec,
                             st->st_mtim.tv_nsec))
      continue;
    if (g_archive.known && S_ISREG(st->st_mode) && st->st_dev == g_archive.dev &&
        st->st_ino == g_archive.ino) {
      tofe_warnc(0, "%s: Can't add archive to itself", name);
      continue;
    }
    if (q->honor_nodump && has_nodump_flag(tree_current_access_path(t), *st))
      continue;

    if (entry)
      tote_entry_clear(entry.get());
    else
      entry.reset(tote_entry_new());
    if (!entry)
      tofe_errc(1, ENOMEM, "cannot allocate memory");
    tote_entry_copy_pathname(entry.get(), name);
    tote_entry_copy_sourcepath(entry.get(), tree_current_access_path(t));
    int status = tote_read_disk_entry_from_file(q->disk_reader, entry.get(), -1, st);
    if (status != TOTE_OK) {
      tofe_warnc(tote_errno(q->disk_reader), "%s", tote_error_string(q->disk_reader));
      if (status < TOTE_WARN) {
        q->exit_status = 1;
        continue;
      }
    }
    if (q->interactive && !yes("add '%s'", name))
      continue;
    if (descend && !q->no_subdirs && tree_descend(t) != 0)
      tofe_warnc(0, "%s: Directory is already being archived; not descending again", name);
    if (edit_pathname(q, entry.get()) != 0)
      continue;
    // Update mode compares the name as it is stored; an unchanged
    // directory is skipped but its contents are still looked at.
    if (update_newer(q, entry_name(entry.get()), st->st_mtim.tv_sec, st->st_mtim.tv_nsec) == 0)
      continue;
    if (q->verbose)
      safe_fprintf(stderr, "a %s", entry_name(entry.get()));
    if (!S_ISREG(st->st_mode))
      tote_entry_set_size(entry.get(), 0);
    note_links(q, entry.get());
    // An entry the resolver holds back is written after the walk has
    // moved elsewhere: give it a path that stays valid.
    if (holds_links_back && S_ISREG(st->st_mode) && st->st_nlink > 1) {
      char *here = getcwd(nullptr, 0);
      if (here != nullptr) {
        std::string absolute = here;
        std::free(here);
        if (absolute.back() != '/')
          absolute += '/';
        absolute += tree_current_access_path(t);
        tote_entry_copy_sourcepath(entry.get(), absolute.c_str());
      }
    }
    write_linked(q, handle, entry, follow, walk_file{tree_current_fd(t), lst});
    if (q->verbose)
      std::fprintf(stderr, "\n");
  }
  tree_close(t);
}

// Copies one entry's data from another archive; 0, or -1 when the output
// failed.
int copy_file_data(quill *q, tote *handle, tote *source, tote_entry *entry) {
  int64_t done = 0;
  unsigned char *buffer = q->copy_buffer.data();
  for (;;) {
    ssize_t got = tote_read_data(source, buffer, kCopyBufferSize);
    if (got == 0)
      return 0;
    if (got < 0) {
      tofe_warnc(0, "%s: %s", entry_name(entry), tote_error_string(source));
      q->exit_status = 1;
      return 0;
    }
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, static_cast<size_t>(got));
    if (written < got) {
      tofe_warnc(0, "%s", tote_error_string(handle));
      return -1;
    }
    done += got;
  }
}

// Copies the entries of an opened source archive.  Reading problems are
// reported here; the result is 0.
// An entry whose size only follows its data (a streamed zip member) must
// be measured before its header can be written: its data is spooled to an
// unnamed temporary file and the size set from what was read.  Returns the
// spool positioned at its start, or null after a warning.
struct file_closer {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr spool_entry_data(quill *q, tote *source, tote_entry *entry) {
  file_ptr spool(std::tmpfile());
  if (!spool) {
    tofe_warnc(errno, "%s: Cannot create temporary file", entry_name(entry));
    q->exit_status = 1;
    return nullptr;
  }
  unsigned char *buffer = q->copy_buffer.data();
  int64_t total = 0;
  for (;;) {
    ssize_t got = tote_read_data(source, buffer, kCopyBufferSize);
    if (got == 0)
      break;
    if (got < 0) {
      tofe_warnc(0, "%s: %s", entry_name(entry), tote_error_string(source));
      q->exit_status = 1;
      return nullptr;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(got), spool.get()) !=
        static_cast<size_t>(got)) {
      tofe_warnc(errno, "%s: Cannot write temporary file", entry_name(entry));
      q->exit_status = 1;
      return nullptr;
    }
    total += got;
  }
  if (std::fflush(spool.get()) != 0 || std::fseek(spool.get(), 0, SEEK_SET) != 0) {
    tofe_warnc(errno, "%s: Cannot read temporary file", entry_name(entry));
    q->exit_status = 1;
    return nullptr;
  }
  tote_entry_set_size(entry, total);
  return spool;
}

// Copies a spooled entry's data; 0 to go on, -1 when the archive cannot be
// written any more.
int copy_spooled_data(quill *q, tote *handle, std::FILE *spool, tote_entry *entry) {
  unsigned char *buffer = q->copy_buffer.data();
  int64_t done = 0;
  for (;;) {
    size_t got = std::fread(buffer, 1, kCopyBufferSize, spool);
    if (got == 0) {
      if (std::ferror(spool)) {
        tofe_warnc(errno, "%s: Cannot read temporary file", entry_name(entry));
        q->exit_status = 1;
      }
      return 0;
    }
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, got);
    if (written < static_cast<ssize_t>(got)) {
      tofe_warnc(0, "%s", tote_error_string(handle));
      return -1;
    }
    done += static_cast<int64_t>(got);
  }
}

int append_archive(quill *q, tote *handle, tote *source, const char *source_name) {
  for (;;) {
    tote_entry *entry = nullptr;
    int r = tote_read_next_header(source, &entry);
    if (r == TOTE_EOF)
      break;
    if (r == TOTE_WARN)
      tofe_warnc(0, "%s", tote_error_string(source));
    else if (r != TOTE_OK) {
      tofe_warnc(0, "Error reading archive %s: %s", source_name, tote_error_string(source));
      q->exit_status = 1;
      break;
    }
    const char *name = entry_name(entry);
    if (!new_enough(q, name, tote_entry_stat(entry)))
      continue;
    if (tofe_excluded(q->matching, name))
      continue;
    if (q->interactive && !yes("copy '%s'", name))
      continue;
    if (q->verbose)
      safe_fprintf(stderr, "a %s", name);
    // cpio pairs links by inode number and zip has no links at all, so a
    // data-less hard-link member copied into them would come out as an
    // empty file: refuse it rather than lose the data quietly.
    const int family = tote_format(handle) & TOTE_FORMAT_BASE_MASK;
    const char *link = tote_entry_hardlink(entry);
    if (link != nullptr && (family == TOTE_FORMAT_CPIO || family == TOTE_FORMAT_ZIP)) {
      if (q->verbose) {
        safe_fprintf(stderr, ": Can't copy hard link to %s into this format", link);
        std::fprintf(stderr, "\n");
      } else
        tofe_warnc(0, "%s: Can't copy hard link to %s into this format", name, link);
      q->exit_status = 1;
      tote_read_data_skip(source);
      continue;
    }
    if (need_report())
      report_write(q, handle, entry, 0);
    file_ptr spool;
    if (tote_entry_filetype(entry) == AE_IFREG && !tote_entry_size_is_set(entry)) {
      spool = spool_entry_data(q, source, entry);
      if (!spool) {
        if (q->verbose)
          std::fprintf(stderr, "\n");
        continue;
      }
    }
    int e = tote_write_header(handle, entry);
    if (e != TOTE_OK) {
      if (q->verbose)
        safe_fprintf(stderr, ": %s", tote_error_string(handle));
      else
        tofe_warnc(0, "%s: %s", name, tote_error_string(handle));
      if (e < TOTE_WARN)
        q->exit_status = 1;
    }
    if (e == TOTE_FATAL)
      std::exit(1);
    if (e >= TOTE_WARN) {
      if (spool) {
        if (copy_spooled_data(q, handle, spool.get(), entry) != 0)
          std::exit(1);
      } else if (tote_entry_size(entry) == 0)
        tote_read_data_skip(source);
      else if (copy_file_data(q, handle, source, entry) != 0)
        std::exit(1);
    }
    if (q->verbose)
      std::fprintf(stderr, "\n");
  }
  return 0;
}

int append_tote_filename(quill *q, tote *handle, const char *name) {
  read_handle_ptr source(tote_read_new());
  if (!source)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  const char *path = std::strcmp(name, "-") == 0 ? nullptr : name;
  if (tote_read_support_format_all(source.get()) != TOTE_OK ||
      tote_read_support_compression_all(source.get()) != TOTE_OK ||
      tote_read_open_file(source.get(), path, 10240) != TOTE_OK) {
    tofe_warnc(0, "%s", tote_error_string(source.get()));
    q->exit_status = 1;
    return 0;
  }
  return append_archive(q, handle, source.get(), path != nullptr ? name : "(stdin)");
}

// The -T list: names, "-C" lines followed by a directory (newline-
// separated lists only).
void tote_names_from_file(quill *q, tote *handle) {
  tofe_line_reader_ptr reader(tofe_line_reader(q->names_from_file, q->null_separated));
  q->expect_dir_line = false;
  while (const char *line = tofe_line_reader_next(reader.get())) {
    if (q->expect_dir_line) {
      set_chdir(q, line);
      q->expect_dir_line = false;
    } else if (!q->null_separated && std::strcmp(line, "-C") == 0) {
      q->expect_dir_line = true;
    } else {
      if (line[0] != '/')
        do_chdir(q);
      write_hierarchy(q, handle, line);
    }
  }
  if (q->expect_dir_line)
    tofe_errc(1, errno, "Unexpected end of filename list; directory expected after -C");
}

void test_for_append(quill *q) {
  if ((q->argv == nullptr || *q->argv == nullptr) && q->names_from_file == nullptr)
    tofe_errc(1, 0, "no files or directories specified");
  if (q->tape_name == nullptr)
    tofe_errc(1, 0, "Cannot append to stdout.");
  struct stat st;
  if (stat(q->tape_name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    tofe_errc(1, 0, "Cannot append to %s: not a regular file.", q->tape_name);
}

// Reads the archive on q->tape_fd to its end.  Returns the offset where
// new entries go and sets *format to the archive's format; nothing is
// returned unless the archive ended cleanly (or the file is empty).
int64_t scan_existing_archive(quill *q, int block_size, const char *open_message,
                              int *format) {
  *format = TOTE_FORMAT_TAR_PAX_RESTRICTED;
  struct stat st;
  if (fstat(q->tape_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return 0;
  read_handle_ptr reader(tote_read_new());
  if (!reader)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (tote_read_support_compression_all(reader.get()) != TOTE_OK ||
      tote_read_support_format_tar(reader.get()) != TOTE_OK ||
      tote_read_support_format_gnutar(reader.get()) != TOTE_OK)
    tofe_errc(1, tote_errno(reader.get()), "%s", tote_error_string(reader.get()));
  if (tote_read_open_fd(reader.get(), q->tape_fd, static_cast<size_t>(block_size)) != TOTE_OK)
    tofe_errc(1, tote_errno(reader.get()), open_message, q->tape_name,
              tote_error_string(reader.get()));
  for (;;) {
    tote_entry *entry = nullptr;
    int r = tote_read_next_header(reader.get(), &entry);
    if (r == TOTE_EOF)
      break;
    if (r != TOTE_OK && r != TOTE_WARN) {
      // Writing here would overwrite whatever follows the damage.
      tofe_errc(1, 0, "Cannot append to %s: %s", q->tape_name,
                tote_error_string(reader.get()));
    }
    if (tote_compression(reader.get()) != TOTE_COMPRESSION_NONE) {
      reader.reset();
      close(q->tape_fd);
      q->tape_fd = -1;
      tofe_errc(1, 0, "Cannot append to compressed archive.");
    }
    *format = tote_format(reader.get());
    if (q->update_dirs != nullptr)
      add_dir_list(q, entry_name(entry), tote_entry_mtime(entry), tote_entry_mtime_nsec(entry));
  }
  return tote_read_header_position(reader.get());
}

void set_blocking(quill *q, tote *handle) {
  int r;
  if (q->bytes_per_block != 0) {
    r = tote_write_set_bytes_per_block(handle, q->bytes_per_block);
    if (r == TOTE_OK)
      r = tote_write_set_bytes_in_last_block(handle, q->bytes_per_block);
  } else {
    r = tote_write_set_bytes_per_block(handle, 10240);
  }
  if (r != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
}

void set_options(quill *q, tote *handle) {
  if (q->option_string != nullptr && tote_write_set_options(handle, q->option_string) != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
  // --threads: only the threaded stages and writers take it; the others
  // are left as they are.
  if (!q->thread_option.empty())
    (void)tote_write_set_options(handle, q->thread_option.c_str());
}

// Append and update after the checks: scan, choose the format, seek to
// the end and write.
void append_mode(quill *q, bool update) {
  test_for_append(q);
  int fd;
  do {
    fd = open(q->tape_name, update ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    tofe_errc(1, errno, "Cannot open %s", q->tape_name);
  q->tape_fd = fd;

  int format = 0;
  int64_t end;
  if (update) {
    int block = q->bytes_per_block != 0 ? q->bytes_per_block : 10240;
    end = scan_existing_archive(q, block, "Can't open %s: %s", &format);
  } else {
    end = scan_existing_archive(q, 10240, "Can't read archive %s: %s", &format);
  }

  tote *handle = tote_write_new();
  if (handle == nullptr)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (tote_write_set_compression_none(handle) != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
  if (!update && q->create_format != nullptr) {
    tote_write_set_format_by_name(handle, q->create_format);
    if ((format & TOTE_FORMAT_BASE_MASK) != (tote_format(handle) & TOTE_FORMAT_BASE_MASK))
      tofe_errc(1, 0, "Format %s is incompatible with the archive %s.", q->create_format,
                q->tape_name);
  } else {
    if (format == TOTE_FORMAT_TAR_GNUTAR)
      format = TOTE_FORMAT_TAR_USTAR;
    if (tote_write_set_format(handle, format) != TOTE_OK)
      tofe_errc(1, 0, "%s", tote_error_string(handle));
  }
  if (update)
    set_blocking(q, handle);
  if (lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0)
    tofe_errc(1, errno, "Could not seek to archive end");
  set_options(q, handle);
  if (tote_write_open_fd(handle, fd) != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
  struct stat st;
  if (fstat(fd, &st) == 0)
    remember_archive(st);
  write_archive(handle, q);
  close(fd);
  q->tape_fd = -1;
}

}  // namespace

// ---- Shared pieces ------------------------------------------------------------

int pathcmp(const char *a, const char *b) {
  a = skip_dot_slash(a);
  b = skip_dot_slash(b);
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b)
    return 0;
  if (*a == '\0' && b[0] == '/' && b[1] == '\0')
    return 0;
  if (*b == '\0' && a[0] == '/' && a[1] == '\0')
    return 0;
  return static_cast<int>(static_cast<unsigned char>(*a)) -
         static_cast<int>(static_cast<unsigned char>(*b));
}

void add_dir_list(quill *q, const char *path, int64_t mtime_sec, long mtime_nsec) {
  if (q->update_dirs == nullptr)
    return;
  try {
    update_dir_list::record &record = q->update_dirs->names[skip_dot_slash(path)];
    record.mtime_sec = mtime_sec;
    record.mtime_nsec = mtime_nsec;
    record.last_seen = ++q->update_dirs->counter;
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "Can't read archive directory");
  }
}

int new_enough(quill *q, const char *path, const struct stat *status) {
  if (status == nullptr)
    return 1;
  if (!passes_date_filters(q, status->st_ctim.tv_sec, status->st_ctim.tv_nsec,
                           status->st_mtim.tv_sec, status->st_mtim.tv_nsec))
    return 0;
  return update_newer(q, path, status->st_mtim.tv_sec, status->st_mtim.tv_nsec);
}

void report_write(quill *q, tote *handle, tote_entry *entry, int64_t bytes_done) {
  if (q->verbose)
    std::fprintf(stderr, "\n");
  const uint64_t in = static_cast<uint64_t>(tote_position_uncompressed(handle));
  const uint64_t out = static_cast<uint64_t>(tote_position_compressed(handle));
  std::fprintf(stderr, "In: %d files, %s bytes;", tote_file_count(handle),
               tar_i64toa(static_cast<int64_t>(in)));
  const int ratio = in == 0 ? 0 : static_cast<int>((in - out) * 100 / in);
  std::fprintf(stderr, " Out: %s bytes, compression %d%%\n", tar_i64toa(static_cast<int64_t>(out)),
               ratio);
  safe_fprintf(stderr, "Current: %s (%s", entry_name(entry), tar_i64toa(bytes_done));
  std::fprintf(stderr, "/%s bytes)\n", tar_i64toa(tote_entry_size(entry)));
}

void write_archive(tote *handle, quill *q) {
  try {
    q->copy_buffer.assign(kCopyBufferSize, 0);
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  }
  q->link_resolver = tote_entry_linkresolver_new();
  if (q->link_resolver == nullptr)
    tofe_errc(1, ENOMEM, "cannot create link resolver");
  tote_entry_linkresolver_set_strategy(q->link_resolver, tote_format(handle));
  q->disk_reader = tote_read_disk_new();
  if (q->disk_reader == nullptr)
    tofe_errc(1, ENOMEM, "Cannot create read_disk object");
  if (tote_read_disk_set_standard_lookup(q->disk_reader) != TOTE_OK)
    tofe_errc(1, tote_errno(q->disk_reader), "%s", tote_error_string(q->disk_reader));

  if (q->names_from_file != nullptr)
    tote_names_from_file(q, handle);

  bool stopped = false;
  while (q->argv != nullptr && *q->argv != nullptr) {
    const char *arg = *q->argv;
    if (std::strncmp(arg, "-C", 2) == 0) {
      const char *dir = arg + 2;
      if (*dir == '\0') {
        ++q->argv;
        --q->argc;
        dir = *q->argv;
        if (dir == nullptr) {
          tofe_warnc(0, "%s", "Missing argument for -C");
          q->exit_status = 1;
          stopped = true;
          break;
        }
      }
      set_chdir(q, dir);
    } else {
      if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/'))
        do_chdir(q);
      if (arg[0] == '@') {
        if (append_tote_filename(q, handle, arg + 1) != 0)
          break;
      } else {
        write_hierarchy(q, handle, arg);
      }
    }
    ++q->argv;
    --q->argc;
  }

  if (!stopped) {
    for (;;) {
      tote_entry *held = nullptr;
      tote_entry *spare = nullptr;
      tote_entry_linkify(q->link_resolver, &held, &spare);
      if (held == nullptr)
        break;
      entry_ptr owned(held);
      write_entry_backend(q, handle, owned.get(), true);
    }
    if (tote_write_close(handle) != TOTE_OK) {
      tofe_warnc(0, "%s", tote_error_string(handle));
      q->exit_status = 1;
    }
    if (q->warn_links)
      report_missing_links();
  }

  q->copy_buffer.clear();
  q->copy_buffer.shrink_to_fit();
  tote_entry_linkresolver_free(q->link_resolver);
  q->link_resolver = nullptr;
  tote_read_finish(q->disk_reader);
  q->disk_reader = nullptr;
  if (q->show_totals)
    std::fprintf(stderr, "Total bytes written: %s\n",
                 tar_i64toa(tote_position_compressed(handle)));
  tote_write_finish(handle);
  g_archive = archive_identity{};
}

// ---- Modes ------------------------------------------------------------------

void tar_mode_c(quill *q) {
  if ((q->argv == nullptr || *q->argv == nullptr) && q->names_from_file == nullptr)
    tofe_errc(1, 0, "no files or directories specified");
  tote *handle = tote_write_new();
  if (handle == nullptr)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (q->create_format != nullptr) {
    if (tote_write_set_format_by_name(handle, q->create_format) != TOTE_OK) {
      std::fprintf(stderr, "Can't use format %s: %s\n", q->create_format,
                   tote_error_string(handle));
      usage();
    }
  } else {
    if (tote_write_set_format_pax_restricted(handle) != TOTE_OK)
      tofe_errc(1, 0, "%s", tote_error_string(handle));
    q->create_format = "pax restricted";
  }
  set_blocking(q, handle);

  if (q->compress_program != nullptr) {
    if (tote_write_set_compression_program(handle, q->compress_program) != TOTE_OK)
      tofe_errc(1, 0, "%s", tote_error_string(handle));
  } else {
    int code;
    switch (q->create_compression) {
      case 0: code = TOTE_COMPRESSION_NONE; break;
      case 9: code = TOTE_COMPRESSION_LZMA; break;
      case 'J': code = TOTE_COMPRESSION_XZ; break;
      case 'Z': code = TOTE_COMPRESSION_COMPRESS; break;
      case 'j':
      case 'y': code = TOTE_COMPRESSION_BZIP2; break;
      case 'z': code = TOTE_COMPRESSION_GZIP; break;
      default:
        tofe_errc(1, 0, "Unrecognized compression option -%c", q->create_compression);
    }
    int r = code == TOTE_COMPRESSION_NONE ? tote_write_set_compression_none(handle)
                                          : tote_write_set_compression(handle, code);
    if (r != TOTE_OK)
      tofe_errc(1, 0, "Unsupported compression option -%c", q->create_compression);
  }
  set_options(q, handle);
  if (tote_write_open_file(handle, q->tape_name) != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
  struct stat st;
  if (q->tape_name != nullptr && stat(q->tape_name, &st) == 0)
    remember_archive(st);
  write_archive(handle, q);
}

void tar_mode_r(quill *q) { append_mode(q, false); }

void tar_mode_u(quill *q) {
  update_dir_list list;
  q->update_dirs = &list;
  append_mode(q, true);
  q->update_dirs = nullptr;
}
