// quill -c: creates an archive from files on disk; the walk and the data
// copy here serve -r and -u as well (write_append.cpp).
//
// write_archive walks each operand with the tree walker, fills an entry
// for every file from disk, rewrites its name, pairs hard links through
// the link resolver and writes header and data; an operand "@name" copies
// the entries of another archive instead (write_copy.cpp).  A file's data
// stops at the size in its header: a file that grew is cut there and one
// that shrank is padded with zeros, both reported as errors.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "io.h"
#include "quill.h"
#include "tofe.h"
#include "tree.h"
#include "write.h"

namespace {

// Files up to this size are read into the copy buffer: one read and no
// probe for growth, which beats the descriptor path for them.
constexpr int64_t kSmallFileSize = 32 * 1024;
// Data handed to the library per call from a descriptor; progress reports
// come between calls.
constexpr int64_t kDescriptorChunk = 4 * 1024 * 1024;

struct tree_closer {
  void operator()(struct tree *t) const { tree_close(t); }
};
using tree_walk = std::unique_ptr<struct tree, tree_closer>;

bool time_after(int64_t sec, long nsec, int64_t ref_sec, long ref_nsec) {
  return sec > ref_sec || (sec == ref_sec && nsec > ref_nsec);
}

// --nodump: whether the file carries the no-dump flag.  Only regular
// files and directories are opened to ask (opening a device may act on
// it).
bool has_nodump_flag(const char *access_path, const struct stat &st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return false;
  tofe_fd fd(tofe_open(access_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return false;
  int flags = 0;
  return ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL) != 0;
}

void note_links(quill *q, tote_entry *entry) {
  if (!q->warn_links || tote_entry_filetype(entry) == AE_IFDIR || tote_entry_nlink(entry) <= 1)
    return;
  auto key = std::make_pair(tote_entry_dev(entry), static_cast<ino_t>(tote_entry_ino64(entry)));
  auto it = q->link_counts.find(key);
  if (it == q->link_counts.end()) {
    const char *name = tote_entry_pathname(entry);
    q->link_counts[key] = quill_link_count{tote_entry_nlink(entry) - 1, name != nullptr ? name : ""};
  } else if (it->second.missing > 0) {
    it->second.missing--;
  }
}

void report_missing_links(quill *q) {
  for (const auto &[key, count] : q->link_counts)
    if (count.missing > 0)
      tofe_warnc(0, "%s: not all links archived (%u missing)", count.first_name.c_str(),
                 count.missing);
  q->link_counts.clear();
}

// The archive holds the file as it was when its header was written; the
// rest is lost, so the run fails.
void warn_grew(quill *q, tote_entry *entry) {
  tofe_warnc(0, "%s: Truncated write; file may have grown while being archived.",
             entry_name(entry));
  q->exit_status = 1;
}

void warn_shrank(quill *q, tote_entry *entry, int64_t missing) {
  tofe_warnc(0, "%s: File shrank by %s bytes; the rest is written as zeros", entry_name(entry),
             tar_i64toa(missing));
  q->exit_status = 1;
}

// The archive could not be written: its name, the library's message and
// the system's reason.
void warn_output_failure(quill *q, tote *handle) {
  if (q->verbose)
    std::fputc('\n', stderr);
  tofe_warnc(tofe_system_errno(tote_errno(handle)), "%s: %s",
             q->tape_name != nullptr ? q->tape_name : "standard output", tote_error_string(handle));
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
    ssize_t got = tofe_read(fd, buffer, want);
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
    progress_tick(false);
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, static_cast<size_t>(got));
    if (written < 0) {
      warn_output_failure(q, handle);
      return -1;
    }
    if (written < got) {
      warn_grew(q, entry);
      return 0;
    }
    done += got;
    remaining -= got;
  }
  unsigned char probe;
  if (!looked_past_end && tofe_read(fd, &probe, 1) > 0)
    grew = true;
  if (grew)
    warn_grew(q, entry);
  return 0;
}

