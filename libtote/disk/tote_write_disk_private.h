/*
 * The write-to-disk handle: turns entries into file-system objects and
 * restores their metadata.  tote_write_disk.cpp holds the handle, its
 * header operation and the data writer; tote_write_disk_path.cpp the
 * path clean-up and symbolic-link checks (the security core);
 * tote_write_disk_create.cpp the overwrite policies and object creation;
 * tote_write_disk_restore.cpp the metadata restoration, the completion
 * of replacements and the fix-ups applied at close.
 *
 * Every object of an entry is addressed as (base_fd, name + name_offset):
 * base_fd is the working directory (AT_FDCWD) or a descriptor of the
 * deepest directory reached on the way down: by the symbolic-link check
 * (the entry's parent directory, or the last existing directory of its
 * path), or a piece at a time for a path longer than TOTE_DISK_PATH_PIECE
 * bytes.  The descriptor stays open until the entry is finished, so the
 * restoration steps reach the very object that was created without
 * changing the process's working directory.
 *
 * The symbolic-link check keeps the parent directory it last verified
 * (parent_cache): the next entry in the same directory, or below it,
 * starts from that descriptor instead of walking the path again.  The
 * descriptor pins the directory that was checked, so a later entry never
 * passes through a link put in its place; the handle drops the cache
 * whenever it removes a directory or a link or creates a link, since
 * that may change what a checked path names.
 *
 * The standard user and group lookups have their own header,
 * tote_disk_lookup.h.
 */
#ifndef TOTE_WRITE_DISK_PRIVATE_H_INCLUDED
#define TOTE_WRITE_DISK_PRIVATE_H_INCLUDED

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "core/tote_private.h"
#include "disk/tote_disk_lookup.h"

/* Restoration tasks (bits of `tasks`, `deferred` and of a fix-up). */
#define TOTE_TASK_OWNER 0x1
#define TOTE_TASK_TIMES 0x4
#define TOTE_TASK_ACLS 0x20
#define TOTE_TASK_FFLAGS 0x40
#define TOTE_TASK_XATTR 0x80
#define TOTE_TASK_SGID_CHECK 0x02000000
#define TOTE_TASK_SGID 0x04000000
#define TOTE_TASK_SUID_CHECK 0x08000000
#define TOTE_TASK_SUID 0x10000000
#define TOTE_TASK_MODE_BASE 0x20000000
#define TOTE_TASK_MODE_FORCE 0x40000000
#define TOTE_TASK_MODE (TOTE_TASK_MODE_BASE | TOTE_TASK_SUID | TOTE_TASK_SGID)

/* Longest path handled in one piece, and the step used to cut longer ones. */
#define TOTE_DISK_PATH_PIECE 1024
#define TOTE_DISK_PATH_STEP 1016

/* Most ancestor directories kept open by the parent cache. */
#define TOTE_DISK_CACHED_LEVELS 32

/* Work deferred to close: the final mode, times, ACLs and file flags of
 * a directory. */
