/*
 * Write-to-disk handle, second half: bringing a file to its declared
 * size, restoring owner, mode (with the set-user-ID and set-group-ID
 * rules), ACLs, extended attributes, times and, last, file flags when an
 * entry ends, and the fix-ups applied at close.
 *
 * Fix-ups hold the final mode, times, ACLs and file flags of directories.
 * They are applied deepest path first (descending byte order), each through a descriptor
 * opened without following a final symbolic link and only when the
 * object is still the directory that was created or found: a directory
 * replaced by a link after its entry never passes its mode on to the
 * link's target.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "disk/tote_disk_metadata.h"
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

/* ---- Extended attributes, ACLs and file flags ---------------------------
 * Their warnings carry TOTE_ERRNO_NOT_RESTORED (the object itself is
 * complete) and are joined with "; " when there are several, unless an
 * earlier step of the entry warned otherwise: that message is kept.  A
 * file system without support is named once per handle, and nothing more
 * of that kind is tried on it. */

/* Collects the warnings of one step: the first few messages, joined,
 * and a count of the rest (an archive may hold thousands of bad names). */
struct step_warnings {
  static constexpr int kShown = 4;
  int count = 0;
  std::string shown;
  void add(const std::string &text) {
    if (count++ < kShown) shown += (shown.empty() ? "" : "; ") + text;
  }
  int report(tote_write_disk *a, int ret_so_far) const {
    if (count == 0) return TOTE_OK;
    std::string text = shown;
    if (count > kShown) text += " (and " + std::to_string(count - kShown) + " more)";
    if (ret_so_far == TOTE_OK) {
      tote_set_error(a, TOTE_ERRNO_NOT_RESTORED, "%s", text.c_str());
    } else if (a->error_number == TOTE_ERRNO_NOT_RESTORED) {
      tote_set_error(a, TOTE_ERRNO_NOT_RESTORED, "; %s", text.c_str()); /* appended */
    }
    return TOTE_WARN;
  }
};

std::string errno_text(int error_number) { return std::strerror(error_number); }

/* True (and the support is noted as missing) when the file system of the
 * object was not known yet to lack it; the warning then says so. */
bool first_unsupported(tote_write_disk *a, int task) {
  if (__tote_write_disk_lazy_stat(a) != TOTE_OK) return true;
  const std::pair<dev_t, int> key(a->pst->st_dev, task);
  if (std::find(a->unsupported_noted.begin(), a->unsupported_noted.end(), key) !=
      a->unsupported_noted.end())
    return false;
  a->unsupported_noted.push_back(key);
  return true;
}

bool known_unsupported(tote_write_disk *a, int task) {
  if (a->unsupported_noted.empty() || __tote_write_disk_lazy_stat(a) != TOTE_OK) return false;
  const std::pair<dev_t, int> key(a->pst->st_dev, task);
  return std::find(a->unsupported_noted.begin(), a->unsupported_noted.end(), key) !=
         a->unsupported_noted.end();
}

/* The object of the entry for the attribute calls: the data descriptor,
 * a directory opened for them, or anything else opened O_PATH without
 * following a link and named through /proc/self/fd (which reaches links
 * and devices too); without /proc (after a chroot) the name itself, when
 * it is relative to the working directory. */