// Hands up to `length` bytes of the file, from fd's offset, to the entry
// straight from the descriptor (copied in the kernel where the archive
// allows), in chunks so that progress reports come between them; `done`
// counts the entry's bytes for the reports.  Returns the bytes not
// copied (0 when all were; more when the file ended or the entry was
// full), kCopyReadError after reporting a read error, or
// kCopyOutputFailed after reporting that the archive cannot be written.
constexpr int64_t kCopyReadError = -1;
constexpr int64_t kCopyOutputFailed = -2;
int64_t copy_from_descriptor(quill *q, tote *handle, tote_entry *entry, int fd, int64_t length,
                             int64_t &done) {
  int64_t remaining = length;
  while (remaining > 0) {
    int64_t chunk = remaining < kDescriptorChunk ? remaining : kDescriptorChunk;
    progress_tick(false);
    if (need_report())
      report_write(q, handle, entry, done);
    int64_t taken = tote_write_data_from_fd(handle, fd, chunk);
    if (taken == TOTE_WARN) {
      tofe_warnc(tofe_system_errno(tote_errno(handle)), "%s: Read error", entry_name(entry));
      q->exit_status = 1;
      return kCopyReadError;
    }
    if (taken < 0) {
      warn_output_failure(q, handle);
      return kCopyOutputFailed;
    }
    done += taken;
    remaining -= taken;
    if (taken < chunk)
      break;  // the file ended, or the entry is full
  }
  return remaining;
}

// Copies a file's data; 0 to go on, -1 when the archive cannot be
// written any more.  The copy stops at the size in the header: a file
// that grew is cut there, one that shrank or failed to read is padded by
// the writer and reported.
int write_file_data(quill *q, tote *handle, tote_entry *entry, int fd) {
  const int64_t size = tote_entry_size(entry);
  if (size <= kSmallFileSize)
    return write_small_file_data(q, handle, entry, fd);
  int64_t done = 0;
  const int64_t remaining = copy_from_descriptor(q, handle, entry, fd, size, done);
  if (remaining == kCopyOutputFailed)
    return -1;
  if (remaining == kCopyReadError)
    return 0;
  // More to read: the file grew (or the entry took less than its size);
  // nothing more: it shrank if data is missing.
  unsigned char probe;
  if (tofe_read(fd, &probe, 1) > 0)
    warn_grew(q, entry);
  else if (remaining > 0)
    warn_shrank(q, entry, remaining);
  return 0;
}

// --sparse: a file with holes whose entry carries its data map; only the
// map's blocks are read and written, each from its offset.  A block that
// cannot be read in full is reported and the entry's rest is zeros.
int write_sparse_file_data(quill *q, tote *handle, tote_entry *entry, int fd) {
  std::vector<std::pair<int64_t, int64_t>> blocks;
  tote_entry_sparse_reset(entry);
  int64_t offset = 0;
  int64_t length = 0;
  while (tote_entry_sparse_next(entry, &offset, &length) == TOTE_OK)
    if (length > 0)
      blocks.emplace_back(offset, length);
  int64_t done = 0;
  for (const auto &[block_offset, block_length] : blocks) {
    if (lseek(fd, static_cast<off_t>(block_offset), SEEK_SET) < 0) {
      tofe_warnc(errno, "%s: Read error", entry_name(entry));
      q->exit_status = 1;
      return 0;
    }
    const int64_t remaining = copy_from_descriptor(q, handle, entry, fd, block_length, done);
    if (remaining == kCopyOutputFailed)
      return -1;
    if (remaining == kCopyReadError)
      return 0;
    if (remaining > 0) {
      warn_shrank(q, entry, remaining);
      return 0;
    }
  }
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

// Opens the file whose status went into the entry, for its data.  The
// object opened must be that one: a file replaced meanwhile (perhaps by a
// FIFO or a link) is skipped.  Reports and returns nothing on failure.
tofe_fd open_entry_file(quill *q, tote_entry *entry, bool follow_links) {
  const char *source = tote_entry_sourcepath(entry);
  if (source == nullptr)
    source = entry_name(entry);
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!follow_links)
    flags |= O_NOFOLLOW;
  tofe_fd fd(tofe_open(source, flags));
  if (!fd) {
    // Named as in the archive: the source path is relative to wherever
    // the walk stands.
    if (q->verbose)
      std::fprintf(stderr, ": %s", std::strerror(errno));
    else
      tofe_warnc(errno, "%s: could not open file", source[0] == '/' ? source : entry_name(entry));
    q->exit_status = 1;
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_dev != tote_entry_dev(entry) ||
      static_cast<int64_t>(st.st_ino) != tote_entry_ino64(entry) ||
      (st.st_mode & S_IFMT) != tote_entry_filetype(entry)) {
    if (q->verbose)
      std::fprintf(stderr, ": file changed while being archived; skipped");
    else
      tofe_warnc(0, "%s: file changed while being archived; skipped",
                 source[0] == '/' ? source : entry_name(entry));
    q->exit_status = 1;
    return tofe_fd();
  }
  return fd;
}

