/*
 * Reading entries from disk: the read-from-disk handle fills a tote_entry
 * from a file's status record, its owner and group names and, for a
 * symbolic link, the link's target.  Callers walk trees themselves and
 * pass each file's status in when they already have it.
 *
 * Extended attributes, ACLs and file flags come from the platform layer
 * (tote_disk_metadata.h), as far as tote_read_disk_set_metadata asks.
 *
 * The name lookups are callbacks with private data; the standard ones
 * query the system databases through the caches of tote_disk_lookup.cpp.
 */
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "disk/tote_read_disk_private.h"
#include "disk/tote_disk_lookup.h"
#include "disk/tote_disk_metadata.h"

namespace {

tote_read_disk *read_disk_of(struct tote *handle) { return static_cast<tote_read_disk *>(handle); }

void check(struct tote *handle, const char *function_name) {
  __tote_check_magic(handle, TOTE_READ_DISK_MAGIC, TOTE_STATE_ANY, function_name);
}

/* ---- Standard lookups ------------------------------------------------- */

/* One cache per database, and the handle whose error record the query
 * failures go to. */
struct standard_lookup {
  tote_read_disk *handle = nullptr;
  struct tote_disk_name_cache *cache = nullptr;
  bool users = true;
  ~standard_lookup() { __tote_disk_name_cache_free(cache); }
};

const char *standard_lookup_name(void *private_data, int64_t id) {
  auto *lookup = static_cast<standard_lookup *>(private_data);
  const int errno_before = lookup->handle->error_number;
  const char *error_before = lookup->handle->error;
  const char *name = lookup->users ? __tote_disk_lookup_uname(lookup->cache, id)
                                   : __tote_disk_lookup_gname(lookup->cache, id);
  /* The reentrant queries report "no such entry" in several ways besides a
   * null result; those are not failures, only an ID without a name. */
  const int e = lookup->handle->error_number;
  if (name == nullptr && lookup->handle->error != error_before &&
      (e == ENOENT || e == ESRCH || e == EBADF || e == EPERM)) {
    if (error_before == nullptr)
      tote_clear_error(lookup->handle);
    else
      lookup->handle->error_number = errno_before;
  }
  return name;
}

void standard_lookup_cleanup(void *private_data) {
  std::unique_ptr<standard_lookup> owned(static_cast<standard_lookup *>(private_data));
}

/* ---- Handle operations ------------------------------------------------ */

int read_disk_close(struct tote *handle) {
  check(handle, "tote_read_close");
  return TOTE_OK;
}

int read_disk_finish(struct tote *handle) {
  if (handle == nullptr) return TOTE_OK;
  check(handle, "tote_read_finish");
  std::unique_ptr<tote_read_disk> a(read_disk_of(handle));
  if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr)
    a->cleanup_gname(a->lookup_gname_data);
  if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr)
    a->cleanup_uname(a->lookup_uname_data);
  __tote_string_free(&a->error_string);
  a->error = nullptr;
  a->magic = 0;
  return TOTE_OK;
}

const tote_vtable read_disk_vtable = {
    read_disk_close, read_disk_finish, nullptr, nullptr, nullptr, nullptr,
};

/* The target of the symbolic link at path, sized from the link's own
 * status and grown while the link may have changed under us. */
int read_link_target(tote_read_disk *a, const char *path, const struct stat &st,
                     std::string *target) {
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256;
  constexpr size_t kLimit = 1U << 20;
  std::vector<char> buffer;
  for (;;) {
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Couldn't read link data");
      return TOTE_FAILED;
    }
    ssize_t length = readlink(path, buffer.data(), buffer.size());
    if (length < 0) {
      tote_set_error(a, errno, "Couldn't read link data");
      return TOTE_FAILED;
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(length));
      return TOTE_OK;
    }
    if (size >= kLimit) {
      tote_set_error(a, ENAMETOOLONG, "Couldn't read link data");
      return TOTE_FAILED;
    }
    size *= 2;
  }
}

/* ---- Holes ------------------------------------------------------------ */