struct attribute_target {
  int fd = -1;
  int own = -1;
  std::string proc_path;
  std::string fallback;
  explicit attribute_target(tote_write_disk *a) {
    if (a->fd >= 0) {
      fd = a->fd;
      return;
    }
    if (object_is(a, S_IFDIR)) {
      own = openat(a->base_fd, a->rest(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fd = own;
      if (fd >= 0) return;
    }
    own = openat(a->base_fd, a->rest(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (own >= 0) proc_path = "/proc/self/fd/" + std::to_string(own);
    if (a->base_fd == AT_FDCWD) fallback = a->rest();
  }
  ~attribute_target() {
    if (own >= 0) __tote_io_close(own);
  }
  attribute_target(const attribute_target &) = delete;
  attribute_target &operator=(const attribute_target &) = delete;
  bool usable() const { return own >= 0 || fd >= 0; }
  tote_disk_outcome set(const char *name, const void *value, size_t size) const {
    if (fd >= 0) return __tote_disk_set_xattr(fd, nullptr, true, name, value, size);
    tote_disk_outcome outcome = __tote_disk_set_xattr(-1, proc_path.c_str(), true, name, value, size);
    if (outcome == tote_disk_outcome::failed && errno == ENOENT && !fallback.empty())
      outcome = __tote_disk_set_xattr(-1, fallback.c_str(), false, name, value, size);
    return outcome;
  }
};

int64_t acl_user_id(void *data, const char *name, int64_t id) {
  auto *a = static_cast<tote_write_disk *>(data);
  return a->lookup_uid(a->lookup_uid_data, name, id);
}
int64_t acl_group_id(void *data, const char *name, int64_t id) {
  auto *a = static_cast<tote_write_disk *>(data);
  return a->lookup_gid(a->lookup_gid_data, name, id);
}

/* The value of the entry's attribute `name`, when it has one. */
bool entry_attribute(struct tote_entry *entry, const char *wanted, std::string *value) {
  const char *name;
  const void *bytes;
  size_t size;
  tote_entry_xattr_reset(entry);
  while (tote_entry_xattr_next(entry, &name, &bytes, &size) == TOTE_OK) {
    if (std::strcmp(name, wanted) != 0) continue;
    value->assign(static_cast<const char *>(bytes != nullptr ? bytes : ""), bytes ? size : 0);
    return true;
  }
  return false;
}

/* ACLs, after the mode (writing them sets the mode's group bits to the
 * mask).  An ACL the archive carries only as its system attribute (some
 * archivers store it that way) is written as it is. */
int set_acls(tote_write_disk *a, int ret_so_far) {
  struct tote_entry *entry = a->entry;
  if (tote_entry_acl_count(entry, TOTE_ENTRY_ACL_TYPE_ACCESS | TOTE_ENTRY_ACL_TYPE_DEFAULT) == 0 &&
      tote_entry_xattr_count(entry) == 0)
    return TOTE_OK;
  const bool directory = object_is(a, S_IFDIR);
  const tote_disk_acl_ids ids{acl_user_id, acl_group_id, a};
  int dropped = 0;
  std::string access = __tote_disk_acl_encode(entry, TOTE_ENTRY_ACL_TYPE_ACCESS, ids, &dropped);
  std::string defaults;
  if (directory)
    defaults = __tote_disk_acl_encode(entry, TOTE_ENTRY_ACL_TYPE_DEFAULT, ids, &dropped);
  if (tote_entry_xattr_count(entry) > 0) {
    if (tote_entry_acl_count(entry, TOTE_ENTRY_ACL_TYPE_ACCESS) == 0)
      entry_attribute(entry, TOTE_DISK_ACL_ACCESS_NAME, &access);
    if (directory && tote_entry_acl_count(entry, TOTE_ENTRY_ACL_TYPE_DEFAULT) == 0)
      entry_attribute(entry, TOTE_DISK_ACL_DEFAULT_NAME, &defaults);
  }
  step_warnings warnings;
  if (dropped > 0)
    warnings.add("Can't restore " + std::to_string(dropped) +
                 " ACL entries: no such user or group");
  if (access.empty() && defaults.empty()) return warnings.report(a, ret_so_far);
  if (directory) {
    /* Set at close, after the directory's contents. */
    tote_write_disk_fixup *f = __tote_write_disk_current_fixup(a);
    if (f == nullptr) return TOTE_FATAL;
    f->fixup |= TOTE_TASK_ACLS;
    f->acl_access = std::move(access);
    f->acl_default = std::move(defaults);
    return warnings.report(a, ret_so_far);
  }
  if (known_unsupported(a, TOTE_TASK_ACLS)) return warnings.report(a, ret_so_far);
  attribute_target target(a);
  if (!target.usable()) {
    warnings.add("Can't restore ACL: " + errno_text(errno));
    return warnings.report(a, ret_so_far);
  }
  switch (target.set(TOTE_DISK_ACL_ACCESS_NAME, access.data(), access.size())) {
    case tote_disk_outcome::done: break;
    case tote_disk_outcome::unsupported:
      if (first_unsupported(a, TOTE_TASK_ACLS))
        warnings.add("ACLs are not supported by this file system");
      break;
    case tote_disk_outcome::failed: warnings.add("Can't restore ACL: " + errno_text(errno)); break;
  }
  return warnings.report(a, ret_so_far);
}

/* Names outside the four namespaces (or too long for any file system)
 * are refused before the system sees them. */
bool valid_attribute_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (std::string_view space : {"user.", "trusted.", "security."})
    if (name.starts_with(space)) return name.size() > space.size();
  return false;
}

/* Names are outside input: the message shows them with the bytes that
 * do not print escaped. */
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out;
}

int set_xattrs(tote_write_disk *a, int ret_so_far) {
  struct tote_entry *entry = a->entry;
  if (tote_entry_xattr_count(entry) <= 0) return TOTE_OK;
  if (known_unsupported(a, TOTE_TASK_XATTR)) return TOTE_OK;
  step_warnings warnings;
  std::unique_ptr<attribute_target> target;
  const char *name;
  const void *value;
  size_t size;
  tote_entry_xattr_reset(entry);
  while (tote_entry_xattr_next(entry, &name, &value, &size) == TOTE_OK) {
    const std::string_view view(name);
    /* The ACL step took these. */
    if (view == TOTE_DISK_ACL_ACCESS_NAME || view == TOTE_DISK_ACL_DEFAULT_NAME) continue;
    if (!valid_attribute_name(view)) {
      warnings.add("Refusing to restore extended attribute '" + printable(view) +
                   "': not a user, trusted or security attribute");
      continue;
    }
    if (a->user_uid != 0 && !view.starts_with("user.")) {
      warnings.add("Not restoring extended attribute " + printable(view) +
                   ": only the superuser may set it");
      continue;
    }
    if (!target) {
      target = std::make_unique<attribute_target>(a);
      if (!target->usable()) {
        warnings.add("Can't restore extended attributes: " + errno_text(errno));
        break;
      }
    }
    const tote_disk_outcome outcome = target->set(name, value ? value : "", value ? size : 0);
    if (outcome == tote_disk_outcome::unsupported) {
      if (first_unsupported(a, TOTE_TASK_XATTR))
        warnings.add("Extended attributes are not supported by this file system");
      break;
    }
    if (outcome == tote_disk_outcome::failed)
      warnings.add("Can't restore extended attribute " + printable(view) + ": " +
                   errno_text(errno));
  }
  return warnings.report(a, ret_so_far);
}

/* File flags come last: immutable and append-only would block every
 * other step.  A directory gets them at close, after its contents. */
int set_fflags(tote_write_disk *a, int ret_so_far) {
  unsigned long set = 0, clear = 0;
  tote_entry_fflags(a->entry, &set, &clear);
  if (set == 0 && clear == 0) return TOTE_OK;
  if (object_is(a, S_IFDIR)) {
    tote_write_disk_fixup *f = __tote_write_disk_current_fixup(a);
    if (f == nullptr) return TOTE_FATAL;
    f->fixup |= TOTE_TASK_FFLAGS;
    f->fflags_set = set;
    f->fflags_clear = clear;
    return TOTE_OK;
  }
  /* Only files carry flags that can be set through a descriptor of
   * their own; a device's descriptor would reach its driver. */
  if (!object_is(a, S_IFREG) || known_unsupported(a, TOTE_TASK_FFLAGS)) return TOTE_OK;
  int fd = a->fd;
  int own = -1;
  if (fd < 0) {
    own = openat(a->base_fd, a->rest(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    fd = own;
  }
  step_warnings warnings;
  if (fd < 0) {
    warnings.add("Can't restore file flags: " + errno_text(errno));
    return warnings.report(a, ret_so_far);
  }
  const tote_disk_outcome outcome = __tote_disk_set_fflags(fd, set, clear);
  const int saved = errno;
  if (own >= 0) __tote_io_close(own);
  if (outcome == tote_disk_outcome::unsupported && first_unsupported(a, TOTE_TASK_FFLAGS))
    warnings.add("File flags are not supported by this file system");
  else if (outcome == tote_disk_outcome::failed)
    warnings.add("Can't restore file flags: " + errno_text(saved));
  return warnings.report(a, ret_so_far);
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
  if (f.fixup & TOTE_TASK_ACLS) {
    if (!f.acl_access.empty())
      (void)__tote_disk_set_xattr(fd, nullptr, true, TOTE_DISK_ACL_ACCESS_NAME, f.acl_access.data(),
                                  f.acl_access.size());
    if (!f.acl_default.empty())
      (void)__tote_disk_set_xattr(fd, nullptr, true, TOTE_DISK_ACL_DEFAULT_NAME, f.acl_default.data(),
                                  f.acl_default.size());
  }
  if (f.fixup & TOTE_TASK_FFLAGS) (void)__tote_disk_set_fflags(fd, f.fflags_set, f.fflags_clear);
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
      if (a->tasks & TOTE_TASK_ACLS) ret = __tote_worse(ret, set_acls(a, ret));
      if (a->tasks & TOTE_TASK_XATTR) ret = __tote_worse(ret, set_xattrs(a, ret));
      if (a->tasks & TOTE_TASK_TIMES) ret = __tote_worse(ret, set_times(a));
    }
    const bool restored = ret == TOTE_OK || ret == TOTE_WARN;
    if (replacing) ret = __tote_worse(ret, commit_replacement(a));
    /* Flags last, once the replacement has its name (an immutable file
     * cannot be renamed). */
    if (restored && (a->tasks & TOTE_TASK_FFLAGS) && (!replacing || a->temp_name.empty()))
      ret = __tote_worse(ret, set_fflags(a, ret));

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