// Writes one entry's header and data.  The data comes from the walk's
// open file when that is the entry's, else from a file opened here.
void write_entry_backend(quill *q, tote *handle, tote_entry *entry, bool follow_links,
                         const walk_file &opened = {}) {
  const bool has_data = tote_entry_size(entry) > 0;
  tofe_fd own;
  int fd = -1;
  if (has_data && is_entry_file(opened, entry)) {
    fd = opened.fd;
  } else if (has_data) {
    own = open_entry_file(q, entry, follow_links);
    if (!own)
      return;
    fd = own.get();
  }
  renumber_inode(q, entry);
  int e = write_entry_header(q, handle, entry);
  if (e < TOTE_WARN)
    return;
  if (has_data) {
    int r = tote_entry_sparse_count(entry) > 0 ? write_sparse_file_data(q, handle, entry, fd)
                                               : write_file_data(q, handle, entry, fd);
    if (r != 0)
      std::exit(1);
  }
  finish_written_entry(q, handle, entry);
}

// Writes the entries the link resolver hands back for `entry` (which the
// resolver may keep).  Every entry handed back belongs to the caller
// again: the last one written is left in `entry` for the next file to
// reuse; `entry` is empty when the resolver kept it.
void write_linked(quill *q, tote *handle, tofe_entry &entry, bool follow_links,
                  const walk_file &opened = {}) {
  tote_entry *current = entry.release();
  tote_entry *spare = nullptr;
  tote_entry_linkify(q->link_resolver.get(), &current, &spare);
  while (current != nullptr) {
    tofe_entry owned(current);
    write_entry_backend(q, handle, owned.get(), follow_links, opened);
    entry = std::move(owned);
    current = spare;
    spare = nullptr;
  }
}

// Entries the resolver holds back until the end (their last link).
void write_held_links(quill *q, tote *handle) {
  for (;;) {
    tote_entry *held = nullptr;
    tote_entry *spare = nullptr;
    tote_entry_linkify(q->link_resolver.get(), &held, &spare);
    if (held == nullptr)
      break;
    tofe_entry owned(held);
    write_entry_backend(q, handle, owned.get(), true);
  }
}

// One operand's walk: the writer, the walker and what lasts from one
// entry to the next.
struct operand_walk {
  quill *q = nullptr;
  tote *handle = nullptr;
  struct tree *t = nullptr;
  dev_t operand_dev = 0;   // --one-file-system stays on the operand's device
  // cpio's newc writers hold a linked file back until its last link.
  bool holds_links_back = false;
  // One record serves file after file: clearing it keeps its text
  // buffers, where a new record would allocate each of them again.
  tofe_entry entry;
  // --exclude-caches: the tagged directory being walked, whose members
  // other than the tag itself are left out.
  std::string cache_directory;
};