struct tote_write_disk_fixup {
  std::string name;          /* cleaned path, relative to the working directory */
  int fixup = 0;             /* TOTE_TASK_MODE_BASE, TOTE_TASK_TIMES, TOTE_TASK_FFLAGS */
  mode_t mode = 0;
  int64_t atime = 0, birthtime = 0, mtime = 0;
  long atime_nanos = 0, birthtime_nanos = 0, mtime_nanos = 0;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;
  /* TOTE_TASK_ACLS: the attribute forms of a directory's ACLs, set after
   * its contents so that they inherit nothing from it (empty: none). */
  std::string acl_access, acl_default;
  /* Identity of the directory when it was made or found, so that close
   * never acts on an object put in its place afterwards. */
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

/* An open directory descriptor shared by the entry being restored and the
 * parent cache; closed when the last holder lets go. */
struct tote_disk_dir {
  int fd = -1;
  /* Group of the directory, read when a file created in it needs it;
   * valid while group_generation matches the handle's owner_generation. */
  bool group_known = false;
  unsigned group_generation = 0;
  gid_t gid = 0;
  explicit tote_disk_dir(int descriptor) : fd(descriptor) {}
  ~tote_disk_dir();
  tote_disk_dir(const tote_disk_dir &) = delete;
  tote_disk_dir &operator=(const tote_disk_dir &) = delete;
};

/* The last parent directory that passed the symbolic-link check, with
 * some of its ancestors (all of them for paths of ordinary depth), so
 * that a move to a neighbouring directory walks only what differs. */
struct tote_disk_parent_cache {
  struct level {
    size_t end = 0;                 /* length of its path within prefix */
    std::shared_ptr<tote_disk_dir> dir;
  };
  std::string prefix;               /* path of the deepest level */
  std::vector<level> levels;        /* shallowest first; empty: nothing cached */
  /* Identity of the directory the walk started from (the working
   * directory, or "/" for an absolute prefix): a cache made before a
   * chdir does not apply after it. */
  dev_t start_dev = 0;
  ino_t start_ino = 0;
};

typedef int64_t tote_disk_id_lookup(void *private_data, const char *name, int64_t id);
typedef void tote_disk_lookup_cleanup(void *private_data);

struct tote_write_disk : tote {
  mode_t user_umask = 0;  /* the process umask, read at creation and when options are set */
  /* In creation order; close sorts a copy of the order by name. */
  std::vector<std::unique_ptr<tote_write_disk_fixup>> fixup_list;
  tote_write_disk_fixup *current_fixup = nullptr;  /* not owned */
  int64_t user_uid = 0;
  int64_t user_gid = 0;  /* effective group ID, taken at creation */
  int64_t skip_file_dev = 0;
  int64_t skip_file_ino = 0;
  time_t start_time = 0;

  tote_disk_id_lookup *lookup_gid = nullptr;
  tote_disk_lookup_cleanup *cleanup_gid = nullptr;
  void *lookup_gid_data = nullptr;
  tote_disk_id_lookup *lookup_uid = nullptr;
  tote_disk_lookup_cleanup *cleanup_uid = nullptr;
  void *lookup_uid_data = nullptr;

  std::string path_safe;           /* last name that passed the symlink check */
  tote_disk_parent_cache parent_cache;
  struct stat st {};
  struct stat *pst = nullptr;      /* &st while the cache is valid */
  struct tote_entry *entry = nullptr;  /* owned clone of the current entry */

  std::string name;                /* cleaned pathname of the current entry */
  size_t name_offset = 0;          /* start of the part relative to base_fd */
  int base_fd = AT_FDCWD;          /* AT_FDCWD, or base_dir->fd */
  std::shared_ptr<tote_disk_dir> base_dir;
  bool base_from_cache = false;    /* base_dir came from parent_cache */

  /* File systems already told about as lacking support for extended
   * attributes, ACLs or file flags: (device, task bit). */
  std::vector<std::pair<dev_t, int>> unsupported_noted;
  /* The data descriptor is a file this entry's creation made (O_EXCL). */
  bool created_file = false;
  /* Moves on whenever the handle changes the owner of anything other
   * than a file it created, so directory groups read before are read again. */
  unsigned owner_generation = 0;

  int tasks = 0;
  int deferred = 0;
  int flags = 0;
  int fd = -1;
  int64_t offset = 0;
  int64_t fd_offset = 0;
  /* End of the data put into fd by the system's copy, which leaves the
   * descriptor's own offset (fd_offset) where it was. */
  int64_t copied_end = 0;
  int64_t filesize = -1;
  mode_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;

  /* The entry's data ended early or could not be written: the file keeps
   * the bytes that arrived, is never brought to its declared size, and a
   * replacement (temp_name) is dropped in favour of the old file. */
  bool data_failed = false;
  /* Furthest offset the entry's data reached, skipped zeros included. */
  int64_t data_reached = 0;
  /* When the entry replaces an existing object: the temporary name, in
   * the same directory and relative to base_fd, that holds the data until
   * the entry completes and it is renamed over the object. */
  std::string temp_name;

