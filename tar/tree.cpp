// Directory tree walker: a stack of directories over a path buffer.
//
// The stack holds the operand and, above it, the chain of directories the
// caller asked to enter, innermost on top.  A directory's names are read
// in full when it is entered (its listing is closed again before any of
// them is reported), so the walk goes depth first: a subdirectory is
// entered as soon as the caller asks, and the rest of its parent's names
// follow once it has been left.  No directory stream stays open while the
// walk goes deeper; only a directory entered through a symbolic link (or
// the operand's starting point) keeps a descriptor to return to.
//
// The names of every directory on the chain live in one pool, stacked in
// the same order as the directories, so that leaving a directory frees
// its names by truncation and a long walk allocates nothing per entry.
//
// The path buffer holds the full path of the current entry; the part up
// to dirname_length names the working directory, so the rest (the access
// path) stays short however deep the walk goes.
//
// Directories being walked are remembered by (device, inode) so that a
// symbolic link or a bind mount leading back up the chain is refused
// instead of walked forever.
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "holders.h"
#include "io.h"

namespace {

constexpr int RETURN_VIA_SAVED_DIR = 0x02;
constexpr int NEEDS_VISIT = 0x04;
constexpr int NEEDS_DESCENT = 0x08;
constexpr int NEEDS_LISTING = 0x10;
constexpr int NEEDS_ASCENT = 0x20;
// Not a work bit: the directory has been entered and not left yet.
constexpr int ENTERED = 0x40;

constexpr int HAS_STAT = 0x10;
constexpr int HAS_LSTAT = 0x20;

// A descriptor that can serve as a return point even in a directory we
// may search but not read.
#ifdef O_PATH
constexpr int kDirReference = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirReference = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};
using dir_stream = std::unique_ptr<DIR, dir_closer>;

// One name of a directory listing, in the walker's name pool.
struct listed_name {
  size_t offset = 0;
  size_t length = 0;
  unsigned char type = DT_UNKNOWN;   // the listing's idea of the file type
  ino_t ino = 0;
};

// The operand or a directory on the chain.
struct tree_node {
  std::string name;            // path to enter, relative to the parent directory
  size_t dirname_length = 0;   // the parent's part of the path buffer
  int flags = 0;
  tofe_fd saved_dir;           // where to return to (RETURN_VIA_SAVED_DIR)
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // This directory's names: members [first_name, end_name) of the pool,
  // next_name the next to report; names_offset where its text starts.
  size_t first_name = 0;
  size_t end_name = 0;
  size_t next_name = 0;
  size_t names_offset = 0;
  int listing_errno = 0;       // the listing was cut short by this error
};

}  // namespace

struct tree {
  // Nodes [0, used) are live; the rest are kept for reuse.
  std::vector<tree_node> stack;
  size_t used = 0;
  std::vector<listed_name> names;   // listings of the directories on the chain
  std::string name_text;
  int flags = 0;
  int visit_type = TREE_DONE;
  int tree_errno = 0;
  std::string path;
  size_t basename = 0;          // offset of the access path in path
  size_t dirname_length = 0;
  int depth = 0;
  struct stat lstat_cache {};
  struct stat stat_cache {};
  bool open_regular_files = false;
  int sort_order = TREE_SORT_NONE;
  unsigned char member_type = DT_UNKNOWN;  // listing's type of the current member
  tofe_fd current_fd;
};

