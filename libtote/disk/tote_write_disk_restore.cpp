/*
 * Write-to-disk handle, second half: bringing a file to its declared
 * size, restoring owner, mode (with the set-user-ID and set-group-ID
 * rules), extended attributes, file flags and times when an entry ends,
 * and the fix-ups applied at close.
 *
 * Fix-ups hold the final mode and times of directories.  They are applied
 * deepest path first (descending byte order), each through a descriptor
 * opened without following a final symbolic link and only when the
 * object is still the directory that was created or found: a directory
 * replaced by a link after its entry never passes its mode on to the
 * link's target.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "disk/tote_write_disk_private.h"

namespace {

struct timespec entry_time(int64_t seconds, long nanos) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  /* Nanoseconds come from the archive: keep them in range. */
  ts.tv_nsec = (nanos >= 0 && nanos < 1000000000L) ? nanos : 0;
  return ts;
}

bool object_is(tote_write_disk *a, mode_t type) {
  /* An open descriptor is only ever kept for a regular file. */
  if (a->fd >= 0 && a->pst == nullptr) return type == S_IFREG;
  if (__tote_write_disk_lazy_stat(a) == TOTE_OK) return (a->pst->st_mode & S_IFMT) == type;
  return (a->mode & AE_IFMT) == type;
}

/* Extends or truncates the file to the declared size. */
int restore_size(tote_write_disk *a) {
  if (ftruncate(a->fd, a->filesize) != 0 && a->filesize == 0) {
    tote_set_error(a, errno, "File size could not be restored");
    return TOTE_FAILED;
  }
  a->pst = nullptr;
  if (__tote_write_disk_lazy_stat(a) != TOTE_OK) return TOTE_WARN;
  if (a->pst->st_size < a->filesize) {
    /* Truncation could not extend the file: write its last byte. */
    if (lseek(a->fd, a->filesize - 1, SEEK_SET) < 0) {
      tote_set_error(a, errno, "Seek failed");
      return TOTE_FATAL;
    }
    if (__tote_io_write_all(a->fd, "", 1) != 1) {
      tote_set_error(a, errno, "Write to restore size failed");
      return TOTE_FATAL;
    }
    a->fd_offset = a->filesize;
    a->pst = nullptr;
  }
  return TOTE_OK;
}

/* True when a file just created in the entry's parent directory (held as
 * base_dir) is known to belong to group `gid` without examining it: the
 * creator's effective IDs make the owner, and the group is the effective
 * group unless the directory hands down its own (set-group-ID bit, or a
 * file system mounted that way), which then is `gid` as well. */
bool new_file_group_is(tote_write_disk *a, gid_t gid) {
  if (a->base_dir == nullptr || std::strchr(a->rest(), '/') != nullptr) return false;
  tote_disk_dir &dir = *a->base_dir;
  if (!dir.group_known || dir.group_generation != a->owner_generation) {
    struct stat st;
    if (fstat(dir.fd, &st) != 0) return false;
    dir.gid = st.st_gid;
    dir.group_known = true;
    dir.group_generation = a->owner_generation;
  }
  return dir.gid == gid && static_cast<int64_t>(gid) == a->user_gid;
}

/* An ID below 0 means the archive did not know it: the object keeps the
 * extracting user's (or group's) ID, and the set-ID checks stay pending so
 * that such a file never keeps a set-ID bit it was not entitled to. */
