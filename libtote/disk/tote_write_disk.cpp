/*
 * Write-to-disk handle: creation and options, the header operation (name
 * clean-up, tasks, the checks of tote_write_disk_path.cpp, the creation
 * of tote_write_disk_create.cpp), the data writer, and freeing.  Finishing
 * an entry and closing are in tote_write_disk_restore.cpp.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "disk/tote_write_disk_private.h"

namespace {

/* Reads the process umask without changing it: setting the value seen
 * last returns the current one, and only a umask changed since then
 * needs a second call to put it back.  Done when the handle is made and
 * when its options are set, not per entry (one system call per file).
 * The umask stays in force while objects are created; where it would
 * take bits away from a mode the creation asked for, the mode is set
 * explicitly afterwards. */
void refresh_umask(tote_write_disk *a) {
  // Setting the mask is the only way to read it. With 022 seen last and still in force, this call
  // changes nothing and is the only one. If the process has gone to 077 since, this call puts 022
  // in force and returns 077, and the second call restores 077.
  const mode_t current = umask(a->user_umask);
  if (current != a->user_umask) {
    umask(current);
    a->user_umask = current;
  }
}

// A plain downcast without a test: the operations check the magic before they use it.
tote_write_disk *disk_of(struct tote *a) { return static_cast<tote_write_disk *>(a); }

/* ---- Operations --------------------------------------------------------- */

int write_disk_header(struct tote *handle, struct tote_entry *entry) {
  // Runs in a fixed order: finish the previous entry, reset the per-entry fields, clean the name,
  // choose the tasks, check the paths, then create the object. The checks come before the
  // creation, so an entry they turn down leaves nothing new on disk.
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA,
                       "tote_write_header");
    tote_write_disk *a = disk_of(handle);
    tote_clear_error(a);
    // A header may follow another without a finish-entry call between them, so the open entry is
    // completed here. Only a fatal result stops the new header; a lesser one is dropped along with
    // its message, and a caller who wants it must finish the entry itself.
    if (a->state & TOTE_STATE_DATA) {
      const int r = __tote_write_disk_finish_entry(a);
      if (r == TOTE_FATAL) return r;
      tote_clear_error(a);
    }

    a->pst = nullptr;
    a->current_fixup = nullptr;
    a->deferred = 0;
    // Must run before fd is set to -1 below, because it closes the descriptor and removes the
    // temporary file that the previous entry may have left.
    __tote_write_disk_release_entry(a);
    tote_entry_free(a->entry);
    // The handle works on its own copy, since writing data and finishing the entry happen after
    // this call returns, when the caller may have changed or freed its entry.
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
    // Here -1 stands for an undeclared size and puts no limit on the data, while 0 makes the
    // writer refuse any. A declared size of -5 therefore becomes 0, and a declared -1 is treated
    // as undeclared.
    a->filesize = tote_entry_size_is_set(a->entry) ? tote_entry_size(a->entry) : -1;
    if (a->filesize < -1) a->filesize = 0; /* a negative declared size holds no data */

    const char *pathname = tote_entry_pathname(a->entry);
    a->name = pathname != nullptr ? pathname : "";
    int ret = __tote_write_disk_clean_pathname(a, &a->name);
    if (ret != TOTE_OK) return ret;

    a->tasks = TOTE_TASK_MODE_BASE;
    // With TOTE_EXTRACT_PERM the archived mode is kept whole and the set-ID bits get tasks of
    // their own. Without it those bits and the sticky bit are dropped and the umask applies: 04775
    // under umask 022 becomes 0755.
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

    // The check works on the cleaned name, and path_safe takes that name only once it has passed.
    if (a->flags & TOTE_EXTRACT_SECURE_SYMLINKS) {
      ret = __tote_write_disk_check_entry_path(a);
      if (ret != TOTE_OK) return ret;
      a->path_safe = a->name;
    }

    // Stays empty for an entry that is not a hard link. The check gets a pointer to this copy, so
    // the entry's own link name is left as it was.
    std::string link_target;
    if (const char *hardlink = tote_entry_hardlink(a->entry); hardlink != nullptr) {
      link_target = hardlink;
      ret = __tote_write_disk_check_link_target(a, &link_target);
      if (ret != TOTE_OK) return ret;
    }

    __tote_write_disk_shorten_deep_path(a);
    ret = __tote_write_disk_restore_entry(a, link_target);
    // Result codes get smaller as they get worse, so this test lets success and warnings through.
    // Deferred work is recorded only for an object that was restored, and the worse of the two
    // results is returned.
    if (ret >= TOTE_WARN) ret = __tote_worse(ret, __tote_write_disk_record_deferred(a));

    // A warning still opens the data state, so the entry can take data and be finished like any
    // other.
    if (ret >= TOTE_WARN) {
      a->state = TOTE_STATE_DATA;
    } else {
      /* Nothing of a failed header is kept for later steps. */
      __tote_write_disk_release_entry(a);
    }
    // Without an open descriptor there is nowhere to put data, as with a directory or after a
    // failed header. The size is zeroed in the caller's entry, not in the clone, so that the
    // caller can see no data is wanted; the zero filesize makes the writer refuse data sent
    // anyway.
    if (a->fd < 0) {
      tote_entry_set_size(entry, 0);
      a->filesize = 0;
    }
    return ret;
  });
}

