// quill's list (-t) and extract (-x) modes; the compare mode (-d,
// diff.cpp) runs the same loop.
//
// Both walk the archive with one read handle that accepts every format
// and every decompression filter the library knows.  Each entry is
// selected by the include/exclude patterns and the date filters, then
// either printed (a name per line, or the long listing) or restored: to
// disk through the library's extraction call, which owns the path
// security checks, or to standard output with -O.
//
// The long listing line is libtote_fe's (listing.h, the widening layout,
// shared with wren).  Everything printed on standard output is checked: a
// failed write or flush is reported once and makes the exit status 1.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_index.h"
#include "archive_status.h"
#include "escape.h"
#include "listing.h"
#include "output.h"
#include "quill.h"
#include "tofe.h"

namespace {

constexpr int default_block_size = 10240;

// One run of the read loop: the handle, the checked standard output and
// the long listing's columns, which only widen during the run.
struct read_run {
  quill *q;
  tote *handle;
  char mode;                            // 't', 'x' or 'd'
  bool stop = false;
  tofe_output out{stdout};
  tofe_long_listing listing{tofe_long_listing::layout::widening};

  read_run(quill *quill_record, tote *read_handle, char run_mode)
      : q(quill_record), handle(read_handle), mode(run_mode) {}

  // A failed write of standard output ends a listing (nobody reads it)
  // and, in every mode, makes the exit status 1.
  void note_output(bool ok) {
    if (ok)
      return;
    q->exit_status = 1;
    if (mode == 't')
      stop = true;
  }
  void flush_stdout() { note_output(out.flush()); }
  // Diagnostics whose text comes from the archive or the library (which
  // quotes names from the archive) are printed escaped, after what
  // standard output holds so far.
  // The system's reason follows the message when there is one.
  void warn_handle() {
    flush_stdout();
    tofe_warnc_escaped(tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
  }
};

// Whether (seconds, nanoseconds) is strictly later than the threshold.
bool later_than(int64_t seconds, long nanoseconds, int64_t threshold_sec,
                long threshold_nsec) {
  if (seconds != threshold_sec)
    return seconds > threshold_sec;
  return nanoseconds > threshold_nsec;
}

// Compression achieved so far, in percent: 0 while nothing is known and
// never negative when the compressed stream is the larger one.
int compression_percent(int64_t compressed, int64_t uncompressed) {
  if (uncompressed <= 0 || compressed < 0 || compressed >= uncompressed)
    return 0;
  unsigned __int128 saved = static_cast<uint64_t>(uncompressed - compressed);
  return static_cast<int>(saved * 100 / static_cast<uint64_t>(uncompressed));
}

// Skips the listed entry's data, then ends its line.
void skip_listed_data(read_run &run, FILE *out) {
  int r = tote_read_data_skip(run.handle);
  if (r < TOTE_OK) {
    std::fputc('\n', out);
    run.warn_handle();
    // A warning or a retry only reports; a failed skip lost data.
    if (r < TOTE_WARN)
      run.q->exit_status = 1;
    if (r == TOTE_FATAL) {
      run.stop = true;
      return;
    }
  }
  run.out.begin_line();
  std::fputc('\n', out);
}

void list_entry(read_run &run, tote_entry *entry) {
  quill *q = run.q;
  FILE *out = q->to_stdout ? stderr : stdout;
  // Standard output stays fully buffered (one write per line costs as
  // much as the rest of the listing); everything that writes to standard
  // error in between flushes it first, so the two streams keep their
  // order.  Each part of the line is checked right after it is written,
  // while errno still holds the reason of a failure.
  progress_hide();
  run.out.begin_line();
  if (q->verbose < 2)
    safe_fprintf(out, "%s", tote_entry_pathname(entry));
  else
    run.listing.print(out, entry, tote_entry_uname(entry), tote_entry_gname(entry));
  run.note_output(run.out.check());
  skip_listed_data(run, out);
  run.note_output(run.out.check());
}

void extract_entry(read_run &run, tote_entry *entry) {
  quill *q = run.q;
  tote *handle = run.handle;
  if (edit_pathname(q, entry) != 0)
    return;
  const char *edited = tote_entry_pathname(entry);
  const std::string pathname = edited != nullptr ? edited : "";
  if (q->interactive && !yes("extract '%s'", pathname.c_str()))
    return;
  if (q->verbose) {
    progress_hide();
    safe_fprintf(stderr, "x %s", pathname.c_str());
    std::fflush(stderr);
  }
  int r;
  if (q->to_stdout) {
    run.flush_stdout();
    r = tote_read_data_into_fd(handle, 1);
  } else {
    r = tote_read_extract(handle, entry, q->extract_flags);
  }
  if (r != TOTE_OK && q->skip_old_files && tote_errno(handle) == EEXIST) {
    // --skip-old-files: an object that is there already is kept quietly.
    r = TOTE_OK;
  } else if (r != TOTE_OK) {
    // The library's message, then the system's reason when there is one.
    // (EEXIST comes with the library's own "Already exists".)
    const int library_errno = tote_errno(handle);
    const int reason = library_errno == EEXIST ? 0 : tofe_system_errno(library_errno);
    if (q->verbose) {
      safe_fprintf(stderr, ": %s", tote_error_string(handle));
      if (reason != 0)
        std::fprintf(stderr, ": %s", std::strerror(reason));
    } else {
      run.flush_stdout();
      tofe_warnc_escaped(reason, "%s: %s", pathname.c_str(), tote_error_string(handle));
    }
    // An attribute, ACL or file flag that could not be set leaves a
    // complete file: a warning that does not fail the run.
    if (r != TOTE_WARN || library_errno != TOTE_ERRNO_NOT_RESTORED)
      q->exit_status = 1;
  }
  if (q->verbose)
    std::fputc('\n', stderr);
  if (r == TOTE_FATAL)
    run.stop = true;
}

// The archive's size when it is a regular file, else -1.
int64_t archive_file_size(const quill *q) {
  struct stat st;
  if (q->tape_name == nullptr || std::strcmp(q->tape_name, "-") == 0 ||
      stat(q->tape_name, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return static_cast<int64_t>(st.st_size);
}

void open_archive(quill *q, tote *handle) {
  if (q->compress_program != nullptr)
    tote_read_support_compression_program(handle, q->compress_program);
  else
    tote_read_support_compression_all(handle);
  tote_read_support_format_all(handle);
  if (tote_read_set_options(handle, q->option_string) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle)), "%s", tote_error_string(handle));
  if (!q->thread_option.empty())
    (void)tote_read_set_filter_options(handle, q->thread_option.c_str());
  size_t block_size = q->bytes_per_block > 0 ? static_cast<size_t>(q->bytes_per_block)
                                             : static_cast<size_t>(default_block_size);
  // A named regular file is read in larger pieces: the record size matters
  // only to tapes and other devices (and to stdin, which a later reader
  // may go on reading from).
  constexpr size_t file_read_size = 64 * 1024;
  struct stat st;
  if (block_size < file_read_size && q->tape_name != nullptr &&
      std::strcmp(q->tape_name, "-") != 0 && stat(q->tape_name, &st) == 0 &&
      S_ISREG(st.st_mode))
    block_size = file_read_size;
  if (tote_read_open_file(handle, q->tape_name, block_size) != TOTE_OK)
    tofe_errc(1, tofe_system_errno(tote_errno(handle)), "Error opening archive: %s",
              tote_error_string(handle));
}

}  // namespace

void tar_mode_t(quill *q) {
  read_archive(q, 't');
  if (tofe_unmatched_inclusions_warn(q->matching, "Not found in archive") != 0)
    q->exit_status = 1;
}

void tar_mode_x(quill *q) {
  read_archive(q, 'x');
  if (tofe_unmatched_inclusions_warn(q->matching, "Not found in archive") != 0)
    q->exit_status = 1;
}

void read_archive(quill *q, char mode) {
  while (q->argc > 0 && *q->argv != nullptr) {
    if (tofe_include(&q->matching, *q->argv) != 0)
      tofe_errc(1, 0, "Failed to add %s to inclusion list", *q->argv);
    ++q->argv;
    --q->argc;
  }
  if (q->names_from_file != nullptr &&
      tofe_include_from_file(&q->matching, q->names_from_file, q->null_separated) != 0)
    tofe_errc(1, 0, "Failed to add %s to inclusion list", q->names_from_file);

  tote *handle = tote_read_new();
  if (handle == nullptr)
    tofe_errc(1, ENOMEM, "Cannot allocate the archive reader");
  open_archive(q, handle);
  progress_start(q, handle, archive_file_size(q));

  // A pending -C is entered only now, so that a relative archive name is
  // found from the starting directory.
  do_chdir(q);

  progress_data progress;
  progress.q = q;
  progress.handle = handle;
  if (mode == 'x') {
    tote_read_extract_set_progress_callback(handle, progress_func, &progress);
    if (q->chroot_on_extract)
      do_chroot(q);
  }

  read_run run(q, handle, mode);
  run.listing.set_date_style(q->full_time != 0, q->utc_times);
  while (!run.stop) {
    if (q->fast_read && tofe_unmatched_inclusions(q->matching) == 0)
      break;

    progress_tick(true);
    tote_entry *entry = nullptr;
    int r = tote_read_next_header(handle, &entry);
    progress.entry = r == TOTE_EOF ? nullptr : entry;
    if (r == TOTE_EOF)
      break;
    if (r < TOTE_OK)
      run.warn_handle();
    // A warning or a retry (the reader skipped damaged bytes to find this
    // header) means a damaged archive, not a success.
    if (tofe_archive_status_fails(r))
      q->exit_status = 1;
    if (r == TOTE_RETRY) {
      run.flush_stdout();
      tofe_warnc(0, "Retrying...");
      continue;
    }
    if (r == TOTE_FATAL || entry == nullptr)
      break;
    // An entry the reader refused (one it cannot decode) has nothing to
    // list or extract; a library's symbol and name tables are no members.
    if (r == TOTE_FAILED || tofe_is_archive_index(handle, entry))
      continue;

    progress_count_entry();
    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr || pathname[0] == '\0') {
      run.flush_stdout();
      tofe_warnc(0, "Skipping entry without a pathname");
      q->exit_status = 1;
      continue;
    }

    if (q->numeric_owner) {
      tote_entry_set_uname(entry, nullptr);
      tote_entry_set_gname(entry, nullptr);
    }

    if (q->newer_ctime_sec > 0 &&
        !later_than(tote_entry_ctime(entry), tote_entry_ctime_nsec(entry),
                    q->newer_ctime_sec, q->newer_ctime_nsec))
      continue;
    if (q->newer_mtime_sec > 0 &&
        !later_than(tote_entry_mtime(entry), tote_entry_mtime_nsec(entry),
                    q->newer_mtime_sec, q->newer_mtime_nsec))
      continue;

    if (tofe_excluded(q->matching, pathname))
      continue;

    if (mode == 't') {
      list_entry(run, entry);
    } else if (mode == 'd') {
      run.flush_stdout();
      if (edit_pathname(q, entry) == 0 && !diff_entry(q, handle, entry))
        run.stop = true;
    } else {
      extract_entry(run, entry);
    }
  }
  progress.entry = nullptr;
  progress_end();

