/*
 * Write-to-disk handle: path clean-up and security checks, the overwrite
 * policies, creation of every kind of object, and the data writer.
 *
 * Safety rules kept here:
 *  - names are cleaned ("//" and "." removed); ".." is refused with
 *    TOTE_EXTRACT_SECURE_NODOTDOT, for names and hard-link targets;
 *  - with TOTE_EXTRACT_SECURE_SYMLINKS every existing directory of the
 *    name is checked by walking directory descriptors from the start (or
 *    from "/"), however deep the path, and the object is then created
 *    relative to the descriptor of the last one: nothing is ever created
 *    through a link.  A component that cannot be examined fails the
 *    check.  The last parent directory checked is kept open, so the next
 *    entry in the same directory costs no walk; any removal of a
 *    directory or a link and any link creation by the handle forgets it.
 *    The final element needs no look-up of its own: every creation call
 *    fails with EEXIST on an existing name, link or not, and only then is
 *    the name examined (a link there is removed);
 *  - the archive being read (the skip file) is checked before every
 *    unlink and before data is written through a hard link;
 *  - paths longer than TOTE_DISK_PATH_PIECE bytes are reached through
 *    directory descriptors, never by changing the working directory.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "disk/tote_write_disk_private.h"

namespace {

/* Keeps the error text as it was at construction unless kept: the
 * results of some intermediate steps are deliberately not reported. */
class ErrorMark {
 public:
  explicit ErrorMark(struct tote *a)
      : a_(a), length_(a->error != nullptr ? a->error_string.length : 0),
        had_text_(a->error != nullptr), number_(a->error_number) {}
  void restore() {
    a_->error_number = number_;
    if (!had_text_) {
      tote_string_empty(&a_->error_string);
      a_->error = nullptr;
      return;
    }
    a_->error_string.length = length_;
    a_->error_string.s[length_] = '\0';
    a_->error = a_->error_string.s;
  }

 private:
  struct tote *a_;
  size_t length_;
  bool had_text_;
  int number_;
};

/* Reads the process umask without changing it: setting the value seen
 * last returns the current one, and only a umask changed since then
 * needs a second call to put it back.  Done when the handle is made and
 * when its options are set, not per entry (one system call per file).
 * The umask stays in force while objects are created; where it would
 * take bits away from a mode the creation asked for, the mode is set
 * explicitly afterwards. */
void refresh_umask(tote_write_disk *a) {
  const mode_t current = umask(a->user_umask);
  if (current != a->user_umask) {
    umask(current);
    a->user_umask = current;
  }
}

/* Gives a directory just made with `perm` that mode in full when the
 * umask took bits away from it. */
void restore_created_dir_mode(tote_write_disk *a, const char *path, mode_t perm) {
  if ((perm & a->user_umask) == 0) return;
  const int fd = openat(a->base_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)fchmod(fd, perm);
  __tote_disk_close_fd(fd);
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) __tote_disk_close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

tote_write_disk *disk_of(struct tote *a) { return static_cast<tote_write_disk *>(a); }

bool is_skip_file(const tote_write_disk *a, const struct stat &st) {
  return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
         static_cast<int64_t>(st.st_dev) == a->skip_file_dev &&
         static_cast<int64_t>(st.st_ino) == a->skip_file_ino;
}

/* Refuses to remove or replace `path` (relative to dirfd) when it is the
 * skip file.  True when refused. */
bool refuse_skip_file(tote_write_disk *a, int dirfd, const char *path) {
  struct stat st;
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!is_skip_file(a, st)) return false;
  tote_set_error(a, 0, "Refusing to overwrite archive");
  return true;
}

bool entry_is_directory(const tote_write_disk *a) {
  return (a->mode & AE_IFMT) == AE_IFDIR;
}

/* ---- Path clean-up ------------------------------------------------------ */

/* Collapses "//", drops "." elements and a trailing "/", and refuses ".."
 * elements with TOTE_EXTRACT_SECURE_NODOTDOT.  A leading "/" is kept. */
int clean_pathname(tote_write_disk *a, std::string *path) {
  if (path->empty()) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid empty pathname");
    return TOTE_FAILED;
  }
  const bool absolute = (*path)[0] == '/';
  std::string cleaned;
  cleaned.reserve(path->size());
  if (absolute) cleaned.push_back('/');
  size_t pos = 0;
  while (pos <= path->size()) {
    size_t slash = path->find('/', pos);
    if (slash == std::string::npos) slash = path->size();
    const size_t length = slash - pos;
    const char *element = path->data() + pos;
    const bool skip = length == 0 || (length == 1 && element[0] == '.');
    if (!skip) {
      if (length == 2 && element[0] == '.' && element[1] == '.' &&
          (a->flags & TOTE_EXTRACT_SECURE_NODOTDOT)) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Path contains '..'");
        return TOTE_FAILED;
      }
      if (!cleaned.empty() && cleaned.back() != '/') cleaned.push_back('/');
      cleaned.append(element, length);
    }
    pos = slash + 1;
  }
  if (cleaned.empty()) cleaned = ".";
  *path = std::move(cleaned);
  return TOTE_OK;
}

/* ---- Symbolic-link checks ---------------------------------------------- */

std::shared_ptr<tote_disk_dir> hold_dir(tote_write_disk *a, int fd) {
  try {
    return std::make_shared<tote_disk_dir>(fd);
  } catch (const std::bad_alloc &) {
    __tote_disk_close_fd(fd);
    tote_set_error(a, ENOMEM, "Can't allocate directory record");
    return nullptr;
  }
}

