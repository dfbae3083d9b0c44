// "@name" operands of quill's writing modes: the entries of another
// archive (any format and compression the library reads, or standard
// input for "@-") are copied into the archive being written, each passing
// the same filters, confirmation and verbose report as a file from disk.
//
// An entry whose size only follows its data (a streamed zip member) must
// be measured before its header can be written: its data is spooled to an
// unnamed temporary file first and the size set from what was read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive_index.h"
#include "quill.h"
#include "tofe.h"
#include "write.h"

namespace {

struct file_closer {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Copies one entry's data from another archive; 0, or -1 when the output
// failed.
int copy_file_data(quill *q, tote *handle, tote *source, tote_entry *entry) {
  int64_t done = 0;
  unsigned char *buffer = q->copy_buffer.data();
  for (;;) {
    ssize_t got = tote_read_data(source, buffer, kCopyBufferSize);
    if (got == 0)
      return 0;
    if (got < 0) {
      tofe_warnc(tofe_system_errno(tote_errno(source)), "%s: %s", entry_name(entry), tote_error_string(source));
      q->exit_status = 1;
      return 0;
    }
    progress_tick(false);
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, static_cast<size_t>(got));
    if (written < got) {
      tofe_warnc(tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
      return -1;
    }
    done += got;
  }
}

// Returns the spool positioned at its start, or null after a warning.
file_ptr spool_entry_data(quill *q, tote *source, tote_entry *entry) {
  file_ptr spool(std::tmpfile());
  if (!spool) {
    tofe_warnc(errno, "%s: Cannot create temporary file", entry_name(entry));
    q->exit_status = 1;
    return nullptr;
  }
  unsigned char *buffer = q->copy_buffer.data();
  int64_t total = 0;
  for (;;) {
    ssize_t got = tote_read_data(source, buffer, kCopyBufferSize);
    if (got == 0)
      break;
    if (got < 0) {
      tofe_warnc(tofe_system_errno(tote_errno(source)), "%s: %s", entry_name(entry), tote_error_string(source));
      q->exit_status = 1;
      return nullptr;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(got), spool.get()) !=
        static_cast<size_t>(got)) {
      tofe_warnc(errno, "%s: Cannot write temporary file", entry_name(entry));
      q->exit_status = 1;
      return nullptr;
    }
    total += got;
  }
  if (std::fflush(spool.get()) != 0 || std::fseek(spool.get(), 0, SEEK_SET) != 0) {
    tofe_warnc(errno, "%s: Cannot read temporary file", entry_name(entry));
    q->exit_status = 1;
    return nullptr;
  }
  tote_entry_set_size(entry, total);
  return spool;
}

// Copies a spooled entry's data; 0 to go on, -1 when the archive cannot be
// written any more.
int copy_spooled_data(quill *q, tote *handle, std::FILE *spool, tote_entry *entry) {
  unsigned char *buffer = q->copy_buffer.data();
  int64_t done = 0;
  for (;;) {
    size_t got = std::fread(buffer, 1, kCopyBufferSize, spool);
    if (got == 0) {
      if (std::ferror(spool)) {
        tofe_warnc(errno, "%s: Cannot read temporary file", entry_name(entry));
        q->exit_status = 1;
      }
      return 0;
    }
    progress_tick(false);
    if (need_report())
      report_write(q, handle, entry, done);
    ssize_t written = tote_write_data(handle, buffer, got);
    if (written < static_cast<ssize_t>(got)) {
      tofe_warnc(tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
      return -1;
    }
    done += static_cast<int64_t>(got);
  }
}

// cpio pairs links by inode number and zip and ar have no links at all,
// so a data-less hard-link member copied into them would come out as an
// empty file: such a member is refused rather than its data lost quietly.
bool refuse_hard_link(quill *q, tote *handle, tote *source, tote_entry *entry) {
  const int family = tote_format(handle) & TOTE_FORMAT_BASE_MASK;
  const char *link = tote_entry_hardlink(entry);
  if (link == nullptr ||
      (family != TOTE_FORMAT_CPIO && family != TOTE_FORMAT_ZIP && family != TOTE_FORMAT_AR))
    return false;
  if (q->verbose) {
    safe_fprintf(stderr, ": Can't copy hard link to %s into this format", link);
    std::fprintf(stderr, "\n");
  } else {
    tofe_warnc(0, "%s: Can't copy hard link to %s into this format", entry_name(entry), link);
  }
  q->exit_status = 1;
  tote_read_data_skip(source);
  return true;
}

// Copies one entry that passed the filters: header, then data.
void copy_entry(quill *q, tote *handle, tote *source, tote_entry *entry) {
  if (need_report())
    report_write(q, handle, entry, 0);
  file_ptr spool;
  if (tote_entry_filetype(entry) == AE_IFREG && !tote_entry_size_is_set(entry)) {
    spool = spool_entry_data(q, source, entry);
    if (!spool) {
      if (q->verbose)
        std::fprintf(stderr, "\n");
      return;
    }
  }
  apply_create_overrides(q, entry);
  int e = write_entry_header(q, handle, entry);
  if (e >= TOTE_WARN) {
    if (spool) {
      if (copy_spooled_data(q, handle, spool.get(), entry) != 0)
        std::exit(1);
    } else if (tote_entry_size(entry) == 0) {
      tote_read_data_skip(source);
    } else if (copy_file_data(q, handle, source, entry) != 0) {
      std::exit(1);
    }
    finish_written_entry(q, handle, entry);
  }
  if (q->verbose)
    std::fprintf(stderr, "\n");
}

// Copies the entries of an opened source archive.  Reading problems are
// reported here.
void append_archive(quill *q, tote *handle, tote *source, const char *source_name) {
  for (;;) {
    progress_tick(true);
    tote_entry *entry = nullptr;
    int r = tote_read_next_header(source, &entry);
    if (r == TOTE_EOF)
      break;
    if (r == TOTE_WARN)
      tofe_warnc(tofe_system_errno(tote_errno(source)), "%s", tote_error_string(source));
    else if (r != TOTE_OK) {
      tofe_warnc(0, "Error reading archive %s: %s", source_name, tote_error_string(source));
      q->exit_status = 1;
      break;
    }
    // A library's symbol and name tables describe its own layout, not
    // the archive being written.
    if (tofe_is_archive_index(source, entry))
      continue;
    const char *name = entry_name(entry);
    if (!new_enough(q, name, tote_entry_stat(entry)))
      continue;
    if (tofe_excluded(q->matching, name))
      continue;
    if (q->interactive && !yes("copy '%s'", name))
      continue;
    if (q->verbose) {
      progress_hide();
      safe_fprintf(stderr, "a %s", name);
    }
    if (refuse_hard_link(q, handle, source, entry))
      continue;
    copy_entry(q, handle, source, entry);
  }
}

}  // namespace

void append_tote_filename(quill *q, tote *handle, const char *name) {
  const char *path = std::strcmp(name, "-") == 0 ? nullptr : name;
  // Standard input may have been read ahead into a temporary file (the
  // ar name table); that copy serves the first "@-" in its place.  It is
  // closed after the reader is freed.
  tofe_fd stdin_copy = path == nullptr ? std::move(q->stdin_copy) : tofe_fd();
  tofe_read_handle source(tote_read_new());
  if (!source)
    tofe_errc(1, ENOMEM, "cannot allocate memory");
  if (tote_read_support_format_all(source.get()) != TOTE_OK ||
      tote_read_support_compression_all(source.get()) != TOTE_OK ||
      (stdin_copy ? tote_read_open_fd(source.get(), stdin_copy.get(), 10240)
                  : tote_read_open_file(source.get(), path, 10240)) != TOTE_OK) {
    tofe_warnc(tofe_system_errno(tote_errno(source.get())), "%s", tote_error_string(source.get()));
    q->exit_status = 1;
    return;
  }
  append_archive(q, handle, source.get(), path != nullptr ? name : "(stdin)");
}
