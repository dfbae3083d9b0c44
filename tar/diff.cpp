// quill -d (--diff, --compare): compares the archive's entries with the
// file system.
//
// The archive is walked by the shared read loop (read.cpp), with the same
// selection as listing and extraction; each selected entry is looked up
// under its edited name, relative to the working directory (after -C).
// Differences are printed on standard output, one line each:
//
//   NAME: File type differs      NAME: Mode differs
//   NAME: Uid differs            NAME: Gid differs
//   NAME: Mod time differs       NAME: Size differs
//   NAME: Contents differ        NAME: Symlink differs
//   NAME: Device number differs  NAME: Not linked to TARGET
//
// and a missing file is a warning, "NAME: Warning: Cannot stat: <reason>".
// Formats that do not record permissions and owners (zip read as a stream,
// ISO 9660 without Rock Ridge) are not compared on them.
// Any of them makes the exit status 1.  Contents are compared only when
// the sizes agree; holes of sparse entries compare as zeros.  Directories
// are compared by type and mode only (their times change as their
// contents do), symbolic links by target only.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "escape.h"
#include "io.h"
#include "quill.h"
#include "tofe.h"

namespace {

constexpr size_t kCompareBuffer = 64 * 1024;

// User and group names resolved on this system, remembered per name.
struct id_cache {
  std::map<std::string, std::optional<int64_t>> users;
  std::map<std::string, std::optional<int64_t>> groups;

  int64_t uid(const char *name, int64_t archived) {
    if (name == nullptr || *name == '\0')
      return archived;
    auto [it, added] = users.try_emplace(name);
    if (added)
      if (const struct passwd *pw = getpwnam(name))
        it->second = static_cast<int64_t>(pw->pw_uid);
    return it->second.value_or(archived);
  }
  int64_t gid(const char *name, int64_t archived) {
    if (name == nullptr || *name == '\0')
      return archived;
    auto [it, added] = groups.try_emplace(name);
    if (added)
      if (const struct group *gr = getgrnam(name))
        it->second = static_cast<int64_t>(gr->gr_gid);
    return it->second.value_or(archived);
  }
};

id_cache ids;
std::vector<unsigned char> archive_buffer;
std::vector<unsigned char> disk_buffer;

void report(quill *q, const std::string &name, const char *what) {
  progress_hide();
  safe_fprintf(stdout, "%s: ", name.c_str());
  std::fputs(what, stdout);
  std::fputc('\n', stdout);
  q->differences_found = true;
}

// Time in the archive against time on disk: an archive that stores whole
// seconds only is compared by seconds.
bool same_mtime(tote_entry *entry, const struct stat &st) {
  if (tote_entry_mtime(entry) != st.st_mtim.tv_sec)
    return false;
  long nanoseconds = tote_entry_mtime_nsec(entry);
  return nanoseconds == 0 || nanoseconds == st.st_mtim.tv_nsec;
}

// Whether the archive's format records permissions and owners.
bool records_owner_and_mode(tote *handle) {
  const int format = tote_format(handle);
  return (format & TOTE_FORMAT_BASE_MASK) != TOTE_FORMAT_ZIP && format != TOTE_FORMAT_ISO9660;
}

void compare_owner_and_mode(quill *q, tote *handle, const std::string &name, tote_entry *entry,
                            const struct stat &st) {
  if (!records_owner_and_mode(handle))
    return;
  if ((tote_entry_mode(entry) & 07777) != (st.st_mode & 07777))
    report(q, name, "Mode differs");
  int64_t uid = q->numeric_owner ? tote_entry_uid(entry)
                                 : ids.uid(tote_entry_uname(entry), tote_entry_uid(entry));
  if (uid != static_cast<int64_t>(st.st_uid))
    report(q, name, "Uid differs");
  int64_t gid = q->numeric_owner ? tote_entry_gid(entry)
                                 : ids.gid(tote_entry_gname(entry), tote_entry_gid(entry));
  if (gid != static_cast<int64_t>(st.st_gid))
    report(q, name, "Gid differs");
}

// Reads the entry's data (holes as zeros) against the file.  Returns 0
// when they agree, 1 when the bytes differ, 2 when the lengths do, -1 when
// the archive failed (the entry's rest is then skipped by the next
// header).  size is the entry's size, -1 when the header did not say.
int compare_contents(quill *q, tote *handle, const std::string &name, int fd, int64_t size) {
  archive_buffer.resize(kCompareBuffer);
  disk_buffer.resize(kCompareBuffer);
  int64_t compared = 0;
  for (;;) {
    ssize_t got = tote_read_data(handle, archive_buffer.data(), archive_buffer.size());
    if (got < 0) {
      tofe_warn_escaped(tote_error_string(handle));
      q->exit_status = 1;
      return -1;
    }
    if (got == 0) {
      // A sparse entry's data may end before its size: the rest is a
      // hole, zeros.
      while (compared < size) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(size - compared, static_cast<int64_t>(disk_buffer.size())));
        ssize_t have = tofe_read_full(fd, disk_buffer.data(), want);
        if (have <= 0)
          return 2;
        for (ssize_t i = 0; i < have; ++i)
          if (disk_buffer[static_cast<size_t>(i)] != 0)
            return 1;
        compared += have;
      }
      unsigned char probe;
      return tofe_read(fd, &probe, 1) > 0 ? 2 : 0;
    }
    ssize_t have = tofe_read_full(fd, disk_buffer.data(), static_cast<size_t>(got));
    if (have < 0) {
      tofe_warnc(errno, "%s: Cannot read", name.c_str());
      q->exit_status = 1;
      return 0;
    }
    if (have != got)
      return 2;
    if (std::memcmp(archive_buffer.data(), disk_buffer.data(),
                                   static_cast<size_t>(got)) != 0)
      return 1;
    compared += got;
  }
}