int set_ownership(tote_write_disk *a) {
  const bool uid_known = a->uid >= 0;
  const bool gid_known = a->gid >= 0;
  if (a->user_uid != 0 && uid_known && a->uid != a->user_uid) {
    tote_set_error(a, EPERM, "Can't set UID=%d", static_cast<int>(a->uid));
    return TOTE_WARN;
  }
  if (!uid_known && !gid_known) {
    a->tasks &= ~TOTE_TASK_OWNER;
    return TOTE_OK;
  }
  const uid_t uid = uid_known ? static_cast<uid_t>(a->uid) : static_cast<uid_t>(-1);
  const gid_t gid = gid_known ? static_cast<gid_t>(a->gid) : static_cast<gid_t>(-1);
  /* A file this process has just created usually has the wanted owner
   * already: reading the owner is much cheaper than changing it. */
  bool done = false;
  if (a->fd >= 0 && uid_known && gid_known && a->uid == a->user_uid && a->gid == a->user_gid) {
    /* A file this handle created in a directory of the right group needs
     * no look at all (no system call per file in the common case). */
    done = a->created_file && new_file_group_is(a, gid);
    if (!done) {
      if (a->pst == nullptr && fstat(a->fd, &a->st) == 0) a->pst = &a->st;
      done = a->pst != nullptr && a->pst->st_uid == uid && a->pst->st_gid == gid;
    }
  }
  if (done) {
    a->tasks &= ~(TOTE_TASK_OWNER | TOTE_TASK_SUID_CHECK | TOTE_TASK_SGID_CHECK);
    return TOTE_OK;
  }
  done = a->fd >= 0 && fchown(a->fd, uid, gid) == 0;
  if (!done) {
    /* A directory among them may be the parent of files to come. */
    ++a->owner_generation;
    done = fchownat(a->base_fd, a->rest(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
  }
  a->pst = nullptr;
  if (done) {
    a->tasks &= ~TOTE_TASK_OWNER;
    if (uid_known) a->tasks &= ~TOTE_TASK_SUID_CHECK;
    if (gid_known) a->tasks &= ~TOTE_TASK_SGID_CHECK;
    return TOTE_OK;
  }
  tote_set_error(a, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                 static_cast<int>(a->gid), a->name.c_str());
  return TOTE_WARN;
}

int set_mode(tote_write_disk *a, mode_t mode) {
  int ret = TOTE_OK;
  mode &= 07777;
  if (a->tasks & TOTE_TASK_SGID_CHECK) {
    const int r = __tote_write_disk_lazy_stat(a);
    if (r != TOTE_OK) return r;
    if (a->gid < 0 || a->pst->st_gid != static_cast<gid_t>(a->gid)) {
      mode &= ~static_cast<mode_t>(S_ISGID);
      if (a->flags & TOTE_EXTRACT_OWNER) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Can't restore SGID bit");
        ret = TOTE_WARN;
      }
    }
    if ((a->uid < 0 || a->pst->st_uid != static_cast<uid_t>(a->uid)) &&
        (a->tasks & TOTE_TASK_SUID)) {
      mode &= ~static_cast<mode_t>(S_ISUID);
      if (a->flags & TOTE_EXTRACT_OWNER) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Can't restore SUID bit");
        ret = TOTE_WARN;
      }
    }
    a->tasks &= ~(TOTE_TASK_SGID_CHECK | TOTE_TASK_SUID_CHECK);
  } else if (a->tasks & TOTE_TASK_SUID_CHECK) {
    /* The owner of a new file is the extracting user. */
    if (a->user_uid != a->uid) {
      mode &= ~static_cast<mode_t>(S_ISUID);
      if (a->flags & TOTE_EXTRACT_OWNER) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Can't make file SUID");
        ret = TOTE_WARN;
      }
    }
    a->tasks &= ~TOTE_TASK_SUID_CHECK;
  }

  /* Links have no mode of their own; directories are fixed up at close. */
  if (object_is(a, S_IFLNK) || object_is(a, S_IFDIR)) return ret;

  const int r = a->fd >= 0 ? fchmod(a->fd, mode) : fchmodat(a->base_fd, a->rest(), mode, 0);
  if (r != 0) {
    tote_set_error(a, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
    ret = TOTE_WARN;
  }
  return ret;
}

int set_xattrs(tote_write_disk *a) {
  /* Extended attributes are not restored here; each handle says so once. */
  if (tote_entry_xattr_count(a->entry) <= 0 || a->xattr_notice_given) return TOTE_OK;
  a->xattr_notice_given = true;
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Cannot restore extended attributes on this system");
  return TOTE_WARN;
}

int set_times(tote_write_disk *a) {
  struct tote_entry *entry = a->entry;
  const bool atime_set = tote_entry_atime_is_set(entry);
  const bool mtime_set = tote_entry_mtime_is_set(entry);
  if (!atime_set && !mtime_set) return TOTE_OK;
  struct timespec times[2];
  times[0] = atime_set ? entry_time(tote_entry_atime(entry), tote_entry_atime_nsec(entry))
                       : entry_time(a->start_time, 0);
  times[1] = mtime_set ? entry_time(tote_entry_mtime(entry), tote_entry_mtime_nsec(entry))
                       : entry_time(a->start_time, 0);
  /* A symbolic link's own times, never its target's. */
  const bool link = object_is(a, S_IFLNK);
  const int r = a->fd >= 0 && !link
                    ? futimens(a->fd, times)
                    : utimensat(a->base_fd, a->rest(), times, AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    tote_set_error(a, errno, "Can't update time for %s", a->name.c_str());
    return TOTE_WARN;
  }
  return TOTE_OK;
}