ssize_t write_data_block_internal(tote_write_disk *a, const char *buffer, size_t size) {
  // Writes at a->offset and returns how many bytes were dealt with, counting zeros that were
  // skipped. An empty write succeeds even where data would be refused, because this test comes
  // first.
  if (size == 0) return 0;
  if (a->filesize == 0 || a->fd < 0) {
    tote_set_error(a, 0, "Attempt to write to an empty file");
    return TOTE_WARN;
  }
  // Keeps offset plus size within int64_t: at INT64_MAX - 10, ten bytes pass and eleven are
  // refused. Subtracting from the maximum avoids the overflow that adding the two could cause.
  if (a->offset < 0 || static_cast<uint64_t>(a->offset) > static_cast<uint64_t>(INT64_MAX) - size) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid write offset");
    return TOTE_WARN;
  }

  // Zero means no holes are made and the buffer is written as it stands. Otherwise this is the
  // file's preferred block size, or 4096 when the status can't be had.
  int64_t block_size = 0;
  if (a->flags & TOTE_EXTRACT_SPARSE) {
    block_size = 4096;
    if (__tote_write_disk_lazy_stat(a) == TOTE_OK && a->pst->st_blksize > 0)
      block_size = a->pst->st_blksize;
  }

  // Data past the declared size is cut off, not written. With a size of 100, 20 bytes at offset 90
  // shrink to 10, and at offset 120 nothing is left. The caller learns of it from the smaller
  // return value.
  if (a->filesize > 0) {
    if (a->offset >= a->filesize) size = 0;
    else if (static_cast<uint64_t>(a->filesize - a->offset) < size)
      size = static_cast<size_t>(a->filesize - a->offset);
  }
  // Taken before the loop, which counts size down to zero.
  const size_t consumed = size;

  while (size > 0) {
    size_t bytes_to_write = size;
    if (block_size > 0) {
      const char *p = buffer;
      const char *end = buffer + size;
      while (p < end && *p == '\0') ++p;
      // Leading zeros only move the offset forward. The gap is left unwritten, and the next
      // non-zero byte is reached by the seek below.
      const size_t zeros = static_cast<size_t>(p - buffer);
      a->offset += static_cast<int64_t>(zeros);
      buffer = p;
      size -= zeros;
      if (size == 0) break;
      // Each write stops at a block boundary, so the search for zeros starts afresh with every
      // block. With blocks of 4096 and an offset of 5000, block_end is 8192 and at most 3192 bytes
      // go out. Zeros after the first non-zero byte of such a piece are written as ordinary data.
      const int64_t block_end = (a->offset / block_size + 1) * block_size;
      bytes_to_write = std::min(size, static_cast<size_t>(block_end - a->offset));
    }
    // fd_offset follows where the writer left the descriptor, so consecutive data costs no seek.
    // The two differ after skipped zeros or when a block arrives for another position.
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
    const ssize_t written = __tote_io_write_all(a->fd, buffer, bytes_to_write);
    if (written < 0) {
      a->data_failed = true;
      tote_set_error(a, errno, "Write failed");
      return TOTE_WARN;
    }
    buffer += written;
    size -= static_cast<size_t>(written);
    a->offset += written;
    a->fd_offset += written;
    a->file_position += written;
    a->raw_position += written;
  }
  // The furthest offset reached, which a later block at a lower position must not pull back. Zeros
  // skipped at the end of a buffer count too, although no byte was written for them.
  a->data_reached = std::max(a->data_reached, a->offset);
  return static_cast<ssize_t>(consumed);
}

ssize_t write_disk_data(struct tote *handle, const void *buffer, size_t size) {
  return __tote_guarded<ssize_t>(handle, TOTE_FATAL, [&]() -> ssize_t {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_DATA, "tote_write_data");
    tote_write_disk *a = disk_of(handle);
    tote_clear_error(a);
    // Carries on at the offset where the last write ended. Data beyond the declared size shows up
    // only as a short count, unlike in the block call below.
    return write_data_block_internal(a, static_cast<const char *>(buffer), size);
  });
}

