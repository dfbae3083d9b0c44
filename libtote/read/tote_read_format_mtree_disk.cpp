/*
 * The mtree reader's look-ups of files on disk: the file an entry's
 * "content" keyword names, or its own pathname.  The text is untrusted,
 * so no look-up leaves the working directory: a name that is absolute or
 * goes through ".." is refused before any system call, every directory
 * on the way is entered without following a symbolic link (O_PATH |
 * O_NOFOLLOW), the last component is examined with lstat, and only a
 * regular file is opened (O_NOFOLLOW | O_NONBLOCK, so that a FIFO or
 * device swapped in cannot stall the reader), and only when fstat shows
 * the file opened is the one examined.
 */
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/tote_io.h"
#include "read/tote_read_format_mtree_private.h"

namespace mtree_reader {

namespace {

/* The directory that holds a name under the working directory, reached
 * without following a symbolic link on the way, and the last component. */
class beneath_lookup {
 public:
  beneath_lookup() = default;
  beneath_lookup(const beneath_lookup &) = delete;
  beneath_lookup &operator=(const beneath_lookup &) = delete;
  ~beneath_lookup() {
    if (dir_ >= 0) (void)__tote_io_close(dir_);
  }

  /* False with errno set when a directory on the way cannot be entered
   * (missing, not a directory, a symbolic link). */
  bool walk(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view part = path.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = slash + 1;
    }
    if (parts.empty()) {
      leaf_ = ".";
      return true;
    }
    leaf_.assign(parts.back());
    parts.pop_back();
    for (std::string_view part : parts) {
      const std::string component(part);
      int fd;
      do fd = ::openat(dir(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) return false;
      if (dir_ >= 0) (void)__tote_io_close(dir_);
      dir_ = fd;
    }
    return true;
  }
  int dir() const { return dir_ >= 0 ? dir_ : AT_FDCWD; }
  const char *leaf() const { return leaf_.c_str(); }

 private:
  int dir_ = -1;
  std::string leaf_;
};

}  // namespace

bool disk_name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

int look_up_on_disk(struct tote_read *a, const std::string &path, mode_t described_type,
                    bool named_as_content, struct stat &st, bool &exists, int &data_fd) {
  exists = false;
  beneath_lookup lookup;
  if (!lookup.walk(path) || ::fstatat(lookup.dir(), lookup.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    /* A described file that is not there is no fault, unless the text
     * names it explicitly as the content. */
    if (errno == ENOENT && !named_as_content) return TOTE_OK;
    tote_set_error(a, errno, "Can't open %s", path.c_str());
    return TOTE_WARN;
  }
  if (described_type != AE_IFREG || !S_ISREG(st.st_mode)) {
    exists = true;  // directories and other objects: lstat alone
    return TOTE_OK;
  }
  int fd;
  do fd = ::openat(lookup.dir(), lookup.leaf(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    tote_set_error(a, errno, "Can't open %s", path.c_str());
    return TOTE_WARN;
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    tote_set_error(a, errno, "Could not fstat %s", path.c_str());
    (void)__tote_io_close(fd);
    return TOTE_WARN;
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    tote_set_error(a, TOTE_ERRNO_MISC, "%s was replaced while it was opened", path.c_str());
    (void)__tote_io_close(fd);
    return TOTE_WARN;
  }
  data_fd = fd;
  st = opened;
  exists = true;
  return TOTE_OK;
}


}  // namespace mtree_reader
