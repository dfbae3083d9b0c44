/*
 * The Linux layer of the metadata collections: extended attributes
 * through the xattr calls of libc, POSIX ACLs through their two system
 * attributes, file flags through FS_IOC_GETFLAGS/FS_IOC_SETFLAGS.
 *
 * ACL attribute layout (little-endian):
 *   offset 0   u32  version, 2
 *   offset 4   entries of 8 bytes: u16 tag, u16 permissions, u32 id
 * Tags: USER_OBJ 1, USER 2, GROUP_OBJ 4, GROUP 8, MASK 0x10, OTHER 0x20;
 * the id is 0xFFFFFFFF for every tag but USER and GROUP.
 */
#include "disk/tote_disk_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "core/tote_endian.h"
#include "core/tote_entry_private.h"
#include "core/tote_io.h"
#include "disk/tote_read_disk_private.h"

namespace {

// An attribute is 4 + 8 * n bytes long: three entries take 28.
constexpr uint32_t kAclVersion = 2;
// Marks an entry without an id, so the encoder cannot accept the same number as a real user or
// group.
constexpr uint32_t kAclUndefinedId = 0xFFFFFFFFu;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;

// The numeric order is also the order the kernel wants, which lets the encoder sort on the raw
// values.
enum acl_tag : uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

// 0 means an unknown tag, which makes the decoder reject the whole attribute.
int tag_to_entry(uint16_t tag) {
  switch (tag) {
    case kUserObj: return TOTE_ENTRY_ACL_USER_OBJ;
    case kUser: return TOTE_ENTRY_ACL_USER;
    case kGroupObj: return TOTE_ENTRY_ACL_GROUP_OBJ;
    case kGroup: return TOTE_ENTRY_ACL_GROUP;
    case kMask: return TOTE_ENTRY_ACL_MASK;
    case kOther: return TOTE_ENTRY_ACL_OTHER;
    default: return 0;
  }
}

// 0 means the tag has no counterpart in the binary form; the encoder skips such entries.
uint16_t entry_to_tag(int tag) {
  switch (tag) {
    case TOTE_ENTRY_ACL_USER_OBJ: return kUserObj;
    case TOTE_ENTRY_ACL_USER: return kUser;
    case TOTE_ENTRY_ACL_GROUP_OBJ: return kGroupObj;
    case TOTE_ENTRY_ACL_GROUP: return kGroup;
    case TOTE_ENTRY_ACL_MASK: return kMask;
    case TOTE_ENTRY_ACL_OTHER: return kOther;
    default: return 0;
  }
}

// One entry in host byte order. It is never copied out as a block: the encoder writes each field
// in little-endian form.
struct binary_acl_entry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

}  // namespace

bool __tote_disk_acl_decode(struct tote_entry *entry, int type, std::string_view bytes,
                            const tote_disk_acl_names &names) {
  // The first test keeps the subtraction from wrapping below zero. 12 bytes hold one entry; 14
  // leave a remainder of 2 and are refused. A bare 4-byte header passes and adds nothing.
  if (bytes.size() < kAclHeaderSize || (bytes.size() - kAclHeaderSize) % kAclEntrySize != 0)
    return false;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  if (tote_le32dec(p) != kAclVersion) return false;
  const size_t count = (bytes.size() - kAclHeaderSize) / kAclEntrySize;
  // Every tag is checked before the first entry is added, so an unknown tag at the end cannot
  // leave half an ACL behind.
  for (size_t i = 0; i < count; ++i)
    if (tag_to_entry(tote_le16dec(p + kAclHeaderSize + i * kAclEntrySize)) == 0) return false;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char *e = p + kAclHeaderSize + i * kAclEntrySize;
    const int tag = tag_to_entry(tote_le16dec(e));
    // Only the read, write and execute bits are kept.
    const int perm = tote_le16dec(e + 2) & 7;
    // Stays -1 for tags without an id, whatever the attribute stores in that field.
    int64_t id = -1;
    const char *name = nullptr;
    if (tag == TOTE_ENTRY_ACL_USER || tag == TOTE_ENTRY_ACL_GROUP) {
      id = tote_le32dec(e + 4);
      const auto lookup = tag == TOTE_ENTRY_ACL_USER ? names.user : names.group;
      if (lookup != nullptr) name = lookup(names.data, id);
    }
    /* The owning group's bits of a file with a mask are the mask in the
     * mode; the entry keeps the owning group's own bits there. */
    tote_entry_acl_add_entry(entry, type, perm, tag, static_cast<int>(id), name);
  }
  return true;
}

