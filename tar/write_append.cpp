// quill -r appends entries to an existing uncompressed tar archive, -u
// appends only files newer than their last copy in it.
//
// Both first read the existing archive on the same descriptor and start
// writing where its end-of-archive marker begins, and only after a clean
// end: a damaged, foreign or compressed archive is left untouched.  Update
// mode remembers, while reading, the modification time of the last copy
// of every name; the walk then skips what is not newer.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "io.h"
#include "quill.h"
#include "tofe.h"
#include "write.h"

// Names found in the archive by update mode, keyed by the name without a
// leading "./": the modification time of the last entry under that key.
struct update_dir_list {
  struct record {
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    uint64_t last_seen = 0;   // order of the last occurrence
  };
  std::unordered_map<std::string, record> names;
  uint64_t counter = 0;
};

namespace {

const char *skip_dot_slash(const char *p) {
  if (p[0] == '.' && p[1] == '/' && p[2] != '\0')
    return p + 2;
  return p;
}

// Records (or refreshes) the modification time of a name found in the
// archive.
void add_dir_list(quill *q, const char *path, int64_t mtime_sec, long mtime_nsec) {
  if (q->update_dirs == nullptr)
    return;
  try {
    update_dir_list::record &record = q->update_dirs->names[skip_dot_slash(path)];
    record.mtime_sec = mtime_sec;
    record.mtime_nsec = mtime_nsec;
    record.last_seen = ++q->update_dirs->counter;
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "Can't read archive directory");
  }
}

void test_for_append(quill *q) {
  if ((q->argv == nullptr || *q->argv == nullptr) && q->names_from_file == nullptr)
    tofe_errc(1, 0, "no files or directories specified");
  if (q->tape_name == nullptr)
    tofe_errc(1, 0, "Cannot append to stdout.");
  struct stat st;
  if (stat(q->tape_name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    tofe_errc(1, 0, "Cannot append to %s: not a regular file.", q->tape_name);
}

// Reads the archive on q->tape_fd to its end.  Returns the offset where
// new entries go and sets *format to the archive's format; nothing is
// returned unless the archive ended cleanly (or the file is empty).
int64_t scan_existing_archive(quill *q, int block_size, const char *open_message,
                              int *format) {
  *format = TOTE_FORMAT_TAR_PAX_RESTRICTED;
  struct stat st;
  if (fstat(q->tape_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return 0;
  tofe_read_handle reader(tote_read_new());
  if (!reader)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (tote_read_support_compression_all(reader.get()) != TOTE_OK ||
      tote_read_support_format_tar(reader.get()) != TOTE_OK ||
      tote_read_support_format_gnutar(reader.get()) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(reader.get())), "%s", tote_error_string(reader.get()));
  if (tote_read_open_fd(reader.get(), q->tape_fd, static_cast<size_t>(block_size)) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(reader.get())), open_message, q->tape_name,
              tote_error_string(reader.get()));
  for (;;) {
    tote_entry *entry = nullptr;
    int r = tote_read_next_header(reader.get(), &entry);
    if (r == TOTE_EOF)
      break;
    if (r != TOTE_OK && r != TOTE_WARN) {
      // Writing here would overwrite whatever follows the damage.
      const std::string reason = tote_error_string(reader.get());
      reader.reset();
      tofe_errc(1, 0, "Cannot append to %s: %s", q->tape_name, reason.c_str());
    }
    if (tote_compression(reader.get()) != TOTE_COMPRESSION_NONE) {
      // Freed first: a decoding worker is stopped and joined before exit.
      reader.reset();
      tofe_errc(1, 0, "Cannot append to compressed archive.");
    }
    *format = tote_format(reader.get());
    if (q->update_dirs != nullptr)
      add_dir_list(q, entry_name(entry), tote_entry_mtime(entry), tote_entry_mtime_nsec(entry));
  }
  return tote_read_header_position(reader.get());
}

// The writer for what is appended: the archive's own format (or the one
// asked for, when it is of the same family), uncompressed.
tofe_write_handle append_writer(quill *q, bool update, int format) {
  tofe_write_handle handle(tote_write_new());
  if (!handle)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (tote_write_set_compression_none(handle.get()) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
  if (!update && q->create_format != nullptr) {
    tote_write_set_format_by_name(handle.get(), q->create_format);
    if ((format & TOTE_FORMAT_BASE_MASK) != (tote_format(handle.get()) & TOTE_FORMAT_BASE_MASK))
      tofe_errc(1, 0, "Format %s is incompatible with the archive %s.", q->create_format,
                q->tape_name);
  } else {
    if (format == TOTE_FORMAT_TAR_GNUTAR)
      format = TOTE_FORMAT_TAR_USTAR;
    if (tote_write_set_format(handle.get(), format) != TOTE_OK)
      tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
  }
  if (update)
    set_blocking(q, handle.get());
  return handle;
}

// Append and update after the checks: scan, choose the format, seek to
// the end and write.
void append_mode(quill *q, bool update) {
  test_for_append(q);
  tofe_fd fd(tofe_open(q->tape_name,
                       update ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd)
    tofe_errc(1, errno, "Cannot open %s", q->tape_name);
  q->tape_fd = fd.get();

  int format = 0;
  int64_t end;
  if (update) {
    int block = q->bytes_per_block != 0 ? q->bytes_per_block : 10240;
    end = scan_existing_archive(q, block, "Can't open %s: %s", &format);
  } else {
    end = scan_existing_archive(q, 10240, "Can't read archive %s: %s", &format);
  }

  tofe_write_handle handle = append_writer(q, update, format);
  if (lseek(fd.get(), static_cast<off_t>(end), SEEK_SET) < 0)
    tofe_errc(1, errno, "Could not seek to archive end");
  set_options(q, handle.get());
  if (tote_write_open_fd(handle.get(), fd.get()) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle.get())), "%s", tote_error_string(handle.get()));
  struct stat st;
  if (fstat(fd.get(), &st) == 0)
    q->archive.remember(st);
  write_archive(std::move(handle), q);
  q->tape_fd = -1;
}

bool time_after(int64_t sec, long nsec, int64_t ref_sec, long ref_nsec) {
  return sec > ref_sec || (sec == ref_sec && nsec > ref_nsec);
}

}  // namespace

int update_newer(quill *q, const char *path, int64_t mtime_sec, long mtime_nsec) {
  if (q->update_dirs == nullptr || q->update_dirs->names.empty())
    return 1;
  // A name matches its copies with and without "./" in front and with
  // and without one trailing "/".
  std::string key = skip_dot_slash(path);
  const update_dir_list::record *best = nullptr;
  auto consider = [&](const std::string &candidate) {
    auto it = q->update_dirs->names.find(candidate);
    if (it != q->update_dirs->names.end() &&
        (best == nullptr || it->second.last_seen > best->last_seen))
      best = &it->second;
  };
  consider(key);
  consider(key + "/");
  if (key.size() > 1 && key.back() == '/')
    consider(key.substr(0, key.size() - 1));
  if (best == nullptr)
    return 1;
  // Most tar headers hold whole seconds only; a file is not newer than
  // such a copy just because the copy lost its fraction of a second.
  if (best->mtime_nsec == 0)
    return mtime_sec > best->mtime_sec ? 1 : 0;
  return time_after(mtime_sec, mtime_nsec, best->mtime_sec, best->mtime_nsec) ? 1 : 0;
}

void tar_mode_r(quill *q) { append_mode(q, false); }

void tar_mode_u(quill *q) {
  update_dir_list list;
  q->update_dirs = &list;
  append_mode(q, true);
  q->update_dirs = nullptr;
}