/* Opens the directory at `path` without following a final symbolic link.
 * Paths longer than one piece are opened a piece at a time. */
int open_directory_nofollow(const std::string &path) {
  int dirfd = AT_FDCWD;
  size_t pos = 0;
  int result = -1;
  for (;;) {
    const size_t remaining = path.size() - pos;
    if (remaining <= TOTE_DISK_PATH_PIECE) {
      result = openat(dirfd, path.c_str() + pos, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      break;
    }
    size_t slash = path.rfind('/', pos + TOTE_DISK_PATH_STEP);
    if (slash == std::string::npos || slash < pos) {
      errno = ENAMETOOLONG;
      break;
    }
    const std::string piece = slash == 0 ? std::string("/") : path.substr(pos, slash - pos);
    const int next = openat(dirfd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    if (dirfd >= 0) __tote_io_close(dirfd);
    dirfd = next;
    pos = slash + 1;
  }
  const int saved = errno;
  if (dirfd >= 0) __tote_io_close(dirfd);
  errno = saved;
  return result;
}

/* Puts a completed replacement in place of the object it replaces.  The
 * archive being read is checked again: it may have been put there since
 * the header. */
int commit_replacement(tote_write_disk *a) {
  if (__tote_write_disk_refuse_skip_file(a, a->base_fd, a->final_rest()))
    return TOTE_FAILED; /* the temporary goes with the entry */
  if (renameat(a->base_fd, a->temp_name.c_str(), a->base_fd, a->final_rest()) != 0) {
    tote_set_error(a, errno, "Can't replace '%s'", a->name.c_str());
    return TOTE_FAILED;
  }
  a->temp_name.clear();
  a->pst = nullptr;
  return TOTE_OK;
}

int apply_fixup(tote_write_disk *a, const tote_write_disk_fixup &f) {
  const int fd = open_directory_nofollow(f.name);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      tote_set_error(a, 0, "Not restoring mode and times of '%s': no longer a directory",
                     f.name.c_str());
      return TOTE_WARN;
    }
    return TOTE_OK; /* gone or unreachable: nothing to restore */
  }
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      (f.identity_known && (st.st_dev != f.dev || st.st_ino != f.ino))) {
    __tote_io_close(fd);
    tote_set_error(a, 0, "Not restoring mode and times of '%s': replaced since extraction",
                   f.name.c_str());
    return TOTE_WARN;
  }
  if (f.fixup & TOTE_TASK_TIMES) {
    struct timespec times[2] = {entry_time(f.atime, f.atime_nanos),
                                entry_time(f.mtime, f.mtime_nanos)};
    (void)futimens(fd, times);
  }
  if (f.fixup & TOTE_TASK_MODE_BASE) (void)fchmod(fd, f.mode & 07777);
  /* File flags: nothing to set on this system. */
  __tote_io_close(fd);
  return TOTE_OK;
}

}  // namespace

int __tote_write_disk_lazy_stat(struct tote_write_disk *a) {
  if (a->pst != nullptr) return TOTE_OK;
  if (a->fd >= 0 && fstat(a->fd, &a->st) == 0) {
    a->pst = &a->st;
    return TOTE_OK;
  }
  if (fstatat(a->base_fd, a->rest(), &a->st, AT_SYMLINK_NOFOLLOW) == 0) {
    a->pst = &a->st;
    return TOTE_OK;
  }
  tote_set_error(a, errno, "Couldn't stat file");
  return TOTE_WARN;
}

struct tote_write_disk_fixup *__tote_write_disk_new_fixup(struct tote_write_disk *a,
                                                          const std::string &path,
                                                          const struct stat *st) {
  try {
    auto f = std::make_unique<tote_write_disk_fixup>();
    f->name = path;
    if (st != nullptr) {
      f->identity_known = true;
      f->dev = st->st_dev;
      f->ino = st->st_ino;
    }
    a->fixup_list.push_back(std::move(f));
    return a->fixup_list.back().get();
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate fix-up record");
    return nullptr;
  }
}

