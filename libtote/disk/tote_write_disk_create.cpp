/*
 * Write-to-disk handle, object creation: the overwrite policies, the
 * directories made on the way (and for paths longer than one piece), and
 * every kind of object.  A regular file that replaces an existing object
 * is written under a temporary name beside it, created exclusively
 * without following a link through the same base descriptor, and takes
 * the object's place only when its entry completes (see restore); a new
 * file is written in place.  What the entry still needs at close (the
 * final mode and times of a directory) is recorded here as a fix-up.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/tote_error_mark.h"
#include "core/tote_io.h"
#include "disk/tote_write_disk_private.h"

namespace {

/* Gives a directory just made with `perm` that mode in full when the
 * umask took bits away from it. */
void restore_created_dir_mode(tote_write_disk *a, const char *path, mode_t perm) {
  if ((perm & a->user_umask) == 0) return;
  const int fd = openat(a->base_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)fchmod(fd, perm);
  __tote_io_close(fd);
}

bool entry_is_directory(const tote_write_disk *a) {
  return (a->mode & AE_IFMT) == AE_IFDIR;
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
    if (__tote_write_disk_refuse_skip_file(a, a->base_fd, path.c_str())) return TOTE_FAILED;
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

}  // namespace

/* Paths longer than one piece: create and open the leading directories a
 * piece at a time, so that everything later works relative to base_fd.
 * Any failure leaves the rest to the normal path. */
void __tote_write_disk_shorten_deep_path(tote_write_disk *a) {
  while (a->name.size() - a->name_offset > TOTE_DISK_PATH_PIECE) {
    const size_t limit = a->name_offset + TOTE_DISK_PATH_STEP;
    const size_t slash = a->name.rfind('/', limit);
    if (slash == std::string::npos || slash <= a->name_offset) return;
    tote_error_mark mark(a);
    if (create_dir(a, slash) != TOTE_OK) {
      mark.restore();
      return;
    }
    const std::string piece = a->name.substr(a->name_offset, slash - a->name_offset);
    const int next = openat(a->base_fd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return;
    std::shared_ptr<tote_disk_dir> dir = __tote_write_disk_hold_dir(a, next);
    if (dir == nullptr) {
      mark.restore();
      return;
    }
    __tote_write_disk_set_base(a, std::move(dir), slash + 1, false);
  }
}

namespace {

/* ---- Object creation ---------------------------------------------------- */

/* Opens the object a hard link with data now names, for the data to
 * replace its content: only a regular file that is not the skip file. */
int open_link_for_data(tote_write_disk *a, const std::string &target) {
  struct stat before;
  if (fstatat(a->base_fd, a->rest(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(before.st_mode) && !__tote_write_disk_is_skip_file(a, before)) {
    const int fd = openat(a->base_fd, a->rest(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat after;
      if (fstat(fd, &after) == 0 && S_ISREG(after.st_mode) && after.st_dev == before.st_dev &&
          after.st_ino == before.st_ino && ftruncate(fd, 0) == 0) {
        a->fd = fd;
        return TOTE_OK;
      }
      __tote_io_close(fd);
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
  const size_t directory_length =
      slash != nullptr ? static_cast<size_t>(slash - final_name) + 1 : 0;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* Only a starting point: creation is exclusive and retried, so names
   * need not be unpredictable (no system call per file for them). */
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                  reinterpret_cast<uintptr_t>(a);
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

}  // namespace

/* Applies the overwrite policy and creates the object. */
int __tote_write_disk_restore_entry(tote_write_disk *a, const std::string &link_target) {
  const bool is_dir = entry_is_directory(a);
  int status = TOTE_OK;
  /* Without the secure flag a final link is simply replaced. */
  bool final_checked = !(a->flags & TOTE_EXTRACT_SECURE_SYMLINKS);
  bool removed_link = false;

  if ((a->flags & TOTE_EXTRACT_UNLINK) && !is_dir) {
    if (!final_checked) {
      final_checked = true;
      const int r = __tote_write_disk_check_final_symlink(a, &removed_link);
      if (r != TOTE_OK) return r;
    }
    if (__tote_write_disk_refuse_skip_file(a, a->base_fd, a->rest())) return TOTE_FAILED;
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
    const int r = __tote_write_disk_check_entry_path(a);
    if (r != TOTE_OK) return r;
    __tote_write_disk_shorten_deep_path(a);
    en = create_filesystem_object(a, link_target, &status);
  }
  if ((en == ENOTDIR || en == ENOENT) && !(a->flags & TOTE_EXTRACT_NO_AUTODIR)) {
    const std::string rest = a->rest();
    const size_t slash = rest.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      tote_error_mark mark(a);
      const int made = create_dir(a, a->name_offset + slash);
      if (made == TOTE_FATAL) return TOTE_FATAL;
      en = create_filesystem_object(a, link_target, &status);
      /* Still no parent: why it could not be made is the reason to give,
       * not the missing directory it left. */
      if (made != TOTE_OK && (en == ENOENT || en == ENOTDIR)) return TOTE_FAILED;
      mark.restore();
    } else {
      en = create_filesystem_object(a, link_target, &status);
    }
  }
  if ((en == EISDIR || en == EEXIST) && !final_checked) {
    /* Something is there: a symbolic link is removed, never followed. */
    final_checked = true;
    const int r = __tote_write_disk_check_final_symlink(a, &removed_link);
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
    if (__tote_write_disk_is_skip_file(a, st)) {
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
int __tote_write_disk_record_deferred(tote_write_disk *a) {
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