void set_base(tote_write_disk *a, std::shared_ptr<tote_disk_dir> dir, size_t offset,
              bool from_cache) {
  a->base_dir = std::move(dir);
  a->base_fd = a->base_dir != nullptr ? a->base_dir->fd : AT_FDCWD;
  a->name_offset = offset;
  a->base_from_cache = from_cache;
}

/* Checks the directories of the entry's name (everything before its last
 * "/") and leaves base_fd on the deepest one that exists.  A symbolic link
 * among them is refused, or removed with TOTE_EXTRACT_UNLINK.  The
 * directories checked are remembered for the next entries. */
int check_entry_path(tote_write_disk *a) {
  const std::string &name = a->name;
  set_base(a, nullptr, 0, false);
  const size_t leaf = name.rfind('/');
  if (leaf == std::string::npos || name == "/") return TOTE_OK; /* nothing above it to check */
  const bool absolute = name[0] == '/';
  const size_t parent_end = leaf == 0 ? 1 : leaf;
  const std::string_view parent(name.data(), parent_end);

  /* The walk starts from the working directory (or "/"); what was cached
   * from another starting point does not apply. */
  tote_disk_parent_cache &cache = a->parent_cache;
  struct stat start;
  const bool start_known =
      fstatat(AT_FDCWD, absolute ? "/" : "", &start, absolute ? 0 : AT_EMPTY_PATH) == 0;
  if (!start_known || cache.start_dev != start.st_dev || cache.start_ino != start.st_ino)
    __tote_write_disk_forget_parent(a);

  /* The deepest cached directory on the way to the parent. */
  std::shared_ptr<tote_disk_dir> dir;
  size_t pos = absolute ? 1 : 0;
  size_t kept = 0;
  for (size_t i = cache.levels.size(); i-- > 0;) {
    const size_t end = cache.levels[i].end;
    if (end > parent.size() || parent.compare(0, end, cache.prefix, 0, end) != 0) continue;
    const bool root = end == 1 && parent[0] == '/';
    if (end == parent.size()) {
      /* The parent itself was checked. */
      set_base(a, cache.levels[i].dir, leaf + 1, true);
      return TOTE_OK;
    }
    if (!root && parent[end] != '/') continue;
    dir = cache.levels[i].dir;
    pos = root ? 1 : end + 1;
    kept = i + 1;
    break;
  }
  cache.levels.resize(kept);

  /* Records a checked directory.  Past the limit a new level takes the
   * place of the deepest one, so a hostile depth cannot use up
   * descriptors: the shallowest levels and the parent stay. */
  auto remember = [a, &cache, &dir, &name, start_known, &start](size_t end) {
    if (!start_known) return;
    try {
      if (cache.levels.size() >= TOTE_DISK_CACHED_LEVELS) cache.levels.pop_back();
      cache.levels.push_back({end, dir});
      cache.prefix.assign(name, 0, end);
      cache.start_dev = start.st_dev;
      cache.start_ino = start.st_ino;
    } catch (const std::bad_alloc &) {
      __tote_write_disk_forget_parent(a); /* only a lost shortcut */
    }
  };

  if (dir == nullptr && absolute) {
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      tote_set_error(a, errno, "Cannot check path %s", "/");
      return TOTE_FAILED;
    }
    dir = hold_dir(a, root);
    if (dir == nullptr) return TOTE_FATAL;
    remember(1);
  }

  while (pos < parent_end) {
    const int dirfd = dir != nullptr ? dir->fd : AT_FDCWD;
    const size_t slash = std::min(name.find('/', pos), parent_end);
    const std::string component = name.substr(pos, slash - pos);
    const int next =
        openat(dirfd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      dir = hold_dir(a, next);
      if (dir == nullptr) return TOTE_FATAL;
      remember(slash);
      pos = slash + 1;
      continue;
    }
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      /* Not a directory: a link is refused; anything else is left to
       * the creation, which replaces it or fails. */
      struct stat st;
      if (fstatat(dirfd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
      } else if (S_ISLNK(st.st_mode)) {
        const std::string prefix = name.substr(0, slash);
        if (!(a->flags & TOTE_EXTRACT_UNLINK)) {
          tote_set_error(a, 0, "Cannot extract through symlink %s", prefix.c_str());
          return TOTE_FAILED;
        }
        if (unlinkat(dirfd, component.c_str(), 0) != 0) {
          tote_set_error(a, 0, "Cannot remove intervening symlink %s", prefix.c_str());
          return TOTE_FAILED;
        }
        a->pst = nullptr;
        __tote_write_disk_forget_parent(a);
        set_base(a, std::move(dir), pos, false); /* the rest of the path is gone with the link */
        return TOTE_OK;
      } else {
        set_base(a, std::move(dir), pos, false);
        return TOTE_OK;
      }
    }
    if (err == ENOENT) { /* nothing below exists either */
      set_base(a, std::move(dir), pos, false);
      return TOTE_OK;
    }
    tote_set_error(a, err, "Cannot check path %s", name.substr(0, slash).c_str());
    return TOTE_FAILED;
  }
  set_base(a, std::move(dir), leaf + 1, false);
  return TOTE_OK;
}

/* The final element of the name, examined once a creation found something
 * there: a symbolic link is removed (with a warning unless the entry is a
 * link itself), so that nothing is written through it. */