/* The data map of a regular file with holes, found with SEEK_DATA and
 * SEEK_HOLE.  Only a file that occupies fewer blocks than its size can
 * have holes, so the others are not asked.  The map stays empty when the
 * file has none or the file system cannot tell; a file that ends in a hole
 * (or is all hole) gets a last block of length 0 at its size, so that the
 * size survives in readers that go by the map.  fd's offset is kept. */
void find_data_map(struct tote_entry *entry, const char *path, int fd, const struct stat &st,
                   bool follow_symlinks) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<int64_t>(st.st_blocks) * 512 >= static_cast<int64_t>(st.st_size))
    return;
  int own = -1;
  if (fd < 0) {
    if (path == nullptr) return;
    do {
      own = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                           (follow_symlinks ? 0 : O_NOFOLLOW));
    } while (own < 0 && errno == EINTR);
    if (own < 0) return;
    fd = own;
    /* The file opened must be the one described. */
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      close(own);
      return;
    }
  }
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  const off_t size = st.st_size;
  std::vector<std::pair<off_t, off_t>> blocks;
  bool usable = saved >= 0;
  for (off_t at = 0; usable && at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      usable = errno == ENXIO;  /* no data after `at` */
      break;
    }
    if (data >= size) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      usable = false;
      break;
    }
    if (hole > size) hole = size;
    blocks.emplace_back(data, hole - data);
    at = hole;
  }
  if (saved >= 0) (void)lseek(fd, saved, SEEK_SET);
  if (own >= 0) close(own);
  if (!usable || (blocks.size() == 1 && blocks[0].first == 0 && blocks[0].second == size))
    return;
  for (const auto &[offset, length] : blocks) tote_entry_sparse_add_entry(entry, offset, length);
  if (blocks.empty() || blocks.back().first + blocks.back().second < size)
    tote_entry_sparse_add_entry(entry, size, 0);
}

}  // namespace

extern "C" int tote_read_disk_set_sparse(struct tote *handle, int find_holes) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_sparse");
    read_disk_of(handle)->find_holes = find_holes != 0;
    return TOTE_OK;
  });
}

extern "C" struct tote *tote_read_disk_new(void) noexcept {
  return __tote_guarded<struct tote *>(nullptr, nullptr, [&]() -> struct tote * {
    auto a = std::make_unique<tote_read_disk>();
    a->magic = TOTE_READ_DISK_MAGIC;
    a->state = TOTE_STATE_HEADER;
    a->vtable = &read_disk_vtable;
    return a.release();
  });
}

extern "C" int tote_read_disk_set_symlink_logical(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_symlink_logical");
    read_disk_of(handle)->symlink_mode = 'L';
    read_disk_of(handle)->follow_symlinks = true;
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_symlink_physical(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_symlink_physical");
    read_disk_of(handle)->symlink_mode = 'P';
    read_disk_of(handle)->follow_symlinks = false;
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_symlink_hybrid(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_symlink_hybrid");
    read_disk_of(handle)->symlink_mode = 'H';
    read_disk_of(handle)->follow_symlinks = true;
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_metadata(struct tote *handle, int flags) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_metadata");
    read_disk_of(handle)->metadata =
        flags & (TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_FFLAGS |
                 TOTE_READ_DISK_SELINUX);
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_gname_lookup(struct tote *handle, void *private_data,
                                               const char *(*lookup)(void *, int64_t),
                                               void (*cleanup)(void *)) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_gname_lookup");
    tote_read_disk *a = read_disk_of(handle);
    if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr)
      a->cleanup_gname(a->lookup_gname_data);
    a->lookup_gname = lookup;
    a->cleanup_gname = cleanup;
    a->lookup_gname_data = private_data;
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_uname_lookup(struct tote *handle, void *private_data,
                                               const char *(*lookup)(void *, int64_t),
                                               void (*cleanup)(void *)) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_uname_lookup");
    tote_read_disk *a = read_disk_of(handle);
    if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr)
      a->cleanup_uname(a->lookup_uname_data);
    a->lookup_uname = lookup;
    a->cleanup_uname = cleanup;
    a->lookup_uname_data = private_data;
    return TOTE_OK;
  });
}

