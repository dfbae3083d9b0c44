/*
 * Write-to-disk handle, the security core: path clean-up, the
 * symbolic-link checks of an entry's directories, of its final element
 * and of hard-link targets, the skip-file checks, and the parent cache.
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
 *    unlink, before data is written through a hard link, and before a
 *    replacement is renamed into place;
 *  - paths longer than TOTE_DISK_PATH_PIECE bytes are reached through
 *    directory descriptors, never by changing the working directory.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "core/tote_unique_fd.h"
#include "disk/tote_write_disk_private.h"

bool __tote_write_disk_is_skip_file(const tote_write_disk *a, const struct stat &st) {
  return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
         static_cast<int64_t>(st.st_dev) == a->skip_file_dev &&
         static_cast<int64_t>(st.st_ino) == a->skip_file_ino;
}

/* Refuses to remove or replace `path` (relative to dirfd) when it is the
 * skip file.  True when refused. */
bool __tote_write_disk_refuse_skip_file(tote_write_disk *a, int dirfd, const char *path) {
  struct stat st;
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!__tote_write_disk_is_skip_file(a, st)) return false;
  tote_set_error(a, 0, "Refusing to overwrite archive");
  return true;
}

/* ---- Path clean-up ------------------------------------------------------ */

/* Collapses "//", drops "." elements and a trailing "/", and refuses ".."
 * elements with TOTE_EXTRACT_SECURE_NODOTDOT.  A leading "/" is kept. */
int __tote_write_disk_clean_pathname(tote_write_disk *a, std::string *path) {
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

std::shared_ptr<tote_disk_dir> __tote_write_disk_hold_dir(tote_write_disk *a, int fd) {
  try {
    return std::make_shared<tote_disk_dir>(fd);
  } catch (const std::bad_alloc &) {
    __tote_io_close(fd);
    tote_set_error(a, ENOMEM, "Can't allocate directory record");
    return nullptr;
  }
}

void __tote_write_disk_set_base(tote_write_disk *a, std::shared_ptr<tote_disk_dir> dir,
                                size_t offset, bool from_cache) {
  a->base_dir = std::move(dir);
  a->base_fd = a->base_dir != nullptr ? a->base_dir->fd : AT_FDCWD;
  a->name_offset = offset;
  a->base_from_cache = from_cache;
}

/* Checks the directories of the entry's name (everything before its last
 * "/") and leaves base_fd on the deepest one that exists.  A symbolic link
 * among them is refused, or removed with TOTE_EXTRACT_UNLINK.  The
 * directories checked are remembered for the next entries. */
int __tote_write_disk_check_entry_path(tote_write_disk *a) {
  const std::string &name = a->name;
  __tote_write_disk_set_base(a, nullptr, 0, false);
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
      __tote_write_disk_set_base(a, cache.levels[i].dir, leaf + 1, true);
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
    dir = __tote_write_disk_hold_dir(a, root);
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
      dir = __tote_write_disk_hold_dir(a, next);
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
        /* The rest of the path is gone with the link. */
        __tote_write_disk_set_base(a, std::move(dir), pos, false);
        return TOTE_OK;
      } else {
        __tote_write_disk_set_base(a, std::move(dir), pos, false);
        return TOTE_OK;
      }
    }
    if (err == ENOENT) { /* nothing below exists either */
      __tote_write_disk_set_base(a, std::move(dir), pos, false);
      return TOTE_OK;
    }
    tote_set_error(a, err, "Cannot check path %s", name.substr(0, slash).c_str());
    return TOTE_FAILED;
  }
  __tote_write_disk_set_base(a, std::move(dir), leaf + 1, false);
  return TOTE_OK;
}

/* The final element of the name, examined once a creation found something
 * there: a symbolic link is removed (with a warning unless the entry is a
 * link itself), so that nothing is written through it. */
int __tote_write_disk_check_final_symlink(tote_write_disk *a, bool *removed) {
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

namespace {

/* Walks the directories of a hard-link target by descriptor; a symbolic
 * link among them is refused. */
int walk_link_target(tote_write_disk *a, const std::string &path) {
  tote_unique_fd directory;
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

    const int next =
        openat(dirfd, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace

/* Hard-link targets come from the archive too: they get the name's
 * checks, an absolute target is refused for a relative name when ".." is
 * refused (the link would reach outside the extraction directory), and
 * data is never written through a link to the archive being read. */
int __tote_write_disk_check_link_target(tote_write_disk *a, std::string *target) {
  int r = __tote_write_disk_clean_pathname(a, target);
  if (r != TOTE_OK) return r;
  if ((a->flags & TOTE_EXTRACT_SECURE_NODOTDOT) && (*target)[0] == '/' && a->name[0] != '/') {
    tote_set_error(a, TOTE_ERRNO_MISC, "Hard-link target is an absolute path");
    return TOTE_FAILED;
  }
  if (a->flags & TOTE_EXTRACT_SECURE_SYMLINKS) {
    r = walk_link_target(a, *target);
    if (r != TOTE_OK) return r;
  }
  if (a->filesize > 0 && __tote_write_disk_refuse_skip_file(a, AT_FDCWD, target->c_str()))
    return TOTE_FAILED;
  return TOTE_OK;
}

void __tote_write_disk_forget_parent(struct tote_write_disk *a) {
  a->parent_cache.levels.clear();
  a->parent_cache.prefix.clear();
}

tote_disk_dir::~tote_disk_dir() {
  if (fd >= 0) __tote_io_close(fd);
}