int check_final_symlink(tote_write_disk *a, bool *removed) {
  *removed = false;
  struct stat st;
  if (fstatat(a->base_fd, a->rest(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TOTE_OK;
    tote_set_error(a, errno, "Cannot check path %s", a->name.c_str());
    return TOTE_FAILED;
  }
  if (!S_ISLNK(st.st_mode)) return TOTE_OK;
  if (unlinkat(a->base_fd, a->rest(), 0) != 0) {
    tote_set_error(a, errno, "Could not remove symlink %s", a->name.c_str());
    return TOTE_FAILED;
  }
  if (tote_entry_symlink(a->entry) == nullptr)
    tote_set_error(a, 0, "Removing symlink %s", a->name.c_str());
  a->pst = nullptr;
  __tote_write_disk_forget_parent(a);
  *removed = true;
  return TOTE_OK;
}

/* Walks the directories of a hard-link target by descriptor; a symbolic
 * link among them is refused. */
int walk_link_target(tote_write_disk *a, const std::string &path) {
  UniqueFd directory;
  int dirfd = AT_FDCWD;
  size_t pos = 0;
  if (path[0] == '/') {
    directory.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
      tote_set_error(a, errno, "Cannot check path %s", "/");
      return TOTE_FAILED;
    }
    dirfd = directory.get();
    pos = 1;
  }
  if (pos >= path.size() || path == ".") return TOTE_OK;

  for (;;) {
    const size_t slash = path.find('/', pos);
    const bool last = slash == std::string::npos;
    const size_t end = last ? path.size() : slash;
    if (last) return TOTE_OK; /* the target itself may be anything */
    const std::string component = path.substr(pos, end - pos);
    auto prefix = [&path, end] { return path.substr(0, end); };

    struct stat st;
    if (fstatat(dirfd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return TOTE_OK; /* nothing below exists either */
      const int err = errno;
      tote_set_error(a, err, "Cannot check path %s", prefix().c_str());
      return TOTE_FAILED;
    }
    if (S_ISLNK(st.st_mode)) {
      tote_set_error(a, 0, "Cannot extract through symlink %s", prefix().c_str());
      return TOTE_FAILED;
    }
    if (!S_ISDIR(st.st_mode)) return TOTE_OK;

    const int next = openat(dirfd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return TOTE_OK;
      const int err = errno;
      tote_set_error(a, err, "Cannot check path %s", prefix().c_str());
      return TOTE_FAILED;
    }
    directory.reset(next);
    dirfd = next;
    pos = slash + 1;
  }
}

/* Hard-link targets come from the archive too: they get the name's
 * checks, an absolute target is refused for a relative name when ".." is
 * refused (the link would reach outside the extraction directory), and
 * data is never written through a link to the archive being read. */
int check_link_target(tote_write_disk *a, std::string *target) {
  int r = clean_pathname(a, target);
  if (r != TOTE_OK) return r;
  if ((a->flags & TOTE_EXTRACT_SECURE_NODOTDOT) && (*target)[0] == '/' && a->name[0] != '/') {
    tote_set_error(a, TOTE_ERRNO_MISC, "Hard-link target is an absolute path");
    return TOTE_FAILED;
  }
  if (a->flags & TOTE_EXTRACT_SECURE_SYMLINKS) {
    r = walk_link_target(a, *target);
    if (r != TOTE_OK) return r;
  }
  if (a->filesize > 0 && refuse_skip_file(a, AT_FDCWD, target->c_str())) return TOTE_FAILED;
  return TOTE_OK;
}

/* ---- Directory creation ------------------------------------------------- */

/* Makes sure the directory name[name_offset, end) exists, relative to
 * base_fd, creating missing parents first. */
int create_dir(tote_write_disk *a, size_t end) {
  const std::string path = a->name.substr(a->name_offset, end - a->name_offset);
  /* The whole path, for messages and fix-ups only: names can be long. */
  auto full = [a, end] { return a->name.substr(0, end); };
  if (path.empty()) return TOTE_OK;
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    if (slash != std::string::npos && slash > 0) return create_dir(a, a->name_offset + slash);
    return TOTE_OK;
  }

  struct stat st;
  if (fstatat(a->base_fd, path.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return TOTE_OK;
    if (a->flags & TOTE_EXTRACT_NO_OVERWRITE) {
      tote_set_error(a, EEXIST, "Can't create directory '%s'", full().c_str());
      return TOTE_FAILED;
    }
    if (refuse_skip_file(a, a->base_fd, path.c_str())) return TOTE_FAILED;
    if (unlinkat(a->base_fd, path.c_str(), 0) != 0) {
      const int err = errno;
      tote_set_error(a, err, "Can't create directory '%s': Conflicting file cannot be removed",
                     full().c_str());
      return TOTE_FAILED;
    }
    a->pst = nullptr;
    __tote_write_disk_forget_parent(a); /* it may have been a link */
  } else if (errno == ENOENT || errno == ENOTDIR) {
    if (slash != std::string::npos && slash > 0) {
      const int r = create_dir(a, a->name_offset + slash);
      if (r != TOTE_OK) return r;
    }
  } else {
    const int err = errno;
    tote_set_error(a, err, "Can't test directory '%s'", full().c_str());
    return TOTE_FAILED;
  }

  const mode_t final_mode = 0777 & ~a->user_umask;
  const mode_t perm = (final_mode | 0700) & 0775;
  if (mkdirat(a->base_fd, path.c_str(), perm) == 0) {
    restore_created_dir_mode(a, path.c_str(), perm);
    if (perm != final_mode) {
      struct stat created;
      const bool known = fstatat(a->base_fd, path.c_str(), &created, AT_SYMLINK_NOFOLLOW) == 0;
      tote_write_disk_fixup *f = __tote_write_disk_new_fixup(a, full(), known ? &created : nullptr);
      if (f == nullptr) return TOTE_FATAL;
      f->fixup |= TOTE_TASK_MODE_BASE;
      f->mode = final_mode;
    }
    return TOTE_OK;
  }
  const int saved = errno;
  if (fstatat(a->base_fd, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return TOTE_OK;
  tote_set_error(a, saved, "Failed to create dir '%s'", full().c_str());
  return TOTE_FAILED;
}

/* Paths longer than one piece: create and open the leading directories a
 * piece at a time, so that everything later works relative to base_fd.
 * Any failure leaves the rest to the normal path. */
void shorten_deep_path(tote_write_disk *a) {
  while (a->name.size() - a->name_offset > TOTE_DISK_PATH_PIECE) {
    const size_t limit = a->name_offset + TOTE_DISK_PATH_STEP;
    const size_t slash = a->name.rfind('/', limit);
    if (slash == std::string::npos || slash <= a->name_offset) return;
    ErrorMark mark(a);
    if (create_dir(a, slash) != TOTE_OK) {
      mark.restore();
      return;
    }
    const std::string piece = a->name.substr(a->name_offset, slash - a->name_offset);
    const int next = openat(a->base_fd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return;
    std::shared_ptr<tote_disk_dir> dir = hold_dir(a, next);
    if (dir == nullptr) {
      mark.restore();
      return;
    }
    set_base(a, std::move(dir), slash + 1, false);
  }
}

/* ---- Object creation ---------------------------------------------------- */

/* Opens the object a hard link with data now names, for the data to
 * replace its content: only a regular file that is not the skip file. */
int open_link_for_data(tote_write_disk *a, const std::string &target) {
  struct stat before;
  if (fstatat(a->base_fd, a->rest(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(before.st_mode) && !is_skip_file(a, before)) {
    const int fd = openat(a->base_fd, a->rest(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat after;
      if (fstat(fd, &after) == 0 && S_ISREG(after.st_mode) && after.st_dev == before.st_dev &&
          after.st_ino == before.st_ino && ftruncate(fd, 0) == 0) {
        a->fd = fd;
        return TOTE_OK;
      }
      __tote_disk_close_fd(fd);
    }
  }
  tote_set_error(a, 0, "Not writing data through hard link to '%s': not a regular file",
                 target.c_str());
  a->tasks = 0;
  a->deferred = 0;
  return TOTE_WARN;
}

/* True when the entry, put where a non-directory already stands, is
 * written under a temporary name first: regular files (and the types
 * created like them), whose data can still fail after the header. */
bool replaces_through_temporary(const tote_write_disk *a) {
  if (tote_entry_hardlink(a->entry) != nullptr || tote_entry_symlink(a->entry) != nullptr)
    return false;
  switch (a->mode & AE_IFMT) {
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO:
    case AE_IFDIR:
      return false;
    default:
      return true;
  }
}

/* Creates, exclusively and without following a link, a new file beside
 * the entry's name (same directory, same base descriptor) to receive the
 * data of a replacement.  Returns the descriptor, or -1 with errno set. */
int open_temporary(tote_write_disk *a, mode_t perm) {
  const char *final_name = a->final_rest();
  const char *slash = std::strrchr(final_name, '/');
  const size_t directory_length = slash != nullptr ? static_cast<size_t>(slash - final_name) + 1 : 0;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                  (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(a);
  for (int attempt = 0; attempt < 64; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(seed));
    std::string candidate(final_name, directory_length);
    candidate += ".tote-part-";
    candidate += suffix;
    const int fd = openat(a->base_fd, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd >= 0) {
      a->temp_name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

/* Creates the entry's object at (base_fd, rest): 0 or an errno value.
 * With `beside`, a regular file goes to a temporary name in the same
 * directory instead (the entry replaces what is there).
 * *status may be lowered to TOTE_WARN (data through a link refused). */
int create_filesystem_object(tote_write_disk *a, const std::string &link_target, int *status,
                             bool beside = false) {
  const char *symlink_target = tote_entry_symlink(a->entry);
  const mode_t final_mode = a->mode & 07777;
  mode_t perm = a->mode & 0777;
  int result = 0;
  bool umask_applied = false; /* created with perm, less the umask */

  if (tote_entry_hardlink(a->entry) != nullptr) {
    if (linkat(AT_FDCWD, link_target.c_str(), a->base_fd, a->rest(), 0) != 0) return errno;
    __tote_write_disk_forget_parent(a); /* the target may be a link */
    if (a->filesize <= 0) {
      a->tasks = 0;
      a->deferred = 0;
    } else {
      *status = __tote_worse(*status, open_link_for_data(a, link_target));
    }
  } else if (symlink_target != nullptr) {
    if (symlinkat(symlink_target, a->base_fd, a->rest()) != 0) return errno;
    __tote_write_disk_forget_parent(a);
  } else {
    switch (a->mode & AE_IFMT) {
      case AE_IFCHR:
      case AE_IFBLK:
        if (mknodat(a->base_fd, a->rest(), perm | (a->mode & AE_IFMT),
                    tote_entry_rdev(a->entry)) != 0)
          result = errno;
        umask_applied = true;
        break;
      case AE_IFIFO:
        if (mkfifoat(a->base_fd, a->rest(), perm) != 0) result = errno;
        umask_applied = true;
        break;
      case AE_IFDIR:
        perm = (perm | 0700) & 0775;
        if (mkdirat(a->base_fd, a->rest(), perm) != 0) {
          result = errno;
          break;
        }
        restore_created_dir_mode(a, a->rest(), perm);
        /* A new directory gets its final mode and times at close, after
         * its contents. */
        a->deferred |= a->tasks & TOTE_TASK_TIMES;
        a->tasks &= ~TOTE_TASK_TIMES;
        if (perm != final_mode || (a->flags & TOTE_EXTRACT_PERM))
          a->deferred |= a->tasks & TOTE_TASK_MODE;
        a->tasks &= ~TOTE_TASK_MODE;
        break;
      default: {
        /* Regular files, sockets and anything without a rule of its own. */
        const int fd = beside ? open_temporary(a, perm)
                              : openat(a->base_fd, a->rest(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd < 0) {
          result = errno;
        } else {
          a->fd = fd;
          a->created_file = true;
        }
        umask_applied = true;
        break;
      }
    }
    if (result != 0) return result;
  }
  /* Creation already gave the final mode unless the umask took bits away
   * (then the mode is set when the entry is finished). */
  if (perm == final_mode && !(umask_applied && (perm & a->user_umask) != 0))
    a->tasks &= ~TOTE_TASK_MODE;
  return 0;
}

bool existing_not_older(const struct stat &st, struct tote_entry *entry) {
  const int64_t seconds = tote_entry_mtime(entry);
  const long nanos = tote_entry_mtime_nsec(entry);
  if (static_cast<int64_t>(st.st_mtim.tv_sec) != seconds)
    return static_cast<int64_t>(st.st_mtim.tv_sec) > seconds;
  return st.st_mtim.tv_nsec >= nanos;
}

/* Applies the overwrite policy and creates the object. */
int restore_entry(tote_write_disk *a, const std::string &link_target) {
  const bool is_dir = entry_is_directory(a);
  int status = TOTE_OK;
  /* Without the secure flag a final link is simply replaced. */
  bool final_checked = !(a->flags & TOTE_EXTRACT_SECURE_SYMLINKS);
  bool removed_link = false;

  if ((a->flags & TOTE_EXTRACT_UNLINK) && !is_dir) {
    if (!final_checked) {
      final_checked = true;
      const int r = check_final_symlink(a, &removed_link);
      if (r != TOTE_OK) return r;
    }
    if (refuse_skip_file(a, a->base_fd, a->rest())) return TOTE_FAILED;
    if (unlinkat(a->base_fd, a->rest(), 0) == 0) {
      a->pst = nullptr;
      /* Unless examined just now, what went may have been a link. */
      if (!(a->flags & TOTE_EXTRACT_SECURE_SYMLINKS)) __tote_write_disk_forget_parent(a);
    } else if (errno != ENOENT) {
      if (unlinkat(a->base_fd, a->rest(), AT_REMOVEDIR) != 0) {
        tote_set_error(a, errno, "Could not unlink");
        return TOTE_FAILED;
      }
      a->pst = nullptr;
      __tote_write_disk_forget_parent(a);
    }
  }

  int en = create_filesystem_object(a, link_target, &status);
  if ((en == ENOTDIR || en == ENOENT) && a->base_from_cache) {
    /* The directory checked for an earlier entry is no longer there (or
     * no longer a directory): check the whole path again. */
    __tote_write_disk_forget_parent(a);
    const int r = check_entry_path(a);
    if (r != TOTE_OK) return r;
    shorten_deep_path(a);
    en = create_filesystem_object(a, link_target, &status);
  }
  if ((en == ENOTDIR || en == ENOENT) && !(a->flags & TOTE_EXTRACT_NO_AUTODIR)) {
    const std::string rest = a->rest();
    const size_t slash = rest.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      ErrorMark mark(a);
      if (create_dir(a, a->name_offset + slash) == TOTE_FATAL) return TOTE_FATAL;
      mark.restore();
    }
    en = create_filesystem_object(a, link_target, &status);
  }
  if ((en == EISDIR || en == EEXIST) && !final_checked) {
    /* Something is there: a symbolic link is removed, never followed. */
    final_checked = true;
    const int r = check_final_symlink(a, &removed_link);
    if (r != TOTE_OK) return r;
    if (removed_link) en = create_filesystem_object(a, link_target, &status);
  }
  if ((en == EISDIR || en == EEXIST) && (a->flags & TOTE_EXTRACT_NO_OVERWRITE)) {
    tote_set_error(a, en, "Already exists");
    return TOTE_FAILED;
  }
  if (en == EISDIR) {
    if (unlinkat(a->base_fd, a->rest(), AT_REMOVEDIR) != 0) {
      tote_set_error(a, errno, "Can't remove already-existing dir");
      return TOTE_FAILED;
    }
    a->pst = nullptr;
    __tote_write_disk_forget_parent(a);
    en = create_filesystem_object(a, link_target, &status);
  } else if (en == EEXIST) {
    struct stat st;
    int r = -1;
    if (is_dir) r = fstatat(a->base_fd, a->rest(), &st, 0);
    if (r != 0) r = fstatat(a->base_fd, a->rest(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      tote_set_error(a, errno, "Can't stat existing object");
      return TOTE_FAILED;
    }
    if ((a->flags & TOTE_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(st.st_mode) &&
        existing_not_older(st, a->entry)) {
      tote_set_error(a, 0, "File on disk is not older; skipping.");
      return TOTE_FAILED;
    }
    if (is_skip_file(a, st)) {
      tote_set_error(a, 0, "Refusing to overwrite archive");
      return TOTE_FAILED;
    }
    if (!S_ISDIR(st.st_mode) && replaces_through_temporary(a)) {
      /* The old object stays until the new one is complete. */
      en = create_filesystem_object(a, link_target, &status, true);
    } else if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(a->base_fd, a->rest(), 0) != 0) {
        tote_set_error(a, errno, "Can't unlink already-existing object");
        return TOTE_FAILED;
      }
      a->pst = nullptr;
      if (S_ISLNK(st.st_mode)) __tote_write_disk_forget_parent(a);
      en = create_filesystem_object(a, link_target, &status);
    } else if (!is_dir) {
      if (unlinkat(a->base_fd, a->rest(), AT_REMOVEDIR) != 0) {
        tote_set_error(a, errno, "Can't remove already-existing dir");
        return TOTE_FAILED;
      }
      a->pst = nullptr;
      __tote_write_disk_forget_parent(a);
      en = create_filesystem_object(a, link_target, &status);
    } else {
      /* Both are directories: keep the one on disk. */
      if ((st.st_mode & 07777) != (a->mode & 07777) && (a->tasks & TOTE_TASK_MODE_FORCE)) {
        a->deferred |= a->tasks & TOTE_TASK_MODE;
        a->tasks &= ~TOTE_TASK_MODE;
      }
      en = 0;
    }
  }
  if (en != 0) {
    tote_set_error(a, en, "Can't create '%s'", a->name.c_str());
    return TOTE_FAILED;
  }
  a->pst = nullptr;
  return status;
}

/* Moves the deferred work of the entry into its fix-up record. */
int record_deferred(tote_write_disk *a) {
  struct tote_entry *entry = a->entry;
  if (a->deferred & TOTE_TASK_MODE) {
    tote_write_disk_fixup *f = __tote_write_disk_current_fixup(a);
    if (f == nullptr) return TOTE_FATAL;
    f->fixup |= TOTE_TASK_MODE_BASE;
    f->mode = a->mode;
  }
  if ((a->deferred & TOTE_TASK_TIMES) &&
      (tote_entry_mtime_is_set(entry) || tote_entry_atime_is_set(entry))) {
    tote_write_disk_fixup *f = __tote_write_disk_current_fixup(a);
    if (f == nullptr) return TOTE_FATAL;
    f->fixup |= TOTE_TASK_TIMES;
    if (tote_entry_atime_is_set(entry)) {
      f->atime = tote_entry_atime(entry);
      f->atime_nanos = tote_entry_atime_nsec(entry);
    } else {
      f->atime = a->start_time;
      f->atime_nanos = 0;
    }
    if (tote_entry_mtime_is_set(entry)) {
      f->mtime = tote_entry_mtime(entry);
      f->mtime_nanos = tote_entry_mtime_nsec(entry);
    } else {
      f->mtime = a->start_time;
      f->mtime_nanos = 0;
    }
    if (tote_entry_birthtime_is_set(entry)) {
      f->birthtime = tote_entry_birthtime(entry);
      f->birthtime_nanos = tote_entry_birthtime_nsec(entry);
    } else {
      f->birthtime = f->mtime;
      f->birthtime_nanos = f->mtime_nanos;
    }
  }
  if (a->deferred & TOTE_TASK_FFLAGS) {
    tote_write_disk_fixup *f = __tote_write_disk_current_fixup(a);
    if (f == nullptr) return TOTE_FATAL;
    unsigned long set = 0, clear = 0;
    tote_entry_fflags(entry, &set, &clear);
    f->fixup |= TOTE_TASK_FFLAGS;
    f->fflags_set = set;
  }
  return TOTE_OK;
}

/* ---- Operations --------------------------------------------------------- */

int write_disk_header(struct tote *handle, struct tote_entry *entry) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                     "tote_write_header");
  tote_write_disk *a = disk_of(handle);
  tote_clear_error(a);
  if (a->state & TOTE_STATE_DATA) {
    const int r = __tote_write_disk_finish_entry(a);
    if (r == TOTE_FATAL) return r;
    tote_clear_error(a);
  }

  a->pst = nullptr;
  a->current_fixup = nullptr;
  a->deferred = 0;
  __tote_write_disk_release_entry(a);
  tote_entry_free(a->entry);
  a->entry = tote_entry_clone(entry);
  if (a->entry == nullptr) {
    tote_set_error(a, ENOMEM, "Can't clone entry");
    return TOTE_FATAL;
  }
  a->fd = -1;
  a->offset = 0;
  a->fd_offset = 0;
  a->copied_end = 0;
  a->created_file = false;
  a->data_failed = false;
  a->data_reached = 0;
  a->uid = a->user_uid;
  a->mode = tote_entry_mode(a->entry);
  a->filesize = tote_entry_size_is_set(a->entry) ? tote_entry_size(a->entry) : -1;
  if (a->filesize < -1) a->filesize = 0; /* a negative declared size holds no data */

  const char *pathname = tote_entry_pathname(a->entry);
  try {
    a->name = pathname != nullptr ? pathname : "";
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate pathname");
    return TOTE_FATAL;
  }
  int ret = clean_pathname(a, &a->name);
  if (ret != TOTE_OK) return ret;

  a->tasks = TOTE_TASK_MODE_BASE;
  if (a->flags & TOTE_EXTRACT_PERM) {
    a->tasks |= TOTE_TASK_MODE_FORCE;
    if (a->mode & S_ISGID) a->tasks |= TOTE_TASK_SGID | TOTE_TASK_SGID_CHECK;
    if (a->mode & S_ISUID) a->tasks |= TOTE_TASK_SUID | TOTE_TASK_SUID_CHECK;
  } else {
    a->mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    a->mode &= ~a->user_umask;
  }
  if (a->flags & TOTE_EXTRACT_OWNER) a->tasks |= TOTE_TASK_OWNER;
  if (a->flags & TOTE_EXTRACT_TIME) a->tasks |= TOTE_TASK_TIMES;
  if (a->flags & TOTE_EXTRACT_ACL) a->tasks |= TOTE_TASK_ACLS;
  if (a->flags & TOTE_EXTRACT_XATTR) a->tasks |= TOTE_TASK_XATTR;
  if (a->flags & TOTE_EXTRACT_FFLAGS) a->tasks |= TOTE_TASK_FFLAGS;

  if (a->flags & TOTE_EXTRACT_SECURE_SYMLINKS) {
    ret = check_entry_path(a);
    if (ret != TOTE_OK) return ret;
    a->path_safe = a->name;
  }

  std::string link_target;
  if (const char *hardlink = tote_entry_hardlink(a->entry); hardlink != nullptr) {
    link_target = hardlink;
    ret = check_link_target(a, &link_target);
    if (ret != TOTE_OK) return ret;
  }

  shorten_deep_path(a);
  ret = restore_entry(a, link_target);
  if (ret >= TOTE_WARN) ret = __tote_worse(ret, record_deferred(a));

  if (ret >= TOTE_WARN) {
    a->state = TOTE_STATE_DATA;
  } else {
    /* Nothing of a failed header is kept for later steps. */
    __tote_write_disk_release_entry(a);
  }
  if (a->fd < 0) {
    tote_entry_set_size(entry, 0);
    a->filesize = 0;
  }
  return ret;
}

ssize_t write_data_block_internal(tote_write_disk *a, const char *buffer, size_t size) {
  if (size == 0) return 0;
  if (a->filesize == 0 || a->fd < 0) {
    tote_set_error(a, 0, "Attempt to write to an empty file");
    return TOTE_WARN;
  }
  if (a->offset < 0 || static_cast<uint64_t>(a->offset) > static_cast<uint64_t>(INT64_MAX) - size) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid write offset");
    return TOTE_WARN;
  }

  int64_t block_size = 0;
  if (a->flags & TOTE_EXTRACT_SPARSE) {
    block_size = 4096;
    if (__tote_write_disk_lazy_stat(a) == TOTE_OK && a->pst->st_blksize > 0)
      block_size = a->pst->st_blksize;
  }

  if (a->filesize > 0) {
    if (a->offset >= a->filesize) size = 0;
    else if (static_cast<uint64_t>(a->filesize - a->offset) < size)
      size = static_cast<size_t>(a->filesize - a->offset);
  }
  const size_t consumed = size;

  while (size > 0) {
    size_t bytes_to_write = size;
    if (block_size > 0) {
      const char *p = buffer;
      const char *end = buffer + size;
      while (p < end && *p == '\0') ++p;
      const size_t zeros = static_cast<size_t>(p - buffer);
      a->offset += static_cast<int64_t>(zeros);
      buffer = p;
      size -= zeros;
      if (size == 0) break;
      const int64_t block_end = (a->offset / block_size + 1) * block_size;
      bytes_to_write = std::min(size, static_cast<size_t>(block_end - a->offset));
    }
    if (a->offset != a->fd_offset) {
      if (lseek(a->fd, a->offset, SEEK_SET) < 0) {
        a->data_failed = true;
        tote_set_error(a, errno, "Seek failed");
        return TOTE_FATAL;
      }
      a->fd_offset = a->offset;
      a->file_position = a->offset;
      a->raw_position = a->offset;
    }
    ssize_t written;
    do {
      written = write(a->fd, buffer, bytes_to_write);
    } while (written < 0 && errno == EINTR);
    if (written <= 0) {
      a->data_failed = true;
      tote_set_error(a, written < 0 ? errno : EIO, "Write failed");
      return TOTE_WARN;
    }
    buffer += written;
    size -= static_cast<size_t>(written);
    a->offset += written;
    a->fd_offset += written;
    a->file_position += written;
    a->raw_position += written;
  }
  a->data_reached = std::max(a->data_reached, a->offset);
  return static_cast<ssize_t>(consumed);
}

ssize_t write_disk_data(struct tote *handle, const void *buffer, size_t size) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_DATA, "tote_write_data");
  tote_write_disk *a = disk_of(handle);
  tote_clear_error(a);
  return write_data_block_internal(a, static_cast<const char *>(buffer), size);
}

ssize_t write_disk_data_block(struct tote *handle, const void *buffer, size_t size,
                              int64_t offset) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_DATA, "tote_write_data_block");
  tote_write_disk *a = disk_of(handle);
  tote_clear_error(a);
  a->offset = offset;
  const ssize_t r = write_data_block_internal(a, static_cast<const char *>(buffer), size);
  if (r < 0) return r;
  if (static_cast<size_t>(r) != size) {
    tote_set_error(a, 0, "Write request too large");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int write_disk_free(struct tote *handle) {
  if (handle == nullptr) return TOTE_OK;
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY, "tote_write_finish");
  std::unique_ptr<tote_write_disk> a(disk_of(handle));
  int ret = TOTE_OK;
  if (a->state & (TOTE_STATE_HEADER | TOTE_STATE_DATA)) ret = __tote_write_disk_close(a.get());
  if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr) a->cleanup_gid(a->lookup_gid_data);
  if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr) a->cleanup_uid(a->lookup_uid_data);
  __tote_write_disk_release_entry(a.get());
  tote_entry_free(a->entry);
  a->entry = nullptr;
  __tote_string_free(&a->error_string);
  a->magic = 0;
  return ret;
}

int64_t trivial_lookup(void *, const char *, int64_t id) { return id; }

const tote_vtable write_disk_vtable = {
    __tote_write_disk_close,
    write_disk_free,
    write_disk_header,
    __tote_write_disk_finish_entry,
    write_disk_data,
    write_disk_data_block,
};

}  // namespace

int __tote_disk_close_fd(int fd) {
  /* After EINTR the descriptor is already released on Linux: no retry. */
  return close(fd);
}

int __tote_write_disk_data_fd(struct tote *handle, int64_t *end) {
  if (handle == nullptr || handle->magic != TOTE_WRITE_DISK_MAGIC) return -1;
  tote_write_disk *a = disk_of(handle);
  /* Hole punching looks at every byte: that needs the block path. */
  if (!(a->state & TOTE_STATE_DATA) || a->fd < 0 || a->filesize == 0 ||
      (a->flags & TOTE_EXTRACT_SPARSE))
    return -1;
  *end = a->filesize > 0 ? a->filesize : INT64_MAX;
  return a->fd;
}

void __tote_write_disk_data_written(struct tote *handle, int64_t offset, int64_t count) {
  tote_write_disk *a = disk_of(handle);
  a->offset = offset + count;
  a->copied_end = std::max(a->copied_end, a->offset);
  a->data_reached = std::max(a->data_reached, a->offset);
  a->file_position = a->offset;
  a->raw_position = a->offset;
}

void __tote_write_disk_data_failed(struct tote *handle) {
  if (handle == nullptr || handle->magic != TOTE_WRITE_DISK_MAGIC) return;
  tote_write_disk *a = disk_of(handle);
  if (a->state & TOTE_STATE_DATA) a->data_failed = true;
}

void __tote_write_disk_release_entry(struct tote_write_disk *a) {
  if (a->fd >= 0) {
    __tote_disk_close_fd(a->fd);
    a->fd = -1;
  }
  if (!a->temp_name.empty()) {
    /* A replacement that did not complete: the old object stays. */
    (void)unlinkat(a->base_fd, a->temp_name.c_str(), 0);
    a->temp_name.clear();
  }
  set_base(a, nullptr, 0, false);
  a->pst = nullptr;
}

void __tote_write_disk_forget_parent(struct tote_write_disk *a) {
  a->parent_cache.levels.clear();
  a->parent_cache.prefix.clear();
}

tote_disk_dir::~tote_disk_dir() {
  if (fd >= 0) __tote_disk_close_fd(fd);
}

extern "C" struct tote *tote_write_disk_new(void) {
  std::unique_ptr<tote_write_disk> a;
  try {
    a = std::make_unique<tote_write_disk>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  a->magic = TOTE_WRITE_DISK_MAGIC;
  a->state = TOTE_STATE_HEADER;
  a->vtable = &write_disk_vtable;
  a->start_time = time(nullptr);
  a->user_uid = static_cast<int64_t>(geteuid());
  a->user_gid = static_cast<int64_t>(getegid());
  a->user_umask = umask(0);
  umask(a->user_umask);
  a->lookup_gid = trivial_lookup;
  a->lookup_uid = trivial_lookup;
  return a.release();
}

extern "C" int tote_write_disk_set_options(struct tote *handle, int flags) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY, "tote_write_disk_set_options");
  tote_write_disk *a = disk_of(handle);
  a->flags = flags;
  refresh_umask(a);
  return TOTE_OK;
}

extern "C" int tote_write_disk_set_skip_file(struct tote *handle, int64_t device, int64_t inode) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                     "tote_write_disk_set_skip_file");
  tote_write_disk *a = disk_of(handle);
  a->skip_file_dev = device;
  a->skip_file_ino = inode;
  return TOTE_OK;
}