namespace {

void append_name(tree *t, const char *name, size_t length) {
  t->path.resize(t->dirname_length);
  while (length > 1 && name[length - 1] == '/')
    --length;
  if (t->dirname_length > 0 && t->path.back() != '/')
    t->path.push_back('/');
  t->basename = t->path.size();
  t->path.append(name, length);
}

void push(tree *t, const char *name, size_t name_length, int flags) {
  if (t->used == t->stack.size())
    t->stack.emplace_back();
  tree_node &node = t->stack[t->used++];
  node.name.assign(name, name_length);
  node.dirname_length = t->dirname_length;
  node.flags = flags;
  node.saved_dir.reset();
  node.identity_known = false;
  node.first_name = node.end_name = node.next_name = t->names.size();
  node.names_offset = t->name_text.size();
  node.listing_errno = 0;
}

void pop(tree *t) {
  if (t->used == 0)
    return;
  tree_node &top = t->stack[t->used - 1];
  top.saved_dir.reset();
  t->names.resize(top.first_name);
  t->name_text.resize(top.names_offset);
  t->dirname_length = top.dirname_length;
  t->path.resize(t->dirname_length);
  t->basename = t->dirname_length;
  while (t->basename < t->path.size() && t->path[t->basename] == '/')
    ++t->basename;
  --t->used;
  t->flags &= ~(HAS_STAT | HAS_LSTAT);
}

// Leaves the directory of the top node: 0, or TREE_FATAL.
int leave_dir(tree *t) {
  tree_node &top = t->stack[t->used - 1];
  if (top.flags & ENTERED)
    --t->depth;
  top.flags &= ~ENTERED;
  int result = 0;
  if (top.flags & RETURN_VIA_SAVED_DIR) {
    if (!top.saved_dir || fchdir(top.saved_dir.get()) != 0) {
      t->tree_errno = top.saved_dir ? errno : EBADF;
      result = TREE_FATAL;
    }
    top.saved_dir.reset();
  } else if (chdir("..") != 0) {
    t->tree_errno = errno;
    result = TREE_FATAL;
  }
  return result;
}

// Orders one directory's names: by their bytes, or by inode number (the
// order of the blocks on most disks, which saves seeks).
void sort_listing(tree *t, size_t first, size_t end) {
  auto begin = t->names.begin() + static_cast<std::ptrdiff_t>(first);
  auto finish = t->names.begin() + static_cast<std::ptrdiff_t>(end);
  if (t->sort_order == TREE_SORT_NAME) {
    const std::string &text = t->name_text;
    std::sort(begin, finish, [&text](const listed_name &a, const listed_name &b) {
      std::string_view x(text.data() + a.offset, a.length);
      std::string_view y(text.data() + b.offset, b.length);
      return x < y;
    });
  } else if (t->sort_order == TREE_SORT_INODE) {
    std::stable_sort(begin, finish,
                     [](const listed_name &a, const listed_name &b) { return a.ino < b.ino; });
  }
}

// Reads the names of the directory just entered into the pool.  Returns
// 0, or the result of a failure to open the listing (the directory has
// then been left again).  A listing cut short keeps the names read and
// the error, reported after them.
int list_dir(tree *t) {
  tree_node &top = t->stack[t->used - 1];
  dir_stream listing(opendir("."));
  if (!listing) {
    int saved = errno;
    int r = leave_dir(t);
    // Popped on the next call, after the failure has been reported
    // under the directory's path.
    top.flags = 0;
    if (r != 0)
      return r;
    t->tree_errno = saved;
    return TREE_DIR_FAILED;
  }
  for (;;) {
    errno = 0;
    const struct dirent *member = readdir(listing.get());
    if (member == nullptr) {
      top.listing_errno = errno;
      break;
    }
    const char *name = member->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      continue;
    listed_name entry;
    entry.offset = t->name_text.size();
    entry.length = std::strlen(name);
    entry.type = member->d_type;
    entry.ino = member->d_ino;
    t->name_text.append(name, entry.length);
    t->names.push_back(entry);
  }
  top.end_name = t->names.size();
  sort_listing(t, top.first_name, top.end_name);
  return 0;
}

// Enters the top node's directory.
int enter_dir(tree *t) {
  tree_node &top = t->stack[t->used - 1];
  append_name(t, top.name.data(), top.name.size());
  top.flags &= ~NEEDS_DESCENT;
  t->flags &= ~(HAS_STAT | HAS_LSTAT);
  int saved_errno = 0;
  bool ok = true;
  if (top.flags & RETURN_VIA_SAVED_DIR) {
    top.saved_dir.reset(tofe_open(".", kDirReference));
    if (!top.saved_dir) {
      saved_errno = errno;
      ok = false;
    } else if (chdir(top.name.c_str()) != 0) {
      saved_errno = errno;
      ok = false;
    }
  } else {
    // A real directory, entered without following a link swapped in
    // since it was seen, so that ".." leads back to where we were.
    tofe_fd fd(tofe_open(top.name.c_str(), kDirReference | O_NOFOLLOW));
    if (!fd || fchdir(fd.get()) != 0) {
      saved_errno = errno;
      ok = false;
    }
  }
  t->dirname_length = t->path.size();
  if (!ok) {
    // Nothing was entered: the node goes, without a ".." step, on the
    // next call, so that the failure is reported under the directory's
    // own path.
    top.flags = 0;
    top.saved_dir.reset();
    t->tree_errno = saved_errno;
    return TREE_DIR_FAILED;
  }
  struct stat here;
  if (stat(".", &here) == 0) {
    top.identity_known = true;
    top.dev = here.st_dev;
    top.ino = here.st_ino;
  }
  top.flags |= ENTERED;
  ++t->depth;
  return TREE_ENTERED;
}

void drop_current_fd(tree *t) {
  t->current_fd.reset();
  t->member_type = DT_UNKNOWN;
}

int next_visit(tree *t) {
  drop_current_fd(t);
  while (t->used > 0) {
    tree_node &top = t->stack[t->used - 1];
    if (top.flags & NEEDS_VISIT) {
      append_name(t, top.name.data(), top.name.size());
      top.flags &= ~NEEDS_VISIT;
      t->flags &= ~(HAS_STAT | HAS_LSTAT);
      return TREE_ENTRY;
    }
    if (top.flags & NEEDS_DESCENT)
      return enter_dir(t);
    if (top.flags & NEEDS_LISTING) {
      top.flags &= ~NEEDS_LISTING;
      int r = list_dir(t);
      if (r != 0)
        return r;
      continue;
    }
    if (top.next_name < top.end_name) {
      const listed_name &member = t->names[top.next_name++];
      append_name(t, t->name_text.data() + member.offset, member.length);
      t->member_type = member.type;
      t->flags &= ~(HAS_STAT | HAS_LSTAT);
      return TREE_ENTRY;
    }
    if (top.listing_errno != 0) {
      // Reported under the directory's own path; it is still left.
      t->tree_errno = top.listing_errno;
      top.listing_errno = 0;
      t->path.resize(t->dirname_length);
      t->basename = t->dirname_length;
      t->flags &= ~(HAS_STAT | HAS_LSTAT);
      return TREE_DIR_FAILED;
    }
    if (top.flags & NEEDS_ASCENT) {
      int r = leave_dir(t);
      pop(t);
      return r != 0 ? r : TREE_LEFT;
    }
    pop(t);
  }
  return TREE_DONE;
}

bool on_current_chain(tree *t, const struct stat &st) {
  for (size_t i = 0; i < t->used; ++i) {
    const tree_node &node = t->stack[i];
    if ((node.flags & ENTERED) && node.identity_known && node.dev == st.st_dev &&
        node.ino == st.st_ino)
      return true;
  }
  return false;
}

// A member listed as a regular file is opened and its status taken from
// the descriptor: O_NOFOLLOW makes that the status of the name itself.
// Anything else found there (the name was replaced) is closed again.
bool lstat_by_opening(tree *t) {
  if (!t->open_regular_files || t->member_type != DT_REG)
    return false;
  tofe_fd fd(tofe_open(tree_current_access_path(t),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &t->lstat_cache) != 0)
    return false;
  if (S_ISREG(t->lstat_cache.st_mode))
    t->current_fd = std::move(fd);
  return true;
}

}  // namespace