// --exclude-caches: a directory is a cache when it holds a regular file
// CACHEDIR.TAG that begins with the standard signature.
constexpr char kCacheTagName[] = "CACHEDIR.TAG";
constexpr char kCacheTagSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

bool has_cache_tag(const char *directory) {
  std::string path = std::string(directory) + "/" + kCacheTagName;
  tofe_fd fd(tofe_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  constexpr size_t length = sizeof kCacheTagSignature - 1;
  char buffer[length];
  return tofe_read(fd.get(), buffer, length) == static_cast<ssize_t>(length) &&
         std::memcmp(buffer, kCacheTagSignature, length) == 0;
}

// A member of the tagged directory other than its tag.  Members are not
// descended into, so only direct members are ever seen.
bool inside_cache_directory(const operand_walk &walk, const char *name) {
  const std::string &directory = walk.cache_directory;
  if (directory.empty())
    return false;
  std::string_view path(name);
  size_t prefix = directory.size();
  if (!path.starts_with(directory))
    return false;
  if (directory.back() != '/') {
    if (path.size() <= prefix || path[prefix] != '/')
      return false;
    ++prefix;
  }
  std::string_view member = path.substr(prefix);
  return !member.empty() && member.find('/') == std::string_view::npos &&
         member != kCacheTagName;
}

// How one walked entry is taken: -L follows every symbolic link, -H only
// the operand's own.  A link that leads nowhere is taken as itself.
struct entry_view {
  const struct stat *st = nullptr;   // what goes into the header
  bool descend = false;              // a directory to walk into
  bool follow = false;               // its data is read through links
};

entry_view view_entry(operand_walk &walk, const struct stat *lst) {
  quill *q = walk.q;
  struct tree *t = walk.t;
  const bool operand = tree_current_depth(t) == 0;
  const bool logical = q->symlink_mode == 'L' || (q->symlink_mode == 'H' && operand);
  entry_view view;
  if (logical) {
    view.descend = tree_current_is_dir(t) != 0;
    view.st = tree_current_stat(t);
    if (view.st != nullptr) {
      if (tote_read_disk_set_symlink_logical(q->disk_reader.get()) != TOTE_OK)
        tofe_errc(1, tofe_system_errno(tote_errno(q->disk_reader.get())), "%s", tote_error_string(q->disk_reader.get()));
      view.follow = true;
    }
  }
  if (view.st == nullptr) {
    view.descend = tree_current_is_physical_dir(t) != 0;
    if (tote_read_disk_set_symlink_physical(q->disk_reader.get()) != TOTE_OK)
      tofe_errc(1, tofe_system_errno(tote_errno(q->disk_reader.get())), "%s", tote_error_string(q->disk_reader.get()));
    view.st = lst;
  }
  if (operand)
    walk.operand_dev = lst->st_dev;
  else if (q->one_file_system && lst->st_dev != walk.operand_dev)
    view.descend = false;
  return view;
}

// Files passed over before any entry is made: the date filters and
// --nodump quietly, the archive itself with a warning.
bool passed_over(quill *q, struct tree *t, const char *name, const struct stat &st) {
  if (!passes_date_filters(q, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec))
    return true;
  if (q->archive.is(st)) {
    tofe_warnc(0, "%s: Can't add archive to itself", name);
    return true;
  }
  return q->honor_nodump && has_nodump_flag(tree_current_access_path(t), st);
}

// Fills the walk's entry record from disk: false (after a report) when
// the file is to be skipped.
bool fill_entry(operand_walk &walk, const char *name, const struct stat *st, int fd) {
  quill *q = walk.q;
  if (walk.entry)
    tote_entry_clear(walk.entry.get());
  else
    walk.entry.reset(tote_entry_new());
  if (!walk.entry)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  tote_entry_copy_pathname(walk.entry.get(), name);
  tote_entry_copy_sourcepath(walk.entry.get(), tree_current_access_path(walk.t));
  // The walk's open regular file answers the attribute, flag and hole
  // queries without another open.
  int status = tote_read_disk_entry_from_file(q->disk_reader.get(), walk.entry.get(),
                                              fd >= 0 && S_ISREG(st->st_mode) ? fd : -1, st);
  if (status != TOTE_OK) {
    tofe_warnc(tofe_system_errno(tote_errno(q->disk_reader.get())), "%s", tote_error_string(q->disk_reader.get()));
    if (status < TOTE_WARN) {
      q->exit_status = 1;
      return false;
    }
  }
  return true;
}

// An entry the resolver holds back is written after the walk has moved
// elsewhere: give it a source path that stays valid.
void keep_source_path(operand_walk &walk, const struct stat &st) {
  if (!walk.holds_links_back || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return;
  char *here = getcwd(nullptr, 0);
  if (here == nullptr)
    return;
  std::string absolute = here;
  std::free(here);
  if (absolute.back() != '/')
    absolute += '/';
  absolute += tree_current_access_path(walk.t);
  tote_entry_copy_sourcepath(walk.entry.get(), absolute.c_str());
}

// One entry of the walk, from the exclusion patterns to its data.
void write_walked_entry(operand_walk &walk) {
  quill *q = walk.q;
  struct tree *t = walk.t;
  const char *name = tree_current_path(t);
  progress_tick(true);
  if (tofe_excluded(q->matching, name) || inside_cache_directory(walk, name))
    return;
  const struct stat *lst = tree_current_lstat(t);
  if (lst == nullptr) {
    tofe_warnc(errno, "%s: Cannot stat", name);
    q->exit_status = 1;
    return;
  }
  const entry_view view = view_entry(walk, lst);
  const struct stat *st = view.st;
  // The walk's descriptor serves the search for holes when it is open on
  // the file described.
  const int fd = st == lst ? tree_current_fd(t) : -1;
  if (passed_over(q, t, name, *st) || !fill_entry(walk, name, st, fd))
    return;
  apply_create_overrides(q, walk.entry.get());
  if (q->interactive && !yes("add '%s'", name))
    return;
  if (view.descend && !q->no_subdirs) {
    if (q->exclude_caches && has_cache_tag(tree_current_access_path(t)))
      walk.cache_directory = name;
    if (tree_descend(t) != 0)
      tofe_warnc(0, "%s: Directory is already being archived; not descending again", name);
  }
  tote_entry *entry = walk.entry.get();
  if (edit_pathname(q, entry) != 0)
    return;
  // Update mode compares the name as it is stored; an unchanged
  // directory is skipped but its contents are still looked at.
  if (update_newer(q, entry_name(entry), st->st_mtim.tv_sec, st->st_mtim.tv_nsec) == 0)
    return;
  if (q->verbose) {
    progress_hide();
    safe_fprintf(stderr, "a %s", entry_name(entry));
  }
  if (!S_ISREG(st->st_mode))
    tote_entry_set_size(entry, 0);
  note_links(q, entry);
  keep_source_path(walk, *st);
  write_linked(q, walk.handle, walk.entry, view.follow, walk_file{tree_current_fd(t), lst});
  if (q->verbose)
    std::fprintf(stderr, "\n");
}

// Walks one operand.
void write_hierarchy(quill *q, tote *handle, const char *path) {
  tree_walk t(tree_open(path));
  if (!t) {
    tofe_warnc(errno, "%s: Cannot open", path);
    q->exit_status = 1;
    return;
  }
  // Regular files are opened by the walk, which then needs no status
  // call of its own for them; not when most files may be passed over
  // (date filters, update mode).
  tree_set_open_regular_files(t.get(), q->newer_ctime_sec <= 0 && q->newer_mtime_sec <= 0 &&
                                           q->update_dirs == nullptr);
  switch (q->overrides.sort) {
    case quill_create_overrides::sort_order::none: break;
    case quill_create_overrides::sort_order::name: tree_set_sort(t.get(), TREE_SORT_NAME); break;
    case quill_create_overrides::sort_order::inode: tree_set_sort(t.get(), TREE_SORT_INODE); break;
  }
  operand_walk walk;
  walk.q = q;
  walk.handle = handle;
  walk.t = t.get();
  walk.holds_links_back = tote_format(handle) == TOTE_FORMAT_CPIO_SVR4_NOCRC ||
                          tote_format(handle) == TOTE_FORMAT_CPIO_SVR4_CRC;
  int r;
  while ((r = tree_next(t.get())) != TREE_DONE) {
    if (r == TREE_FATAL)
      tofe_errc(1, tree_errno(t.get()), "%s: Unable to continue traversing directory tree",
                tree_current_path(t.get()));
    if (r == TREE_DIR_FAILED) {
      tofe_warnc(tree_errno(t.get()), "%s: Couldn't visit directory", tree_current_path(t.get()));
      q->exit_status = 1;
    } else if (r == TREE_ENTRY) {
      write_walked_entry(walk);
    }
  }
}

// The -T list: names, "-C" lines followed by a directory (newline-
// separated lists only).
void write_names_from_file(quill *q, tote *handle) {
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

// A GNU/SVR4 ar archive starts with the long-name table its members
// will refer to.
void write_ar_name_table(quill *q, tote *handle) {
  const std::string table = collect_ar_long_names(q);
  if (table.empty())
    return;
  tofe_entry entry(tote_entry_new());
  if (!entry)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  tote_entry_copy_pathname(entry.get(), "//");
  tote_entry_set_mode(entry.get(), AE_IFREG | 0644);
  tote_entry_set_size(entry.get(), static_cast<int64_t>(table.size()));
  if (write_entry_header(q, handle, entry.get()) < TOTE_WARN)
    tofe_errc(1, 0, "Can't write the name table");
  if (tote_write_data(handle, table.data(), table.size()) != static_cast<ssize_t>(table.size()))
    tofe_errc(1, 0, "%s", tote_error_string(handle));
  finish_written_entry(q, handle, entry.get());
}

// The operands: files and directories, "@archive" and "-C dir".  Returns
// false when a "-C" lacks its directory, which ends the run early.
bool write_operands(quill *q, tote *handle) {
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
          return false;
        }
      }
      set_chdir(q, dir);
    } else {
      if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/'))
        do_chdir(q);
      if (arg[0] == '@')
        append_tote_filename(q, handle, arg + 1);
      else
        write_hierarchy(q, handle, arg);
    }
    ++q->argv;
    --q->argc;
  }
  return true;
}

}  // namespace