extern "C" int tote_read_disk_set_standard_lookup(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_set_standard_lookup");
    tote_read_disk *a = read_disk_of(handle);
    std::unique_ptr<standard_lookup> users;
    std::unique_ptr<standard_lookup> groups;
    try {
      users = std::make_unique<standard_lookup>();
      groups = std::make_unique<standard_lookup>();
    } catch (const std::bad_alloc &) {
      users.reset();
    }
    if (users) {
      users->cache = __tote_disk_name_cache_new(a);
      groups->cache = __tote_disk_name_cache_new(a);
    }
    if (!users || users->cache == nullptr || groups->cache == nullptr) {
      tote_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
      return TOTE_FATAL;
    }
    users->handle = a;
    groups->handle = a;
    groups->users = false;
    tote_read_disk_set_gname_lookup(a, groups.release(), standard_lookup_name,
                                    standard_lookup_cleanup);
    tote_read_disk_set_uname_lookup(a, users.release(), standard_lookup_name,
                                    standard_lookup_cleanup);
    return TOTE_OK;
  });
}

extern "C" const char *tote_read_disk_gname(struct tote *handle, int64_t gid) noexcept {
  return __tote_guarded<const char *>(handle, nullptr, [&]() -> const char * {
    check(handle, "tote_read_disk_gname");
    tote_read_disk *a = read_disk_of(handle);
    return a->lookup_gname != nullptr ? a->lookup_gname(a->lookup_gname_data, gid) : nullptr;
  });
}

extern "C" const char *tote_read_disk_uname(struct tote *handle, int64_t uid) noexcept {
  return __tote_guarded<const char *>(handle, nullptr, [&]() -> const char * {
    check(handle, "tote_read_disk_uname");
    tote_read_disk *a = read_disk_of(handle);
    return a->lookup_uname != nullptr ? a->lookup_uname(a->lookup_uname_data, uid) : nullptr;
  });
}

extern "C" int tote_read_disk_entry_from_file(struct tote *handle, struct tote_entry *entry,
                                              int fd, const struct stat *st) noexcept {
  return __tote_guard(handle, [&]() -> int {
    check(handle, "tote_read_disk_entry_from_file");
    tote_read_disk *a = read_disk_of(handle);
    tote_clear_error(a);
    const char *path = tote_entry_sourcepath(entry);
    if (path == nullptr) path = tote_entry_pathname(entry);

    struct stat own {};
    if (st == nullptr) {
      if (fd >= 0) {
        if (fstat(fd, &own) != 0) {
          tote_set_error(a, errno, "Can't fstat");
          return TOTE_FAILED;
        }
      } else {
        if (path == nullptr) {
          tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Can't lstat an entry without a path");
          return TOTE_FAILED;
        }
        const int r = a->follow_symlinks ? stat(path, &own) : lstat(path, &own);
        if (r != 0) {
          tote_set_error(a, errno, "Can't lstat %s", path);
          return TOTE_FAILED;
        }
      }
      st = &own;
    }
    tote_entry_copy_stat(entry, st);
    tote_entry_sparse_clear(entry);
    if (a->find_holes) find_data_map(entry, path, fd, *st, a->follow_symlinks);

    if (const char *name = tote_read_disk_uname(a, tote_entry_uid(entry)))
      tote_entry_copy_uname(entry, name);
    if (const char *name = tote_read_disk_gname(a, tote_entry_gid(entry)))
      tote_entry_copy_gname(entry, name);

    if (S_ISLNK(st->st_mode)) {
      if (path == nullptr) {
        tote_set_error(a, TOTE_ERRNO_PROGRAMMER, "Couldn't read link data");
        return TOTE_FAILED;
      }
      std::string target;
      const int r = read_link_target(a, path, *st, &target);
      if (r != TOTE_OK) return r;
      tote_entry_copy_symlink(entry, target.c_str());
    }
    return __tote_disk_read_metadata(a, entry, fd, path, *st, a->follow_symlinks);
  });
}