  /* Path of the object being written relative to base_fd: the temporary
   * while there is one, else the entry's own name. */
  const char *rest() const { return temp_name.empty() ? final_rest() : temp_name.c_str(); }
  /* Path of the entry's own name relative to base_fd. */
  const char *final_rest() const { return name.c_str() + name_offset; }
};

/* ---- Shared between the two halves of the handle ---------------------- */

/* Status of the current object (cached in st/pst): the open descriptor if
 * there is one, else the object itself without following a final link. */
int __tote_write_disk_lazy_stat(struct tote_write_disk *);

/* Releases the per-entry descriptors (data descriptor, base directory). */
void __tote_write_disk_release_entry(struct tote_write_disk *);

/* Forgets the checked parent directory (see parent_cache). */
void __tote_write_disk_forget_parent(struct tote_write_disk *);

/* Finishing an entry and closing the handle. */
int __tote_write_disk_finish_entry(struct tote *);
int __tote_write_disk_close(struct tote *);

/* The fix-up record of the current entry, created on first use. */
struct tote_write_disk_fixup *__tote_write_disk_current_fixup(struct tote_write_disk *);
/* A new fix-up record for `path`; identity filled when `st` is given. */
struct tote_write_disk_fixup *__tote_write_disk_new_fixup(struct tote_write_disk *,
                                                          const std::string &path,
                                                          const struct stat *st);

/* ---- Data put into the file without a write (tote_read_extract) ------ */

/* The descriptor of the current entry when it is a regular file this
 * handle opened itself and data may go straight into it (no hole
 * punching asked for); -1 otherwise, and for a handle of another kind.
 * *end is the offset data stops at (the declared size; INT64_MAX when
 * none was declared). */
int __tote_write_disk_data_fd(struct tote *handle, int64_t *end);
/* Records `count` bytes put at `offset` into that descriptor by other
 * means, as a data write of them would. */
void __tote_write_disk_data_written(struct tote *handle, int64_t offset, int64_t count);
/* The current entry's data did not arrive in full (the caller's read of
 * it failed): finishing the entry keeps only the bytes written, and an
 * existing file it was to replace stays as it was.  A handle of another
 * kind, or one without an entry in progress, is left alone. */
void __tote_write_disk_data_failed(struct tote *handle);

/* ---- Steps of the header, between the files of the handle ------------ */

/* Path clean-up and checks (tote_write_disk_path.cpp). */
/* Collapses "//", drops "." elements and a trailing "/", and refuses ".."
 * elements with TOTE_EXTRACT_SECURE_NODOTDOT.  A leading "/" is kept. */
int __tote_write_disk_clean_pathname(struct tote_write_disk *, std::string *path);
/* Checks the directories of the entry's name and leaves base_fd on the
 * deepest one that exists (TOTE_EXTRACT_SECURE_SYMLINKS). */
int __tote_write_disk_check_entry_path(struct tote_write_disk *);
/* The final element, once a creation found something there: a symbolic
 * link is removed (*removed set), never followed. */
int __tote_write_disk_check_final_symlink(struct tote_write_disk *, bool *removed);
/* The checks of a hard-link target (cleaned in place). */
int __tote_write_disk_check_link_target(struct tote_write_disk *, std::string *target);
/* The object is the archive being read (the skip file). */
bool __tote_write_disk_is_skip_file(const struct tote_write_disk *, const struct stat &st);
/* Refuses to remove or replace `path` (relative to dirfd) when it is the
 * skip file ("Refusing to overwrite archive").  True when refused. */
bool __tote_write_disk_refuse_skip_file(struct tote_write_disk *, int dirfd, const char *path);
/* A shared record of the open directory `fd` (closed on failure, which
 * sets the error and gives null). */
std::shared_ptr<tote_disk_dir> __tote_write_disk_hold_dir(struct tote_write_disk *, int fd);
/* Makes `dir` (null: the working directory) the entry's base, its name
 * continuing at `offset`. */
void __tote_write_disk_set_base(struct tote_write_disk *, std::shared_ptr<tote_disk_dir> dir,
                                size_t offset, bool from_cache);

/* Creation (tote_write_disk_create.cpp). */
/* Paths longer than one piece: the leading directories are made and
 * opened a piece at a time, so that the rest is relative to base_fd. */
void __tote_write_disk_shorten_deep_path(struct tote_write_disk *);
/* Applies the overwrite policy and creates the object. */
int __tote_write_disk_restore_entry(struct tote_write_disk *, const std::string &link_target);
/* Moves the deferred work of the entry into its fix-up record. */
int __tote_write_disk_record_deferred(struct tote_write_disk *);

#endif