int write_entry_header(quill *q, tote *handle, tote_entry *entry) {
  int e = tote_write_header(handle, entry);
  if (e != TOTE_OK) {
    if (q->verbose)
      safe_fprintf(stderr, ": %s", tote_error_string(handle));
    else
      tofe_warnc(tofe_system_errno(tote_errno(handle)), "%s: %s", entry_name(entry), tote_error_string(handle));
    if (e < TOTE_WARN)
      q->exit_status = 1;
  }
  if (e == TOTE_FATAL)
    std::exit(1);
  return e;
}

void finish_written_entry(quill *q, tote *handle, tote_entry *entry) {
  int e = tote_write_finish_entry(handle);
  if (e == TOTE_OK)
    return;
  if (q->verbose)
    safe_fprintf(stderr, ": %s", tote_error_string(handle));
  else
    tofe_warnc(0, "%s: %s", entry_name(entry), tote_error_string(handle));
  q->exit_status = 1;
  if (e == TOTE_FATAL)
    std::exit(1);
}

const char *entry_name(tote_entry *entry) {
  const char *name = tote_entry_pathname(entry);
  return name != nullptr ? name : "";
}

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

int new_enough(quill *q, const char *path, const struct stat *status) {
  if (status == nullptr)
    return 1;
  if (!passes_date_filters(q, status->st_ctim.tv_sec, status->st_ctim.tv_nsec,
                           status->st_mtim.tv_sec, status->st_mtim.tv_nsec))
    return 0;
  return update_newer(q, path, status->st_mtim.tv_sec, status->st_mtim.tv_nsec);
}