ssize_t write_disk_data_block(struct tote *handle, const void *buffer, size_t size,
                              int64_t offset) {
  return __tote_guarded<ssize_t>(handle, TOTE_FATAL, [&]() -> ssize_t {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_DATA, "tote_write_data_block");
    tote_write_disk *a = disk_of(handle);
    tote_clear_error(a);
    // The position is absolute, so blocks may leave gaps or come out of order.
    a->offset = offset;
    const ssize_t r = write_data_block_internal(a, static_cast<const char *>(buffer), size);
    if (r < 0) return r;
    // This call returns a status, not a count, so a cut-off block has to be reported as a warning.
    // The part that fitted has already been written: 20 bytes at offset 90 of a 100-byte file
    // store 10 and then warn.
    if (static_cast<size_t>(r) != size) {
      tote_set_error(a, 0, "Write request too large");
      return TOTE_WARN;
    }
    return TOTE_OK;
  });
}

int write_disk_free(struct tote *handle) {
  /* No handle to mark: it is gone when the body fails. */
  return __tote_guard(nullptr, [&]() -> int {
    if (handle == nullptr) return TOTE_OK;
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY, "tote_write_finish");
    // Ownership is taken before closing, so the handle is freed even when closing reports an error
    // or throws.
    std::unique_ptr<tote_write_disk> a(disk_of(handle));
    int ret = TOTE_OK;
    // Closing comes first, while the lookups, their private data and the entry still exist. Its
    // result is what the caller gets back, as the steps after it report nothing.
    if (a->state & (TOTE_STATE_HEADER | TOTE_STATE_DATA)) ret = __tote_write_disk_close(a.get());
    if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr)
      a->cleanup_gid(a->lookup_gid_data);
    if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr)
      a->cleanup_uid(a->lookup_uid_data);
    __tote_write_disk_release_entry(a.get());
    tote_entry_free(a->entry);
    a->entry = nullptr;
    __tote_string_free(&a->error_string);
    a->magic = 0;
    return ret;
  });
}

// The default lookup ignores the name and keeps the numeric ID passed in.
int64_t trivial_lookup(void *, const char *, int64_t id) { return id; }

// The initializers go by position and must keep the order of the members of tote_vtable.
const tote_vtable write_disk_vtable = {
    __tote_write_disk_close,
    write_disk_free,
    write_disk_header,
    __tote_write_disk_finish_entry,
    write_disk_data,
    write_disk_data_block,
};

}  // namespace

// Returns the descriptor that copy_data may fill directly, or -1 when the data has to go through
// the block calls. A handle of another kind gets -1 instead of a failed check, since
// tote_read_extract2 takes whatever handle its caller supplies. The descriptor stays owned by the
// handle, and end is set only on success: the declared size, or INT64_MAX without one.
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

// Only for a handle that has just given out its descriptor, as nothing is checked here. It brings
// the positions up to date after bytes were stored without the writer; 4096 bytes at offset 8192
// move the offset to 12288. copied_end records the furthest end of such copies alone, and block
// writes leave it as it is.
void __tote_write_disk_data_written(struct tote *handle, int64_t offset, int64_t count) {
  tote_write_disk *a = disk_of(handle);
  a->offset = offset + count;
  a->copied_end = std::max(a->copied_end, a->offset);
  a->data_reached = std::max(a->data_reached, a->offset);
  a->file_position = a->offset;
  a->raw_position = a->offset;
}

// Has to be called before the entry is finished, as tote_read_extract2 does. Outside the data
// state there is no entry to mark, and the call does nothing.
void __tote_write_disk_data_failed(struct tote *handle) {
  if (handle == nullptr || handle->magic != TOTE_WRITE_DISK_MAGIC) return;
  tote_write_disk *a = disk_of(handle);
  if (a->state & TOTE_STATE_DATA) a->data_failed = true;
}

// May be called repeatedly: the descriptor and the temporary name are reset once dealt with, so a
// second call finds neither.
void __tote_write_disk_release_entry(struct tote_write_disk *a) {
  if (a->fd >= 0) {
    __tote_io_close(a->fd);
    a->fd = -1;
  }
  // The temporary name is relative to base_fd, so it must be removed before the base is reset
  // below.
  if (!a->temp_name.empty()) {
    /* A replacement that did not complete: the old object stays. */
    (void)unlinkat(a->base_fd, a->temp_name.c_str(), 0);
    a->temp_name.clear();
  }
  __tote_write_disk_set_base(a, nullptr, 0, false);
  a->pst = nullptr;
}

