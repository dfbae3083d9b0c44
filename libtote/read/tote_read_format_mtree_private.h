/*
 * Internal interface between the mtree reader (tote_read_format_mtree.cpp)
 * and its look-ups of files on disk (tote_read_format_mtree_disk.cpp).
 */
#ifndef TOTE_READ_FORMAT_MTREE_PRIVATE_H_INCLUDED
#define TOTE_READ_FORMAT_MTREE_PRIVATE_H_INCLUDED

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "read/tote_read_private.h"

namespace mtree_reader {

/* A name the text gives for a file on disk: never absolute and never
 * through "..", so that no look-up leaves the working directory. */
bool disk_name_is_safe(std::string_view name);

/* Examines the file `path` names under the working directory (nothing is
 * followed) and, when the text describes a regular file (described_type)
 * and one stands there, opens it for its data into data_fd.  Sets
 * `exists` and `st` when the file's attributes may fill in the entry.
 * TOTE_OK, or TOTE_WARN with the error set (a missing file is a fault only
 * when named_as_content). */
int look_up_on_disk(struct tote_read *, const std::string &path, mode_t described_type,
                    bool named_as_content, struct stat &st, bool &exists, int &data_fd);

}  // namespace mtree_reader

#endif
