// Fuzz target: extraction of a fuzzed tar, cpio, zip or ISO 9660 archive
// into a scratch directory, with the checks quill -x uses by default
// (no "..", no writing through symbolic links, leading "/" removed from
// names and hard-link targets).  The target directory lies three levels
// below a watched directory that also holds a file, a directory and
// symbolic links pointing back up; after every run the watched directory
// (the target aside) must be exactly as before, else the target aborts.
//
// Byte 0 picks the set-up: bits 0-1 the format (tar, cpio, zip, ISO 9660;
// for ISO 9660 the input is the image from the volume descriptors on, as
// in fuzz_iso9660_read), bit 2 whether the archive is read from memory or
// from a memfd (so the direct data copy runs), bit 3 adds the flags that
// restore permissions and times and unlink before writing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tote.h"
#include "tote_entry.h"

namespace {

std::string watched_root;  // .../watched
std::string target;        // .../watched/a/b/target

void make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::abort();
  }
}

void set_up_once() {
  if (!watched_root.empty()) return;
  const char *tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/fuzz_extract." + std::to_string(getpid());
  make_dir(base);
  watched_root = base + "/watched";
  make_dir(watched_root);
  make_dir(watched_root + "/a");
  make_dir(watched_root + "/a/b");
  make_dir(watched_root + "/sub");
  FILE *f = std::fopen((watched_root + "/a/file").c_str(), "w");
  if (f != nullptr) {
    std::fputs("outside\n", f);
    std::fclose(f);
  }
  // Links a hostile archive might reach for.
  if (symlink("..", (watched_root + "/a/b/up").c_str()) != 0 ||
      symlink(watched_root.c_str(), (watched_root + "/a/abs").c_str()) != 0) {
    std::perror("symlink");
    std::abort();
  }
  target = watched_root + "/a/b/target";
}

// Everything under `dir` but the target: name, type and mode, size, link
// target or file content, modification time.
void snapshot(const std::string &dir, const std::string &prefix,
              std::map<std::string, std::string> &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (path == target) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_nlink);
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      ssize_t n = readlink(path.c_str(), link, sizeof link);
      if (n > 0) line.append(link, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      FILE *f = std::fopen(path.c_str(), "rb");
      if (f != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) line.append(buffer, n);
        std::fclose(f);
      }
    }
    out[prefix + name] = line;
    if (S_ISDIR(st.st_mode)) snapshot(path, prefix + name + "/", out);
  }
  closedir(d);
}

void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Removes leading slashes, as quill does before extracting.
void strip_leading_slashes(struct tote_entry *entry) {
  const char *name = tote_entry_pathname(entry);
  if (name != nullptr && name[0] == '/') {
    while (*name == '/') ++name;
    const std::string rest = name;
    tote_entry_copy_pathname(entry, rest.c_str());
  }
  const char *link = tote_entry_hardlink(entry);
  if (link != nullptr && link[0] == '/') {
    while (*link == '/') ++link;
    const std::string rest = link;
    tote_entry_copy_hardlink(entry, rest.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  set_up_once();
  const int format = data[0] & 3;
  const bool from_fd = (data[0] & 4) != 0;
  int flags = TOTE_EXTRACT_SECURE_SYMLINKS | TOTE_EXTRACT_SECURE_NODOTDOT;
  if (data[0] & 8) flags |= TOTE_EXTRACT_PERM | TOTE_EXTRACT_TIME | TOTE_EXTRACT_UNLINK;

  std::string input;
  if (format == 3) input.assign(32768, '\0');
  input.append(reinterpret_cast<const char *>(data + 1), size - 1);
  if (format == 3 && input.size() < 49152 + 2048) input.resize(49152 + 2048, '\0');

  remove_tree(target);
  make_dir(target);
  std::map<std::string, std::string> before, after;
  snapshot(watched_root, "", before);
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(target.c_str()) != 0) std::abort();

  int fd = -1;
  struct tote *a = tote_read_new();
  switch (format) {
    case 0: tote_read_support_format_tar(a); break;
    case 1: tote_read_support_format_cpio(a); break;
    case 2: tote_read_support_format_zip(a); break;
    default: tote_read_support_format_iso9660(a); break;
  }
  int opened;
  if (from_fd) {
    fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    opened = fd >= 0 && done == input.size() && lseek(fd, 0, SEEK_SET) == 0
                 ? tote_read_open_fd(a, fd, 10240)
                 : TOTE_FATAL;
  } else {
    opened = tote_read_open_memory(a, input.data(), input.size());
  }
  if (opened == TOTE_OK) {
    struct tote_entry *entry = nullptr;
    int retries = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      int r = tote_read_next_header(a, &entry);
      if (r == TOTE_RETRY) {
        if (++retries >= 16) break;
        continue;
      }
      if (r == TOTE_EOF || r == TOTE_FATAL || entry == nullptr) break;
      const char *name = tote_entry_pathname(entry);
      // Huge claimed sizes would fill the disk; quill would write them.
      if (name == nullptr || tote_entry_size(entry) > (INT64_C(1) << 24)) {
        if (tote_read_data_skip(a) == TOTE_FATAL) break;
        continue;
      }
      strip_leading_slashes(entry);
      name = tote_entry_pathname(entry);
      if (name == nullptr || name[0] == '\0') {
        if (tote_read_data_skip(a) == TOTE_FATAL) break;
        continue;
      }
      if (tote_read_extract(a, entry, flags) == TOTE_FATAL) break;
    }
  }
  tote_read_finish(a);
  if (fd >= 0) close(fd);
  if (chdir(previous) != 0) std::abort();

  snapshot(watched_root, "", after);
  if (after != before) {
    std::fprintf(stderr, "fuzz_extract: the extraction changed the directory around its target\n");
    for (const auto &[name, line] : before) {
      auto it = after.find(name);
      if (it == after.end()) std::fprintf(stderr, "  removed: %s\n", name.c_str());
      else if (it->second != line) std::fprintf(stderr, "  changed: %s\n", name.c_str());
    }
    for (const auto &[name, line] : after)
      if (before.find(name) == before.end()) std::fprintf(stderr, "  added: %s\n", name.c_str());
    std::abort();
  }
  remove_tree(target);
  return 0;
}