struct tree *tree_open(const char *path) {
  auto t = std::make_unique<tree>();
  t->path.reserve(1024);
  push(t.get(), path, std::strlen(path), NEEDS_VISIT | NEEDS_ASCENT | RETURN_VIA_SAVED_DIR);
  tree_node &node = t->stack[0];
  node.saved_dir.reset(tofe_open(".", kDirReference));
  if (!node.saved_dir)
    return nullptr;   // unique_ptr frees the walker; errno is kept
  return t.release();
}

int tree_next(struct tree *t) {
  if (t->visit_type == TREE_FATAL) {
    std::fprintf(stderr, "Unable to continue traversing directory heirarchy after a fatal error.");
    std::abort();
  }
  t->visit_type = next_visit(t);
  return t->visit_type;
}

int tree_descend(struct tree *t) {
  if (t->visit_type != TREE_ENTRY)
    return 0;
  int flags = NEEDS_DESCENT | NEEDS_LISTING | NEEDS_ASCENT;
  const struct stat *st;
  if (tree_current_is_physical_dir(t)) {
    st = tree_current_lstat(t);
  } else if (tree_current_is_dir(t)) {
    flags |= RETURN_VIA_SAVED_DIR;
    st = tree_current_stat(t);
  } else {
    return 0;
  }
  if (st != nullptr && on_current_chain(t, *st)) {
    t->tree_errno = ELOOP;
    return -1;
  }
  push(t, t->path.c_str() + t->basename, t->path.size() - t->basename, flags);
  return 0;
}

const char *tree_current_path(struct tree *t) { return t->path.c_str(); }
size_t tree_current_pathlen(struct tree *t) { return t->path.size(); }
const char *tree_current_access_path(struct tree *t) { return t->path.c_str() + t->basename; }
int tree_current_depth(struct tree *t) { return t->depth; }
int tree_errno(struct tree *t) { return t->tree_errno; }

const struct stat *tree_current_lstat(struct tree *t) {
  if (!(t->flags & HAS_LSTAT)) {
    if (lstat_by_opening(t)) {
      t->flags |= HAS_LSTAT;
      return &t->lstat_cache;
    }
    if (lstat(tree_current_access_path(t), &t->lstat_cache) != 0)
      return nullptr;
    t->flags |= HAS_LSTAT;
  }
  return &t->lstat_cache;
}

const struct stat *tree_current_stat(struct tree *t) {
  if (!(t->flags & HAS_STAT)) {
    if (stat(tree_current_access_path(t), &t->stat_cache) != 0)
      return nullptr;
    t->flags |= HAS_STAT;
  }
  return &t->stat_cache;
}

int tree_current_is_dir(struct tree *t) {
  if (t->flags & HAS_LSTAT) {
    if (S_ISDIR(t->lstat_cache.st_mode))
      return 1;
    if (!S_ISLNK(t->lstat_cache.st_mode))
      return 0;
  }
  const struct stat *st = tree_current_stat(t);
  return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_dir(struct tree *t) {
  if ((t->flags & HAS_STAT) && !S_ISDIR(t->stat_cache.st_mode))
    return 0;
  const struct stat *st = tree_current_lstat(t);
  return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_link(struct tree *t) {
  const struct stat *st = tree_current_lstat(t);
  return st != nullptr && S_ISLNK(st->st_mode);
}

void tree_set_open_regular_files(struct tree *t, bool on) { t->open_regular_files = on; }

void tree_set_sort(struct tree *t, int order) { t->sort_order = order; }

int tree_current_fd(struct tree *t) { return t->current_fd.get(); }

void tree_close(struct tree *t) {
  // The nodes close their saved descriptors as they go.
  std::unique_ptr<tree> owned(t);
}
