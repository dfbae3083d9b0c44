/*
 * Extended attributes, POSIX ACLs and file flags on disk (the Linux
 * layer, tote_disk_metadata_linux.cpp).  Elsewhere these calls read
 * nothing and report every restoration as unsupported.
 *
 * ACLs are kept by the kernel in two attributes, system.posix_acl_access
 * and system.posix_acl_default, in the binary form encoded and decoded
 * here; file flags are the inode flags of FS_IOC_GETFLAGS.
 */
#ifndef TOTE_DISK_METADATA_H_INCLUDED
#define TOTE_DISK_METADATA_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

struct tote_entry;
struct tote_read_disk;

#define TOTE_DISK_ACL_ACCESS_NAME "system.posix_acl_access"
#define TOTE_DISK_ACL_DEFAULT_NAME "system.posix_acl_default"

/* ---- The binary ACL form ------------------------------------------------
 * A 4-byte little-endian version (2), then 8-byte entries: tag (u16),
 * permissions (u16), id (u32; 0xFFFFFFFF for the entries without one).
 * Tags: owner 1, named user 2, owning group 4, named group 8, mask 0x10,
 * other 0x20.  The kernel wants them sorted by tag, then by id. */

/* Names for the ids of named entries while decoding (either may be null;
 * a null answer leaves the entry nameless). */
struct tote_disk_acl_names {
  const char *(*user)(void *data, int64_t id) = nullptr;
  const char *(*group)(void *data, int64_t id) = nullptr;
  void *data = nullptr;
};

/* Adds the entries of `bytes` to the entry's ACL of `type`
 * (TOTE_ENTRY_ACL_TYPE_ACCESS or _DEFAULT).  False when the form is
 * malformed (nothing is added then). */
bool __tote_disk_acl_decode(struct tote_entry *entry, int type, std::string_view bytes,
                            const tote_disk_acl_names &names);

/* Ids for the names of named entries while encoding: (data, name or null,
 * archived id) -> id to use, below 0 when unknown. */
struct tote_disk_acl_ids {
  int64_t (*user)(void *data, const char *name, int64_t id) = nullptr;
  int64_t (*group)(void *data, const char *name, int64_t id) = nullptr;
  void *data = nullptr;
};

/* The binary form of the entry's ACL of `type`; empty when there is
 * nothing beyond the mode bits to store (an access ACL without named
 * entries or mask, a default ACL without entries).  A missing mask is
 * computed; named entries without a usable id are left out and counted
 * in *dropped. */
std::string __tote_disk_acl_encode(struct tote_entry *entry, int type, const tote_disk_acl_ids &ids,
                                   int *dropped);

/* ---- Reading ------------------------------------------------------------ */

/* Reads the extended attributes, ACLs and file flags of the object
 * described by `st`: through fd when it is 0 or more, else by path
 * (following a final symbolic link only when `follow` is set and st is
 * not itself a link).  Unsupported file systems are not an error; other
 * failures set the handle's error and give TOTE_WARN. */
int __tote_disk_read_metadata(struct tote_read_disk *a, struct tote_entry *entry, int fd,
                              const char *path, const struct stat &st, bool follow);

/* ---- Restoring ---------------------------------------------------------- */

/* Outcome of one system call of the restoration. */
enum class tote_disk_outcome { done, unsupported, failed };

/* Sets one attribute on fd (0 or more), else on path, following a final
 * link only with `follow` (which a /proc/self/fd path for an object
 * opened O_PATH needs). */
tote_disk_outcome __tote_disk_set_xattr(int fd, const char *path, bool follow, const char *name,
                                        const void *value, size_t size);

/* Sets the entry's flags (to set, to clear) on the open file or directory:
 * the flags the table knows are changed, the others kept. */
tote_disk_outcome __tote_disk_set_fflags(int fd, unsigned long set, unsigned long clear);

/* Whether an errno value means "not supported by this file system". */
bool __tote_disk_errno_unsupported(int error_number);

#endif