namespace {

using name_lookup = int64_t (*)(void *, const char *, int64_t);

/* Replacing a lookup releases the previous private data (unless the same
 * data is installed again), so nothing leaks. */
void install_lookup(name_lookup &slot, void (*&cleanup_slot)(void *), void *&data_slot,
                    void *private_data, name_lookup lookup, void (*cleanup)(void *)) {
  if (cleanup_slot != nullptr && data_slot != nullptr && data_slot != private_data)
    cleanup_slot(data_slot);
  slot = lookup != nullptr ? lookup : trivial_lookup;
  cleanup_slot = cleanup;
  data_slot = private_data;
}

}  // namespace

extern "C" int tote_write_disk_set_group_lookup(struct tote *handle, void *private_data,
                                                int64_t (*lookup)(void *, const char *, int64_t),
                                                void (*cleanup)(void *)) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                     "tote_write_disk_set_group_lookup");
  tote_write_disk *a = disk_of(handle);
  install_lookup(a->lookup_gid, a->cleanup_gid, a->lookup_gid_data, private_data, lookup, cleanup);
  return TOTE_OK;
}

extern "C" int tote_write_disk_set_user_lookup(struct tote *handle, void *private_data,
                                               int64_t (*lookup)(void *, const char *, int64_t),
                                               void (*cleanup)(void *)) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                     "tote_write_disk_set_user_lookup");
  tote_write_disk *a = disk_of(handle);
  install_lookup(a->lookup_uid, a->cleanup_uid, a->lookup_uid_data, private_data, lookup, cleanup);
  return TOTE_OK;
}

extern "C" int tote_write_disk_set_standard_lookup(struct tote *handle) {
  __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                     "tote_write_disk_set_standard_lookup");
  void *groups = __tote_disk_id_cache_new();
  void *users = __tote_disk_id_cache_new();
  if (groups == nullptr || users == nullptr) {
    __tote_disk_id_cache_free(groups);
    __tote_disk_id_cache_free(users);
    tote_set_error(handle, ENOMEM, "Can't allocate uid/gid lookup cache");
    return TOTE_FATAL;
  }
  tote_write_disk_set_group_lookup(handle, groups, __tote_disk_lookup_gid, __tote_disk_id_cache_free);
  tote_write_disk_set_user_lookup(handle, users, __tote_disk_lookup_uid, __tote_disk_id_cache_free);
  return TOTE_OK;
}