// Collects the usable entries, supplies a missing mask, sorts, removes duplicates and only then
// writes bytes. The mask has to be added before the sort, and the removal depends on the sort
// having brought equal entries together.
std::string __tote_disk_acl_encode(struct tote_entry *entry, int type, const tote_disk_acl_ids &ids,
                                   int *dropped) {
  std::vector<binary_acl_entry> list;
  bool have_mask = false, have_named = false;
  int group_perm = 0, named_perms = 0;
  int entry_type, permset, tag, id;
  const char *name;
  // No entries and a failed reset both give the empty string; the caller cannot tell them apart.
  if (tote_entry_acl_reset(entry, type) <= 0) return {};
  while (tote_entry_acl_next(entry, type, &entry_type, &permset, &tag, &id, &name) == TOTE_OK) {
    if (!(entry_type & type)) continue;
    binary_acl_entry e{entry_to_tag(tag), static_cast<uint16_t>(permset & 7), kAclUndefinedId};
    if (e.tag == 0) continue;
    if (tag == TOTE_ENTRY_ACL_USER || tag == TOTE_ENTRY_ACL_GROUP) {
      const auto resolve = tag == TOTE_ENTRY_ACL_USER ? ids.user : ids.group;
      // Without a resolver the archived id is used as it is.
      int64_t resolved = resolve != nullptr ? resolve(ids.data, name, id) : id;
      // Usable ids run from 0 to 0xFFFFFFFE. A dropped entry sets neither have_named nor
      // named_perms, so it does not widen the mask, and an access ACL whose named entries are all
      // dropped may end up empty.
      if (resolved < 0 || resolved >= static_cast<int64_t>(kAclUndefinedId)) {
        if (dropped != nullptr) ++*dropped;
        continue;
      }
      e.id = static_cast<uint32_t>(resolved);
      have_named = true;
      named_perms |= e.perm;
    } else if (tag == TOTE_ENTRY_ACL_MASK) {
      have_mask = true;
    } else if (tag == TOTE_ENTRY_ACL_GROUP_OBJ) {
      group_perm = e.perm;
    }
    list.push_back(e);
  }
  // Owner, group and other alone say no more than the mode does. A default ACL has no such
  // equivalent in the mode, so it is kept.
  if (type == TOTE_ENTRY_ACL_TYPE_ACCESS && !have_named && !have_mask) return {};
  if (list.empty()) return {};
  // Linux refuses named entries without a mask. The union leaves every entry its full rights: a
  // named user with 6 and an owning group with 5 give a mask of 7.
  if (have_named && !have_mask)
    list.push_back({kMask, static_cast<uint16_t>(named_perms | group_perm), kAclUndefinedId});
  // Stability matters: entries with equal tag and id keep their archive order, which decides the
  // one that survives below.
  std::stable_sort(list.begin(), list.end(), [](const binary_acl_entry &x, const binary_acl_entry &y) {
    return x.tag != y.tag ? x.tag < y.tag : x.id < y.id;
  });
  /* Two names may stand for one id: the first keeps it. */
  list.erase(std::unique(list.begin(), list.end(),
                         [](const binary_acl_entry &x, const binary_acl_entry &y) {
                           // Permissions are not compared: if two names resolve to id 1000 with 4
                           // and 7, the earlier entry stays with 4.
                           return x.tag == y.tag && x.id == y.id;
                         }),
             list.end());
  std::string bytes(kAclHeaderSize + list.size() * kAclEntrySize, '\0');
  auto *p = reinterpret_cast<unsigned char *>(bytes.data());
  tote_le32enc(p, kAclVersion);
  for (size_t i = 0; i < list.size(); ++i) {
    unsigned char *e = p + kAclHeaderSize + i * kAclEntrySize;
    tote_le16enc(e, list[i].tag);
    tote_le16enc(e + 2, list[i].perm);
    tote_le32enc(e + 4, list[i].id);
  }
  return bytes;
}