struct tote_write_disk_fixup *__tote_write_disk_current_fixup(struct tote_write_disk *a) {
  if (a->current_fixup != nullptr) return a->current_fixup;
  struct stat st;
  const bool known = fstatat(a->base_fd, a->rest(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  a->current_fixup = __tote_write_disk_new_fixup(a, a->name, known ? &st : nullptr);
  return a->current_fixup;
}

int __tote_write_disk_finish_entry(struct tote *handle) {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                       "tote_write_finish_entry");
    tote_write_disk *a = static_cast<tote_write_disk *>(handle);
    if (a->state & TOTE_STATE_HEADER) return TOTE_OK;
    tote_clear_error(a);

    int ret = TOTE_OK;
    /* Only data that arrived in full is brought to its declared size (a
     * trailing hole); a member cut short keeps the bytes that were written,
     * so that it never looks complete. */
    const int64_t data_end = std::max(a->fd_offset, a->copied_end);
    if (a->fd >= 0 && a->filesize >= 0 && a->filesize != data_end && !a->data_failed)
      ret = restore_size(a);
    /* A failed replacement leaves the old object as it was: the temporary
     * is removed with the entry. */
    const bool replacing = !a->temp_name.empty();
    if (replacing && (ret != TOTE_OK || a->data_failed)) {
      __tote_write_disk_release_entry(a);
      tote_entry_free(a->entry);
      a->entry = nullptr;
      a->state = TOTE_STATE_HEADER;
      return ret;
    }

    if (ret == TOTE_OK) {
      if (a->tasks & (TOTE_TASK_OWNER | TOTE_TASK_SUID | TOTE_TASK_SGID)) {
        a->uid = a->lookup_uid(a->lookup_uid_data, tote_entry_uname(a->entry),
                               tote_entry_uid(a->entry));
        a->gid = a->lookup_gid(a->lookup_gid_data, tote_entry_gname(a->entry),
                               tote_entry_gid(a->entry));
      }
      if (a->tasks & TOTE_TASK_OWNER) ret = set_ownership(a);
      if (a->tasks & TOTE_TASK_MODE) ret = __tote_worse(ret, set_mode(a, a->mode));
      /* TOTE_TASK_ACLS: access lists live in the mode bits here. */
      if (a->tasks & TOTE_TASK_XATTR) ret = __tote_worse(ret, set_xattrs(a));
      /* TOTE_TASK_FFLAGS: this system has no file flags to set. */
      if (a->tasks & TOTE_TASK_TIMES) ret = __tote_worse(ret, set_times(a));
    }
    if (replacing) ret = __tote_worse(ret, commit_replacement(a));

    /* The descriptor is released even when the size could not be restored. */
    __tote_write_disk_release_entry(a);
    tote_entry_free(a->entry);
    a->entry = nullptr;
    a->state = TOTE_STATE_HEADER;
    return ret;
  });
}

int __tote_write_disk_close(struct tote *handle) {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                       "tote_write_close");
    tote_write_disk *a = static_cast<tote_write_disk *>(handle);
    /* An entry closed without being finished, short of its declared size,
     * was given up part way (a front end stopping on a read error). */
    if ((a->state & TOTE_STATE_DATA) && a->filesize > 0 && a->data_reached < a->filesize)
      a->data_failed = true;
    int ret = __tote_write_disk_finish_entry(a);

    /* Deepest first: 'a/b' before "a".  Among records of the same name the
     * older comes first, so the newer one has the last word. */
    std::vector<std::unique_ptr<tote_write_disk_fixup>> list = std::move(a->fixup_list);
    a->fixup_list.clear();
    a->current_fixup = nullptr;
    std::stable_sort(list.begin(), list.end(),
                     [](const std::unique_ptr<tote_write_disk_fixup> &x,
                        const std::unique_ptr<tote_write_disk_fixup> &y) {
                       return std::strcmp(x->name.c_str(), y->name.c_str()) > 0;
                     });
    for (const auto &f : list) {
      a->pst = nullptr;
      ret = __tote_worse(ret, apply_fixup(a, *f));
    }
    /* A later extraction with this handle checks its paths afresh. */
    __tote_write_disk_forget_parent(a);
    return ret;
  });
}