bool diff_regular(quill *q, tote *handle, const std::string &name, tote_entry *entry,
                  const struct stat &st) {
  if (!S_ISREG(st.st_mode)) {
    report(q, name, "File type differs");
    return true;
  }
  compare_owner_and_mode(q, handle, name, entry, st);
  if (!same_mtime(entry, st))
    report(q, name, "Mod time differs");
  // Zip entries read as a stream may not know their size before their
  // data: the comparison of the data tells.
  const bool size_known = tote_entry_size_is_set(entry) != 0;
  if (size_known && tote_entry_size(entry) != static_cast<int64_t>(st.st_size)) {
    report(q, name, "Size differs");
    return true;
  }
  tofe_fd fd(tofe_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    tofe_warnc(errno, "%s: Cannot open", name.c_str());
    q->exit_status = 1;
    return true;
  }
  int r = compare_contents(q, handle, name, fd.get(), size_known ? tote_entry_size(entry) : -1);
  if (r == 1 || (r == 2 && size_known))
    report(q, name, "Contents differ");
  else if (r == 2)
    report(q, name, "Size differs");
  return r >= 0 || tote_read_data_skip(handle) != TOTE_FATAL;
}

}  // namespace

bool diff_entry(quill *q, tote *handle, tote_entry *entry) {
  const char *pathname = tote_entry_pathname(entry);
  std::string name = pathname != nullptr ? pathname : "";
  // The file system's name for a directory has no trailing "/".
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  if (q->verbose) {
    progress_hide();
    safe_fprintf(stdout, "%s", pathname != nullptr ? pathname : "");
    std::fputc('\n', stdout);
  }

  bool go_on = true;
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) {
    std::fflush(stdout);
    tofe_warnc(errno, "%s: Warning: Cannot stat", name.c_str());
    q->differences_found = true;
  } else if (const char *target = tote_entry_hardlink(entry)) {
    struct stat target_st;
    std::string target_name = target;
    if (lstat(target, &target_st) != 0 || target_st.st_dev != st.st_dev ||
        target_st.st_ino != st.st_ino)
      report(q, name, ("Not linked to " + target_name).c_str());
  } else {
    switch (tote_entry_filetype(entry)) {
      case AE_IFREG:
        go_on = diff_regular(q, handle, name, entry, st);
        break;
      case AE_IFDIR:
        if (!S_ISDIR(st.st_mode))
          report(q, name, "File type differs");
        else if (records_owner_and_mode(handle) &&
                 (tote_entry_mode(entry) & 07777) != (st.st_mode & 07777))
          report(q, name, "Mode differs");
        break;
      case AE_IFLNK: {
        if (!S_ISLNK(st.st_mode)) {
          report(q, name, "File type differs");
          break;
        }
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 2);
        ssize_t length = readlink(name.c_str(), buffer.data(), buffer.size());
        const char *archived = tote_entry_symlink(entry);
        if (length < 0 || archived == nullptr ||
            std::string(buffer.data(), static_cast<size_t>(length)) != archived)
          report(q, name, "Symlink differs");
        break;
      }
      case AE_IFCHR:
      case AE_IFBLK: {
        const bool character = tote_entry_filetype(entry) == AE_IFCHR;
        if (character ? !S_ISCHR(st.st_mode) : !S_ISBLK(st.st_mode)) {
          report(q, name, "File type differs");
          break;
        }
        if (tote_entry_rdevmajor(entry) != major(st.st_rdev) ||
            tote_entry_rdevminor(entry) != minor(st.st_rdev))
          report(q, name, "Device number differs");
        compare_owner_and_mode(q, handle, name, entry, st);
        break;
      }
      case AE_IFIFO:
        if (!S_ISFIFO(st.st_mode))
          report(q, name, "File type differs");
        else
          compare_owner_and_mode(q, handle, name, entry, st);
        break;
      default:
        break;
    }
  }
  std::fflush(stdout);
  return go_on;
}

void tar_mode_d(quill *q) {
  read_archive(q, 'd');
  if (tofe_unmatched_inclusions_warn(q->matching, "Not found in archive") != 0)
    q->exit_status = 1;
}