// Permission errors are deliberately outside this set and count as failures. ENOTTY is what an
// ioctl gives when the object does not implement it.
bool __tote_disk_errno_unsupported(int error_number) {
  return error_number == ENOTSUP || error_number == EOPNOTSUPP || error_number == ENOTTY ||
         error_number == ENOSYS;
}

#ifdef __linux__

namespace {

/* The inode flags the name table knows: the only ones archived and
 * restored. */
unsigned long known_fflags() {
  unsigned long mask = 0;
  // A flag may stand in either column of the table, so both are merged.
  for (const tote_fflag_name &row : __tote_fflag_table()) mask |= row.set | row.clear;
  return mask;
}

/* Which attribute names are archived. */
bool wanted_attribute(std::string_view name, int metadata) {
  // Tested before the security. prefix, so this label depends on its own option alone: the general
  // attribute option neither includes it nor is needed for it.
  if (name == "security.selinux") return metadata & TOTE_READ_DISK_SELINUX;
  if (!(metadata & TOTE_READ_DISK_XATTRS)) return false;
  /* system.* and anything else belong to the file system. */
  return name.starts_with("user.") || name.starts_with("trusted.") ||
         name.starts_with("security.");
}

// How to reach one object. A descriptor of 0 or more wins, and path and follow are then ignored;
// otherwise path must not be null.
struct attribute_source {
  int fd;
  const char *path;
  bool follow;

  // A size of 0 stores nothing and returns the length needed; get() works the same way.
  ssize_t list(char *buffer, size_t size) const {
    if (fd >= 0) return flistxattr(fd, buffer, size);
    return follow ? listxattr(path, buffer, size) : llistxattr(path, buffer, size);
  }
  ssize_t get(const char *name, void *buffer, size_t size) const {
    if (fd >= 0) return fgetxattr(fd, name, buffer, size);
    return follow ? getxattr(path, name, buffer, size) : lgetxattr(path, name, buffer, size);
  }
};

/* The names of the object's attributes into a->xattr_names; the length,
 * 0 when the file system has none or no support, -1 on failure. */
ssize_t list_attributes(tote_read_disk *a, const attribute_source &source) {
  // The buffer stays with the handle and is reused for the next object, so bytes beyond the
  // returned length are leftovers.
  std::vector<char> &names = a->xattr_names;
  if (names.empty()) names.resize(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t length = source.list(names.data(), names.size());
    if (length >= 0) return length;
    if (__tote_disk_errno_unsupported(errno)) return 0;
    if (errno != ERANGE) return -1;
    length = source.list(nullptr, 0);
    if (length < 0) return __tote_disk_errno_unsupported(errno) ? 0 : -1;
    // The list may grow between the size query and the next attempt, hence the spare room: a
    // length of 5000 gives 5256 bytes. The attempts are limited in case it keeps growing.
    names.resize(static_cast<size_t>(length) + 256);
  }
  // The caller reports errno, so giving up sets a definite value.
  errno = ERANGE;
  return -1;
}

/* One attribute's value into a->xattr_value; false when it is gone (it
 * may be removed while we look) or cannot be read. */
bool read_attribute(tote_read_disk *a, const attribute_source &source, const char *name,
                    size_t *size) {
  std::vector<char> &value = a->xattr_value;
  // Linux allows no larger value, so the first attempt normally suffices.
  if (value.empty()) value.resize(XATTR_SIZE_MAX);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t length = source.get(name, value.data(), value.size());
    if (length >= 0) {
      *size = static_cast<size_t>(length);
      return true;
    }
    if (errno != ERANGE) return false;
    const ssize_t needed = source.get(name, nullptr, 0);
    if (needed < 0) return false;
    // The extra byte keeps the buffer from becoming empty. With size 0 the next call would only
    // ask for the length and look like a successful read.
    value.resize(static_cast<size_t>(needed) + 1);
  }
  return false;
}

