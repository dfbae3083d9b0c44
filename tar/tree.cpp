// Directory tree walker: a stack of pending nodes over a path buffer.
//
// Each node is the operand itself or a directory the caller asked to
// enter.  Its flags say what is left to do: report the operand, enter the
// directory, list it, leave it.  The path buffer holds the full path of
// the current entry; the part up to dirname_length names the working
// directory, so the rest (the access path) stays short however deep the
// walk goes.
//
// Directories being walked are remembered by (device, inode) so that a
// symbolic link or a bind mount leading back up the chain is refused
// instead of walked forever.
#include "tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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

int open_retry(const char *path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

struct tree_entry {
  tree_entry *parent = nullptr;   // current node when this one was pushed
  std::string name;
  size_t dirname_length = 0;
  int flags = 0;
  int saved_dir_fd = -1;
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;

  ~tree_entry() {
    if (saved_dir_fd >= 0)
      close(saved_dir_fd);
  }
};

struct tree {
  std::vector<std::unique_ptr<tree_entry>> stack;   // back() is the top
  tree_entry *current = nullptr;
  DIR *open_dir = nullptr;
  struct dirent *dir_entry = nullptr;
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
  unsigned char member_type = DT_UNKNOWN;  // listing's type of the current member
  int current_fd = -1;

  ~tree() {
    if (open_dir != nullptr)
      closedir(open_dir);
    if (current_fd >= 0)
      close(current_fd);
  }
};

namespace {

void append_name(tree *t, const char *name, size_t length) {
  t->path.resize(t->dirname_length);
  while (length > 1 && name[length - 1] == '/')
    --length;
  size_t needed = t->dirname_length + 1 + length + 1;
  if (t->path.capacity() < needed) {
    size_t capacity = t->path.capacity() < 1024 ? 1024 : t->path.capacity();
    while (capacity < needed)
      capacity *= 2;
    t->path.reserve(capacity);
  }
  if (t->dirname_length > 0 && t->path.back() != '/')
    t->path.push_back('/');
  t->basename = t->path.size();
  t->path.append(name, length);
}

void push(tree *t, const char *name, int flags) {
  auto node = std::make_unique<tree_entry>();
  node->parent = t->current;
  node->name = name;
  node->dirname_length = t->dirname_length;
  node->flags = flags;
  t->stack.push_back(std::move(node));
}

void pop(tree *t) {
  if (t->stack.empty())
    return;
  tree_entry *top = t->stack.back().get();
  t->path.resize(t->dirname_length);
  if (top == t->current)
    t->current = top->parent;
  t->dirname_length = top->dirname_length;
  t->path.resize(t->dirname_length);
  t->basename = t->dirname_length;
  while (t->basename < t->path.size() && t->path[t->basename] == '/')
    ++t->basename;
  t->stack.pop_back();
}

// Leaves the directory of the top node: 0, or TREE_FATAL.
int leave_dir(tree *t) {
  tree_entry *top = t->stack.back().get();
  if (top->flags & ENTERED)
    --t->depth;
  top->flags &= ~ENTERED;
  int result = 0;
  if (top->flags & RETURN_VIA_SAVED_DIR) {
    if (top->saved_dir_fd < 0 || fchdir(top->saved_dir_fd) != 0) {
      t->tree_errno = top->saved_dir_fd < 0 ? EBADF : errno;
      result = TREE_FATAL;
    }
    if (top->saved_dir_fd >= 0)
      close(top->saved_dir_fd);
    top->saved_dir_fd = -1;
  } else if (chdir("..") != 0) {
    t->tree_errno = errno;
    result = TREE_FATAL;
  }
  return result;
}

// Reads the next member of the open directory (opening it first when
// needed).  Returns TREE_ENTRY, 0 when the listing is over, or the result
// of a failure.
int read_member(tree *t) {
  if (t->open_dir == nullptr) {
    t->open_dir = opendir(".");
    if (t->open_dir == nullptr) {
      int saved = errno;
      int r = leave_dir(t);
      // Popped on the next call, after the failure has been reported
      // under the directory's path.
      t->stack.back()->flags = 0;
      if (r != 0)
        return r;
      t->tree_errno = saved;
      return TREE_DIR_FAILED;
    }
  }
  for (;;) {
    errno = 0;
    t->dir_entry = readdir(t->open_dir);
    if (t->dir_entry == nullptr) {
      int saved = errno;
      closedir(t->open_dir);
      t->open_dir = nullptr;
      if (saved != 0) {
        // A listing cut short is reported; the directory is still left.
        t->tree_errno = saved;
        return TREE_DIR_FAILED;
      }
      return 0;
    }
    t->flags &= ~(HAS_STAT | HAS_LSTAT);
    const char *name = t->dir_entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;
    append_name(t, name, std::strlen(name));
    t->member_type = t->dir_entry->d_type;
    return TREE_ENTRY;
  }
}

// Enters the top node's directory.
int enter_dir(tree *t, tree_entry *top) {
  t->current = top;
  append_name(t, top->name.data(), top->name.size());
  top->flags &= ~NEEDS_DESCENT;
  t->flags &= ~(HAS_STAT | HAS_LSTAT);
  int saved_errno = 0;
  bool ok = true;
  if (top->flags & RETURN_VIA_SAVED_DIR) {
    top->saved_dir_fd = open_retry(".", kDirReference);
    if (top->saved_dir_fd < 0) {
      saved_errno = errno;
      ok = false;
    } else if (chdir(top->name.c_str()) != 0) {
      saved_errno = errno;
      ok = false;
    }
  } else {
    // A real directory, entered without following a link swapped in
    // since it was seen, so that ".." leads back to where we were.
    int fd = open_retry(top->name.c_str(), kDirReference | O_NOFOLLOW);
    if (fd < 0 || fchdir(fd) != 0) {
      saved_errno = errno;
      ok = false;
    }
    if (fd >= 0)
      close(fd);
  }
  t->dirname_length = t->path.size();
  if (!ok) {
    // Nothing was entered: the node goes, without a ".." step, on the
    // next call, so that the failure is reported under the directory's
    // own path.
    top->flags = 0;
    t->tree_errno = saved_errno;
    return TREE_DIR_FAILED;
  }
  struct stat here;
  if (stat(".", &here) == 0) {
    top->identity_known = true;
    top->dev = here.st_dev;
    top->ino = here.st_ino;
  }
  top->flags |= ENTERED;
  ++t->depth;
  return TREE_ENTERED;
}

void drop_current_fd(tree *t) {
  if (t->current_fd >= 0)
    close(t->current_fd);
  t->current_fd = -1;
  t->member_type = DT_UNKNOWN;
}

int next_visit(tree *t) {
  drop_current_fd(t);
  while (!t->stack.empty()) {
    if (t->open_dir != nullptr) {
      int r = read_member(t);
      if (r != 0)
        return r;
      continue;
    }
    tree_entry *top = t->stack.back().get();
    if (top->flags & NEEDS_VISIT) {
      t->current = top;
      append_name(t, top->name.data(), top->name.size());
      top->flags &= ~NEEDS_VISIT;
      t->flags &= ~(HAS_STAT | HAS_LSTAT);
      return TREE_ENTRY;
    }
    if (top->flags & NEEDS_DESCENT)
      return enter_dir(t, top);
    if (top->flags & NEEDS_LISTING) {
      top->flags &= ~NEEDS_LISTING;
      int r = read_member(t);
      if (r != 0)
        return r;
      continue;
    }
    if (top->flags & NEEDS_ASCENT) {
      int r = leave_dir(t);
      pop(t);
      t->flags &= ~(HAS_STAT | HAS_LSTAT);
      return r != 0 ? r : TREE_LEFT;
    }
    pop(t);
    t->flags &= ~(HAS_STAT | HAS_LSTAT);
  }
  return TREE_DONE;
}

bool on_current_chain(tree *t, const struct stat &st) {
  for (const auto &node : t->stack)
    if ((node->flags & ENTERED) && node->identity_known && node->dev == st.st_dev &&
        node->ino == st.st_ino)
      return true;
  return false;
}

}  // namespace

struct tree *tree_open(const char *path) {
  auto t = std::make_unique<tree>();
  t->path.reserve(1024);
  push(t.get(), path, NEEDS_VISIT | NEEDS_ASCENT | RETURN_VIA_SAVED_DIR);
  tree_entry *node = t->stack.back().get();
  node->saved_dir_fd = open_retry(".", kDirReference);
  if (node->saved_dir_fd < 0)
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
  push(t, t->path.c_str() + t->basename, flags);
  return 0;
}

const char *tree_current_path(struct tree *t) { return t->path.c_str(); }
size_t tree_current_pathlen(struct tree *t) { return t->path.size(); }
const char *tree_current_access_path(struct tree *t) { return t->path.c_str() + t->basename; }
int tree_current_depth(struct tree *t) { return t->depth; }
int tree_errno(struct tree *t) { return t->tree_errno; }

// A member listed as a regular file is opened and its status taken from
// the descriptor: O_NOFOLLOW makes that the status of the name itself.
// Anything else found there (the name was replaced) is closed again.
bool lstat_by_opening(tree *t) {
  if (!t->open_regular_files || t->member_type != DT_REG)
    return false;
  int fd = open_retry(tree_current_access_path(t),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  if (fstat(fd, &t->lstat_cache) != 0) {
    close(fd);
    return false;
  }
  if (S_ISREG(t->lstat_cache.st_mode))
    t->current_fd = fd;
  else
    close(fd);
  return true;
}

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

int tree_current_fd(struct tree *t) { return t->current_fd; }

void tree_close(struct tree *t) {
  std::unique_ptr<tree> owned(t);
  if (owned) {
    // Nodes close their saved descriptors as they go.
    owned->stack.clear();
  }
}
