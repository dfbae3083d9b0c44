// Directory tree walker of quill's create, append and update modes.
//
// A walker visits one operand and, when the caller asks with tree_descend
// after an entry visit, the members of directories below it.  Each entry
// has a full path (relative to the starting directory, for the archive)
// and a short access path valid relative to the current working directory
// (for lstat, stat and open): the walker changes directory as it descends
// and returns through ".." or, for directories entered through a symbolic
// link and for the operand itself, through a saved descriptor.
//
// The walk is depth first: a directory the caller descends into is
// entered on the next call, and its whole subtree is reported before the
// next member of its parent, so the members of every directory follow it
// contiguously.  Members come in the order the system lists them, unless
// tree_set_sort asks for another.  A
// directory's names are read in full when it is entered, so no directory
// stream stays open while the walk goes deeper.
#pragma once

#include <cstddef>
#include <sys/stat.h>

struct tree;

// Visit codes returned by tree_next.
enum {
  TREE_DONE = 0,         // the walk is finished
  TREE_ENTRY = 1,        // an entry is current
  TREE_ENTERED = 2,      // a directory has just been entered
  TREE_LEFT = 3,         // a directory (or the operand) has just been left
  TREE_DIR_FAILED = -1,  // a directory cannot be entered or read; skipped
  TREE_FATAL = -2,       // cannot return to a parent; no further call allowed
};

// A new walker for one operand, or null when the starting directory
// cannot be opened (errno is kept).  A missing operand is not an error
// here: it shows up when its status is asked for.
struct tree *tree_open(const char *path);
// Advances and returns a visit code.
int tree_next(struct tree *t);
// After a TREE_ENTRY visit: walk into the current entry when it is a
// directory or a symbolic link to one.  Returns 0, or -1 (tree_errno
// ELOOP) when that directory is already one of the directories being
// walked, in which case nothing is entered.
int tree_descend(struct tree *t);

const char *tree_current_path(struct tree *t);
size_t tree_current_pathlen(struct tree *t);
const char *tree_current_access_path(struct tree *t);
int tree_current_depth(struct tree *t);
int tree_errno(struct tree *t);

// Status of the current entry without and with following a final
// symbolic link; null when the call fails.  Cached per entry.
const struct stat *tree_current_lstat(struct tree *t);
const struct stat *tree_current_stat(struct tree *t);
// A directory or a symbolic link to one.
int tree_current_is_dir(struct tree *t);
// The entry itself is a directory / a symbolic link.
int tree_current_is_physical_dir(struct tree *t);
int tree_current_is_physical_link(struct tree *t);

// Regular files opened by the walk: when on, a member the directory
// listing calls a regular file is opened for reading (never through a
// symbolic link, never blocking) the first time its status is asked for,
// and tree_current_lstat comes from that descriptor, saving the caller a
// second open and its identity check.  Off by default.
void tree_set_open_regular_files(struct tree *t, bool on);
// The descriptor open on the current entry (a regular file, at offset 0
// unless the caller read from it), or -1.  It belongs to the walker and is
// closed when the walk moves on.
int tree_current_fd(struct tree *t);

// The order of each directory's members: as the system lists them (the
// default), by name (byte order) or by inode number.
enum { TREE_SORT_NONE = 0, TREE_SORT_NAME = 1, TREE_SORT_INODE = 2 };
void tree_set_sort(struct tree *t, int order);

// Releases the walker and every descriptor it still holds.  It does not
// change the working directory.
void tree_close(struct tree *t);
