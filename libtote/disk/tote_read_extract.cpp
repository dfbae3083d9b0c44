/*
 * Extraction from a read handle: the current entry and its data are
 * copied, block by block, into a write-to-disk handle.  tote_read_extract
 * keeps one such handle inside the read handle (made on first use with
 * the standard name lookups, finished when the read handle is closed,
 * which applies its directory fix-ups).  One bad entry never stops an
 * extraction: failures come back as TOTE_WARN.
 *
 * When the entry goes into a regular file the disk handle opened, the
 * read side is asked to move the data straight into that descriptor
 * (__tote_read_data_to_fd, which does so when the archive is a plain
 * file read without decompression): bytes already read ahead are written
 * as usual, the rest is copied in chunks of a few MiB, with the progress
 * callback called between chunks.  Whatever the copy cannot do (a
 * refusal by the system, a sparse entry, the tail after the last chunk)
 * falls back to the block copy from the same position.
 */
#include <cerrno>
#include <cstdint>
#include <memory>

#include "disk/tote_write_disk_private.h"
#include "read/tote_read_private.h"

namespace {

struct extract_record final : tote_read_extract_record {
  struct tote *disk = nullptr;  /* owned write-to-disk handle */
  void (*progress)(void *) = nullptr;
  void *progress_data = nullptr;
  /* Options last given to the disk handle: setting them reads the umask,
   * which is not worth a system call per entry. */
  int flags = 0;
  bool flags_set = false;

  extract_record() = default;
  extract_record(const extract_record &) = delete;
  extract_record &operator=(const extract_record &) = delete;
  /* Only when the read handle is released without a close. */
  ~extract_record() override {
    if (disk != nullptr) (void)tote_write_finish(disk);
  }

  int finish(struct tote_read *a) override {
    if (disk == nullptr) return TOTE_OK;
    // Closing applies the directory fix-ups; a problem there (a directory
    // replaced since extraction, say) must reach the caller of the read close.
    int r = tote_write_close(disk);
    if (r != TOTE_OK) tote_set_error(a, tote_errno(disk), "%s", tote_error_string(disk));
    r = __tote_worse(r, tote_write_finish(disk));
    disk = nullptr;
    return r;
  }
};

extract_record *find_extract(struct tote_read *a) {
  return static_cast<extract_record *>(a->extract.get());
}

extract_record *get_extract(struct tote_read *a) {
  if (a->extract == nullptr) a->extract = std::make_unique<extract_record>();
  return find_extract(a);
}

constexpr int64_t kDirectChunk = int64_t{4} << 20;

void report_progress(const extract_record *extract) {
  if (extract != nullptr && extract->progress != nullptr) extract->progress(extract->progress_data);
}

int copy_data(struct tote *read_handle, struct tote *disk, const extract_record *extract) {
  auto *a = static_cast<struct tote_read *>(read_handle);
  int64_t end = 0;
  const int out_fd = __tote_write_disk_data_fd(disk, &end);
  bool direct = out_fd >= 0;
  for (;;) {
    if (direct) {
      int64_t offset = 0;
      const int64_t copied = __tote_read_data_to_fd(a, out_fd, kDirectChunk, end, &offset);
      if (copied > 0) {
        __tote_write_disk_data_written(disk, offset, copied);
        report_progress(extract);
        continue;
      }
      /* TOTE_RETRY: bytes read ahead go first, through the block path. */
      if (copied == 0) direct = false;
      else if (copied != TOTE_RETRY) return static_cast<int>(copied);
    }
    const void *buffer = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = tote_read_data_block(read_handle, &buffer, &size, &offset);
    if (r == TOTE_EOF) return TOTE_OK;
    if (r != TOTE_OK) return r;
    const ssize_t w = tote_write_data_block(disk, buffer, size, offset);
    if (w != TOTE_OK) {
      r = w < TOTE_WARN ? TOTE_WARN : static_cast<int>(w);
      tote_set_error(read_handle, tote_errno(disk), "%s", tote_error_string(disk));
      return r;
    }
    report_progress(extract);
  }
}

}  // namespace

extern "C" int tote_read_extract(struct tote *handle, struct tote_entry *entry,
                                 int flags) noexcept {
  return __tote_guard(handle, [&] {
    __tote_check_magic(handle, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_extract");
    auto *a = static_cast<struct tote_read *>(handle);
    extract_record *extract = get_extract(a);
    if (extract->disk == nullptr) {
      extract->disk = tote_write_disk_new();
      if (extract->disk == nullptr) {
        tote_set_error(a, ENOMEM, "Can't extract");
        return TOTE_FATAL;
      }
      if (tote_write_disk_set_standard_lookup(extract->disk) != TOTE_OK) {
        tote_set_error(a, ENOMEM, "Can't extract");
        return TOTE_FATAL;
      }
    }
    if (!extract->flags_set || extract->flags != flags) {
      tote_write_disk_set_options(extract->disk, flags);
      extract->flags = flags;
      extract->flags_set = true;
    }
    return tote_read_extract2(handle, entry, extract->disk);
  });
}

extern "C" int tote_read_extract2(struct tote *handle, struct tote_entry *entry,
                                  struct tote *disk) noexcept {
  return __tote_guard(handle, [&] {
    __tote_check_magic(handle, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_extract2");
    auto *a = static_cast<struct tote_read *>(handle);

    /* The archive being read is never overwritten. */
    if (a->skip_file_dev != 0 || a->skip_file_ino != 0)
      tote_write_disk_set_skip_file(disk, a->skip_file_dev, a->skip_file_ino);

    int r = tote_write_header(disk, entry);
    if (r < TOTE_WARN) r = TOTE_WARN;
    if (r != TOTE_OK) {
      tote_copy_error(a, disk);
    } else {
      r = copy_data(handle, disk, find_extract(a));
      /* Data that did not arrive in full is not completed on disk. */
      if (r != TOTE_OK) __tote_write_disk_data_failed(disk);
    }

    int r2 = tote_write_finish_entry(disk);
    if (r2 < TOTE_WARN) r2 = TOTE_WARN;
    if (r2 != TOTE_OK && r == TOTE_OK) tote_copy_error(a, disk);
    return __tote_worse(r, r2);
  });
}

extern "C" void tote_read_extract_set_progress_callback(struct tote *handle,
                                                        void (*progress)(void *),
                                                        void *user_data) noexcept {
  __tote_guarded<int>(handle, 0, [&] {
    __tote_check_magic(handle, TOTE_READ_MAGIC, TOTE_STATE_ANY,
                       "tote_read_extract_set_progress_callback");
    auto *a = static_cast<struct tote_read *>(handle);
    extract_record *extract = get_extract(a);
    extract->progress = progress;
    extract->progress_data = user_data;
    return 0;
  });
}