  int r = tote_read_close(handle);
  if (r != TOTE_OK)
    run.warn_handle();
  if (tofe_archive_status_fails(r))
    q->exit_status = 1;

  if (q->verbose > 2) {
    run.out.begin_line();
    const char *format_name = tote_format_name(handle);
    const char *compression_name = tote_compression_name(handle);
    std::printf("Archive Format: %s,  Compression: %s\n",
                format_name != nullptr ? format_name : "unknown",
                compression_name != nullptr ? compression_name : "none");
    run.note_output(run.out.check());
  }
  // Nothing may stay buffered for the exit, where a failure goes unseen.
  run.flush_stdout();
  if (q->show_totals) {
    std::fprintf(stderr, "Total bytes read: %s\n",
                 tar_i64toa(tote_position_compressed(handle)));
  }
  tote_read_finish(handle);
}

void progress_func(void *data) {
  auto *progress = static_cast<progress_data *>(data);
  progress_tick(false);
  if (!need_report())
    return;
  progress_hide();
  if (progress->q != nullptr && progress->q->verbose)
    std::fputc('\n', stderr);
  if (progress->handle != nullptr) {
    int64_t compressed = tote_position_compressed(progress->handle);
    int64_t uncompressed = tote_position_uncompressed(progress->handle);
    std::fprintf(stderr, "In: %s bytes, compression %d%%;", tar_i64toa(compressed),
                 compression_percent(compressed, uncompressed));
    std::fprintf(stderr, "  Out: %d files, %s bytes\n", tote_file_count(progress->handle),
                 tar_i64toa(uncompressed));
  }
  if (progress->entry != nullptr) {
    safe_fprintf(stderr, "Current: %s", tote_entry_pathname(progress->entry));
    std::fprintf(stderr, " (%s bytes)\n", tar_i64toa(tote_entry_size(progress->entry)));
  }
}