// Fits the handle's name lookup to the decoder's callback form; data must be the tote_read_disk
// handle.
const char *user_name(void *data, int64_t id) {
  return tote_read_disk_uname(static_cast<tote_read_disk *>(data), id);
}
const char *group_name(void *data, int64_t id) {
  return tote_read_disk_gname(static_cast<tote_read_disk *>(data), id);
}

// Gives TOTE_OK on every path: flags that cannot be read are simply not recorded.
int read_fflags(struct tote_entry *entry, int fd, const char *path,
                const struct stat &st, bool follow) {
  /* Only files and directories are opened to ask: opening a device may
   * act on it, and a link cannot be opened without following it. */
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return TOTE_OK;
  // Holds only a descriptor opened here, so the caller's is never closed.
  int own = -1;
  if (fd < 0) {
    if (path == nullptr) return TOTE_OK;
    // The path may name something else by now than when st was taken: O_NONBLOCK avoids waiting on
    // a FIFO, and O_NOCTTY avoids acquiring a terminal.
    own = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (own < 0) return TOTE_OK; /* unreadable: no flags to report */
    fd = own;
  }
  // The kernel transfers an int here, although the request macro is declared with long.
  int flags = 0;
  const int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (own >= 0) __tote_io_close(own);
  if (r != 0) return TOTE_OK; /* no flags on this file system */
  // The step through unsigned int keeps bit 31 from being sign-extended into the upper half of a
  // 64-bit long.
  const unsigned long known = static_cast<unsigned long>(static_cast<unsigned int>(flags)) &
                              known_fflags();
  if (known != 0) tote_entry_set_fflags(entry, known, 0);
  return TOTE_OK;
}

}  // namespace

// Lists the names once, then filters, reads and stores the attributes one by one. A failure on one
// sets TOTE_WARN and the loop goes on, so the entry receives whatever could be read.
int __tote_disk_read_metadata(struct tote_read_disk *a, struct tote_entry *entry, int fd,
                              const char *path, const struct stat &st, bool follow) {
  int ret = TOTE_OK;
  const int metadata = a->metadata;
  follow = follow && !S_ISLNK(st.st_mode);
  if ((metadata & (TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_SELINUX)) &&
      (fd >= 0 || path != nullptr)) {
    const attribute_source source{fd, path, follow};
    const ssize_t length = list_attributes(a, source);
    // A negative length also skips the loop below, while the file flags are still read.
    if (length < 0) {
      tote_set_error(a, errno, "Can't list extended attributes of %s", path ? path : "file");
      ret = TOTE_WARN;
    }
    const tote_disk_acl_names names{user_name, group_name, a};
    // The names lie end to end, each closed by a null byte. For "user.a" and "user.bc" the length
    // is 15 and at moves from 0 to 7 to 15.
    for (ssize_t at = 0; at < length;) {
      const char *name = a->xattr_names.data() + at;
      const size_t name_length = strnlen(name, static_cast<size_t>(length - at));
      at += static_cast<ssize_t>(name_length) + 1;
      const std::string_view view(name, name_length);
      // ACLs are recognised first because wanted_attribute() refuses every system. name.
      const bool is_access = view == TOTE_DISK_ACL_ACCESS_NAME;
      const bool is_default = view == TOTE_DISK_ACL_DEFAULT_NAME;
      if (is_access || is_default) {
        if (!(metadata & TOTE_READ_DISK_ACLS)) continue;
      } else if (!wanted_attribute(view, metadata)) {
        continue;
      }
      size_t size = 0;
      if (!read_attribute(a, source, std::string(view).c_str(), &size)) {
        // The attribute vanished after it was listed, which is no reason to warn.
        if (errno == ENODATA) continue;
        tote_set_error(a, errno, "Can't read extended attribute %s of %s",
                       std::string(view).c_str(), path ? path : "file");
        ret = TOTE_WARN;
        continue;
      }
      // Points into the handle's shared buffer, so it must be used up before the next
      // read_attribute() call.
      const std::string_view value(a->xattr_value.data(), size);
      if (is_access || is_default) {
        const int type = is_access ? TOTE_ENTRY_ACL_TYPE_ACCESS : TOTE_ENTRY_ACL_TYPE_DEFAULT;
        if (!__tote_disk_acl_decode(entry, type, value, names)) {
          tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Can't decode the ACL of %s",
                         path ? path : "file");
          ret = TOTE_WARN;
        }
      } else {
        tote_entry_xattr_add_entry(entry, std::string(view).c_str(), value.data(), value.size());
      }
    }
  }
  // Independent of the attribute options; __tote_worse() keeps an earlier warning from being lost.
  if (metadata & TOTE_READ_DISK_FFLAGS)
    ret = __tote_worse(ret, read_fflags(entry, fd, path, st, follow));
  return ret;
}

