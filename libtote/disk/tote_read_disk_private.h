/*
 * The read-from-disk handle: fills entries from files on disk.  It
 * carries the symbolic-link mode (logical, physical, hybrid) and the
 * ID-to-name lookups with their private data and clean-ups.
 */
#ifndef TOTE_READ_DISK_PRIVATE_H_INCLUDED
#define TOTE_READ_DISK_PRIVATE_H_INCLUDED

#include <cstdint>
#include <vector>

#include "core/tote_private.h"

typedef const char *tote_disk_name_lookup(void *private_data, int64_t id);
typedef void tote_disk_name_cleanup(void *private_data);

struct tote_read_disk : tote {
  char symlink_mode = 0;        /* 'L', 'P', 'H', or 0 until chosen */
  bool follow_symlinks = false; /* status through a final symbolic link */
  bool find_holes = false;      /* regular files with holes get a data map */

  tote_disk_name_lookup *lookup_gname = nullptr;
  tote_disk_name_cleanup *cleanup_gname = nullptr;
  void *lookup_gname_data = nullptr;
  tote_disk_name_lookup *lookup_uname = nullptr;
  tote_disk_name_cleanup *cleanup_uname = nullptr;
  void *lookup_uname_data = nullptr;

  /* TOTE_READ_DISK_* bits: what is read besides the status. */
  int metadata = TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_FFLAGS;
  std::vector<char> xattr_names;    /* buffers reused from file to file */
  std::vector<char> xattr_value;
};

#endif