void report_write(quill *q, tote *handle, tote_entry *entry, int64_t bytes_done) {
  progress_hide();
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
    tofe_errc(1, tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
}

void set_options(quill *q, tote *handle) {
  if (q->option_string != nullptr && tote_write_set_options(handle, q->option_string) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
  // The zstd stage takes levels above 19 with a warning, left as the
  // handle's text (as is the complaint about an option it does not know).
  if (q->option_string != nullptr && tote_compression(handle) == TOTE_COMPRESSION_ZSTD &&
      tote_error_string(handle) != nullptr)
    tofe_warnc(0, "%s", tote_error_string(handle));
  // --threads: only the threaded stages and writers take it; the others
  // are left as they are.
  if (!q->thread_option.empty())
    (void)tote_write_set_options(handle, q->thread_option.c_str());
  // --reproducible: no device and inode records in pax headers and no
  // time in a gzip header; other formats and stages have neither.
  if (q->overrides.reproducible) {
    (void)tote_write_set_format_options(handle, "pax:!devino");
    (void)tote_write_set_compressor_options(handle, "gzip:!timestamp");
  }
}

void write_archive(tofe_write_handle handle, quill *q) {
  try {
    q->copy_buffer.assign(kCopyBufferSize, 0);
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  }
  q->link_resolver.reset(tote_entry_linkresolver_new());
  if (!q->link_resolver)
    tofe_errc(1, ENOMEM, "cannot create link resolver");
  tote_entry_linkresolver_set_strategy(q->link_resolver.get(), tote_format(handle.get()));
  q->disk_reader.reset(tote_read_disk_new());
  if (!q->disk_reader)
    tofe_errc(1, ENOMEM, "Cannot create read_disk object");
  if (tote_read_disk_set_standard_lookup(q->disk_reader.get()) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(q->disk_reader.get())), "%s",
              tote_error_string(q->disk_reader.get()));
  if (q->sparse_files) {
    const int format = tote_format(handle.get());
    if (format == TOTE_FORMAT_TAR_PAX_INTERCHANGE || format == TOTE_FORMAT_TAR_PAX_RESTRICTED)
      tote_read_disk_set_sparse(q->disk_reader.get(), 1);
    else
      tofe_warnc(0, "--sparse: holes are kept only in pax archives; files are stored whole");
  }
  progress_start(q, handle.get(), -1);

  if (tote_format(handle.get()) == TOTE_FORMAT_AR_GNU &&
      tote_position_uncompressed(handle.get()) == 0)
    write_ar_name_table(q, handle.get());
  tote_read_disk_set_metadata(q->disk_reader.get(), q->read_metadata);

  if (q->names_from_file != nullptr)
    write_names_from_file(q, handle.get());

  if (write_operands(q, handle.get())) {
    write_held_links(q, handle.get());
    progress_end();
    if (tote_write_close(handle.get()) != TOTE_OK) {
      warn_output_failure(q, handle.get());
      q->exit_status = 1;
    }
    if (q->warn_links)
      report_missing_links(q);
  }

  progress_end();   // the handle goes away on return
  q->copy_buffer.clear();
  q->copy_buffer.shrink_to_fit();
  q->link_resolver.reset();
  q->disk_reader.reset();
  if (q->show_totals)
    std::fprintf(stderr, "Total bytes written: %s\n",
                 tar_i64toa(tote_position_compressed(handle.get())));
  q->archive = quill_archive_identity{};
}

int quill_compression_for_name(const char *path) {
  static const struct {
    const char *suffix;
    int code;
  } suffixes[] = {
      {".tar.gz", TOTE_COMPRESSION_GZIP},   {".tgz", TOTE_COMPRESSION_GZIP},
      {".taz", TOTE_COMPRESSION_GZIP},      {".tar.bz2", TOTE_COMPRESSION_BZIP2},
      {".tbz", TOTE_COMPRESSION_BZIP2},     {".tbz2", TOTE_COMPRESSION_BZIP2},
      {".tz2", TOTE_COMPRESSION_BZIP2},     {".tar.xz", TOTE_COMPRESSION_XZ},
      {".txz", TOTE_COMPRESSION_XZ},        {".tar.lzma", TOTE_COMPRESSION_LZMA},
      {".tlz", TOTE_COMPRESSION_LZMA},      {".tar.Z", TOTE_COMPRESSION_COMPRESS},
      {".taZ", TOTE_COMPRESSION_COMPRESS},  {".tar.zst", TOTE_COMPRESSION_ZSTD},
      {".tzst", TOTE_COMPRESSION_ZSTD},     {".tar.lz4", TOTE_COMPRESSION_LZ4},
  };
  if (path == nullptr)
    return TOTE_COMPRESSION_NONE;
  const std::string_view name(path);
  for (const auto &row : suffixes)
    if (name.ends_with(row.suffix))
      return row.code;
  return TOTE_COMPRESSION_NONE;
}

void tar_mode_c(quill *q) {
  if ((q->argv == nullptr || *q->argv == nullptr) && q->names_from_file == nullptr)
    tofe_errc(1, 0, "no files or directories specified");
  tofe_write_handle handle(tote_write_new());
  if (!handle)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (q->create_format != nullptr) {
    if (tote_write_set_format_by_name(handle.get(), q->create_format) != TOTE_OK) {
      std::fprintf(stderr, "Can't use format %s: %s\n", q->create_format,
                   tote_error_string(handle.get()));
      usage();
    }
  } else {
    if (tote_write_set_format_pax_restricted(handle.get()) != TOTE_OK)
      tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
    q->create_format = "pax restricted";
  }
  set_blocking(q, handle.get());

  if (q->compress_program != nullptr) {
    if (tote_write_set_compression_program(handle.get(), q->compress_program) != TOTE_OK)
      tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
  } else {
    int code;
    // -a: the archive's suffix, unless a compression option was given.
    if (q->create_compression == 0 && q->auto_compress) {
      code = quill_compression_for_name(q->tape_name);
    } else {
      switch (q->create_compression) {
        case 0: code = TOTE_COMPRESSION_NONE; break;
        case 9: code = TOTE_COMPRESSION_LZMA; break;
        case 'J': code = TOTE_COMPRESSION_XZ; break;
        case 'Z': code = TOTE_COMPRESSION_COMPRESS; break;
        case 'j':
        case 'y': code = TOTE_COMPRESSION_BZIP2; break;
        case 'z': code = TOTE_COMPRESSION_GZIP; break;
        case OPTION_ZSTD: code = TOTE_COMPRESSION_ZSTD; break;
        case OPTION_LZ4: code = TOTE_COMPRESSION_LZ4; break;
        default:
          tofe_errc(1, 0, "Unrecognized compression option -%c", q->create_compression);
      }
    }
    int r = code == TOTE_COMPRESSION_NONE ? tote_write_set_compression_none(handle.get())
                                          : tote_write_set_compression(handle.get(), code);
    if (r != TOTE_OK && q->create_compression == 0)
      tofe_errc(1, 0, "%s", tote_error_string(handle.get()));
    if (r != TOTE_OK)
      tofe_errc(1, 0, "Unsupported compression option -%c", q->create_compression);
  }
  set_options(q, handle.get());
  if (tote_write_open_file(handle.get(), q->tape_name) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
  struct stat st;
  if (q->tape_name != nullptr && stat(q->tape_name, &st) == 0)
    q->archive.remember(st);
  write_archive(std::move(handle), q);
}