tote_disk_outcome __tote_disk_set_xattr(int fd, const char *path, bool follow, const char *name,
                                        const void *value, size_t size) {
  // Flags of 0 create the attribute or replace an existing one.
  const int r = fd >= 0  ? fsetxattr(fd, name, value, size, 0)
                : follow ? setxattr(path, name, value, size, 0)
                         : lsetxattr(path, name, value, size, 0);
  if (r == 0) return tote_disk_outcome::done;
  return __tote_disk_errno_unsupported(errno) ? tote_disk_outcome::unsupported
                                              : tote_disk_outcome::failed;
}

tote_disk_outcome __tote_disk_set_fflags(int fd, unsigned long set, unsigned long clear) {
  const unsigned long known = known_fflags();
  int current = 0;
  // EINVAL counts as unsupported only for this query; from the later set call it is a failure.
  if (ioctl(fd, FS_IOC_GETFLAGS, &current) != 0)
    return __tote_disk_errno_unsupported(errno) || errno == EINVAL ? tote_disk_outcome::unsupported
                                                                  : tote_disk_outcome::failed;
  const unsigned long before = static_cast<unsigned int>(current);
  // A bit in both masks ends up set. With all bits known, 0x30 with clear 0x10 and set 0x40
  // becomes 0x60.
  const unsigned long after = (before & ~(clear & known)) | (set & known);
  // Skipping a write that changes nothing avoids a needless failure where changing flags needs
  // privilege.
  if (after == before) return tote_disk_outcome::done;
  int wanted = static_cast<int>(static_cast<unsigned int>(after));
  if (ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0) return tote_disk_outcome::done;
  return __tote_disk_errno_unsupported(errno) ? tote_disk_outcome::unsupported
                                              : tote_disk_outcome::failed;
}

#else /* no such calls on this system */

int __tote_disk_read_metadata(struct tote_read_disk *, struct tote_entry *, int, const char *,
                              const struct stat &, bool) {
  return TOTE_OK;
}

tote_disk_outcome __tote_disk_set_xattr(int, const char *, bool, const char *, const void *,
                                        size_t) {
  // Set so that a caller reading errno after the outcome finds a matching reason.
  errno = ENOTSUP;
  return tote_disk_outcome::unsupported;
}

// Even a request that changes nothing is unsupported here, whereas the Linux version answers done
// once it has read the flags.
tote_disk_outcome __tote_disk_set_fflags(int, unsigned long, unsigned long) {
  errno = ENOTSUP;
  return tote_disk_outcome::unsupported;
}

#endif