extern "C" struct tote *tote_write_disk_new(void) noexcept {
  return __tote_guarded<struct tote *>(nullptr, nullptr, [&]() -> struct tote * {
    auto a = std::make_unique<tote_write_disk>();
    a->magic = TOTE_WRITE_DISK_MAGIC;
    a->state = TOTE_STATE_HEADER;
    a->vtable = &write_disk_vtable;
    a->start_time = time(nullptr);
    a->user_uid = static_cast<int64_t>(geteuid());
    a->user_gid = static_cast<int64_t>(getegid());
    // The mask can't be read without setting it, so it is zero for a moment and put back at once.
    // The value kept here is what refresh_umask later compares with.
    a->user_umask = umask(0);
    umask(a->user_umask);
    a->lookup_gid = trivial_lookup;
    a->lookup_uid = trivial_lookup;
    return a.release();
  });
}

extern "C" int tote_write_disk_set_options(struct tote *handle, int flags) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                       "tote_write_disk_set_options");
    tote_write_disk *a = disk_of(handle);
    // The flags replace the earlier set as a whole. Most are turned into tasks by the next header,
    // but TOTE_EXTRACT_SPARSE is looked at on every write.
    a->flags = flags;
    refresh_umask(a);
    return TOTE_OK;
  });
}

extern "C" int tote_write_disk_set_skip_file(struct tote *handle, int64_t device, int64_t inode) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                       "tote_write_disk_set_skip_file");
    tote_write_disk *a = disk_of(handle);
    // The pair stays in force for later entries until another call replaces it.
    a->skip_file_dev = device;
    a->skip_file_ino = inode;
    return TOTE_OK;
  });
}

namespace {

using name_lookup = int64_t (*)(void *, const char *, int64_t);

/* Replacing a lookup releases the previous private data (unless the same
 * data is installed again), so nothing leaks. */
void install_lookup(name_lookup &slot, void (*&cleanup_slot)(void *), void *&data_slot,
                    void *private_data, name_lookup lookup, void (*cleanup)(void *)) {
  // If the same data is installed again it must not be released, or the slot would go on pointing
  // at data already cleaned up.
  if (cleanup_slot != nullptr && data_slot != nullptr && data_slot != private_data)
    cleanup_slot(data_slot);
  // A null lookup brings back the default, so the slot always holds something that can be called.
  slot = lookup != nullptr ? lookup : trivial_lookup;
  cleanup_slot = cleanup;
  data_slot = private_data;
}

}  // namespace

extern "C" int tote_write_disk_set_group_lookup(struct tote *handle, void *private_data,
                                                int64_t (*lookup)(void *, const char *, int64_t),
                                                void (*cleanup)(void *)) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                       "tote_write_disk_set_group_lookup");
    tote_write_disk *a = disk_of(handle);
    // The handle takes over private_data and passes it to cleanup when the lookup is replaced or
    // the handle is freed.
    install_lookup(a->lookup_gid, a->cleanup_gid, a->lookup_gid_data, private_data, lookup,
                   cleanup);
    return TOTE_OK;
  });
}

extern "C" int tote_write_disk_set_user_lookup(struct tote *handle, void *private_data,
                                               int64_t (*lookup)(void *, const char *, int64_t),
                                               void (*cleanup)(void *)) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                       "tote_write_disk_set_user_lookup");
    tote_write_disk *a = disk_of(handle);
    install_lookup(a->lookup_uid, a->cleanup_uid, a->lookup_uid_data, private_data, lookup,
                   cleanup);
    return TOTE_OK;
  });
}

extern "C" int tote_write_disk_set_standard_lookup(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    __tote_check_magic(handle, TOTE_WRITE_DISK_MAGIC, TOTE_STATE_ANY,
                       "tote_write_disk_set_standard_lookup");
    // Both caches are made before either is installed, so a failure leaves the present lookups
    // untouched.
    void *groups = __tote_disk_id_cache_new();
    void *users = __tote_disk_id_cache_new();
    if (groups == nullptr || users == nullptr) {
      // Neither cache belongs to the handle yet, so whichever one was made has to be released
      // here.
      __tote_disk_id_cache_free(groups);
      __tote_disk_id_cache_free(users);
      tote_set_error(handle, ENOMEM, "Can't allocate uid/gid lookup cache");
      return TOTE_FATAL;
    }
    // From here on the handle owns the caches and releases them through the cleanup given with
    // each.
    tote_write_disk_set_group_lookup(handle, groups, __tote_disk_lookup_gid,
                                     __tote_disk_id_cache_free);
    tote_write_disk_set_user_lookup(handle, users, __tote_disk_lookup_uid,
                                    __tote_disk_id_cache_free);
    return TOTE_OK;
  });
}
