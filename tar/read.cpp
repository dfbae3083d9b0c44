// quill's list (-t) and extract (-x) modes.
//
// Both walk the archive with one read handle that accepts every format
// and every decompression filter the library knows.  Each entry is
// selected by the include/exclude patterns and the date filters, then
// either printed (a name per line, or the long listing) or restored: to
// disk through the library's extraction call, which owns the path
// security checks, or to standard output with -O.
//
// The long listing line is
//   <mode> <links> <owner>  <group>   <size> <date> <name>[ -> target]
// where the owner column and the group-and-size column only ever widen
// during a run, and the date shows the time of day when it lies within
// half a year of now, else the year.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quill.h"
#include "tofe.h"

namespace {

constexpr int default_block_size = 10240;
// Half a year: dates closer to now than this show the time of day.
constexpr int64_t six_months = 15768000;

// Diagnostics whose text comes from the archive or the library (which
// quotes names from the archive) are printed escaped.
void warn_escaped(const char *text) {
  std::fflush(stdout);
  if (tofe_progname != nullptr)
    std::fprintf(stderr, "%s: ", tofe_progname);
  safe_fprintf(stderr, "%s", text != nullptr ? text : "");
  std::fputc('\n', stderr);
}

// Same escaping as safe_fprintf, into a string, so that column widths
// are measured on what is actually printed.
std::string escaped(const char *text) {
  std::string result;
  if (text == nullptr)
    return result;
  for (const char *p = text; *p != '\0'; ++p) {
    char bytes[4];
    int n = quill_expand_char(bytes, 0, static_cast<unsigned char>(*p));
    result.append(bytes, static_cast<size_t>(n));
  }
  return result;
}

// User and group columns: the name, or the numeric id when there is none.
std::string owner_text(const char *name, int64_t id, bool trailing_space) {
  if (name != nullptr && name[0] != '\0')
    return escaped(name);
  char number[32];
  std::snprintf(number, sizeof number, trailing_space ? "%lu " : "%lu",
                static_cast<unsigned long>(static_cast<uint32_t>(id)));
  return number;
}

// The date column; a time the C library cannot break down prints a
// placeholder of the same width.
std::string date_text(int64_t mtime, int64_t now) {
  const char *format = (mtime >= now - six_months && mtime <= now + six_months)
                           ? "%b %e %H:%M"
                           : "%b %e  %Y";
  struct tm broken_down;
  bool known = false;
  if (mtime >= static_cast<int64_t>(LONG_MIN) && mtime <= static_cast<int64_t>(LONG_MAX)) {
    time_t t = static_cast<time_t>(mtime);
    known = localtime_r(&t, &broken_down) != nullptr;
  }
  char buffer[100];
  if (!known || std::strftime(buffer, sizeof buffer, format, &broken_down) == 0)
    return "??? ?? ??:??";
  return buffer;
}

// Whether (seconds, nanoseconds) is strictly later than the threshold.
bool later_than(int64_t seconds, long nanoseconds, int64_t threshold_sec,
                long threshold_nsec) {
  if (seconds != threshold_sec)
    return seconds > threshold_sec;
  return nanoseconds > threshold_nsec;
}

bool is_device(tote_entry *entry) {
  mode_t type = tote_entry_filetype(entry);
  return type == AE_IFCHR || type == AE_IFBLK;
}

// Compression achieved so far, in percent: 0 while nothing is known and
// never negative when the compressed stream is the larger one.
int compression_percent(int64_t compressed, int64_t uncompressed) {
  if (uncompressed <= 0 || compressed < 0 || compressed >= uncompressed)
    return 0;
  unsigned __int128 saved = static_cast<uint64_t>(uncompressed - compressed);
  return static_cast<int>(saved * 100 / static_cast<uint64_t>(uncompressed));
}

void skip_listed_data(quill *q, tote *handle, FILE *out, bool &stop) {
  int r = tote_read_data_skip(handle);
  if (r == TOTE_FATAL) {
    std::fputc('\n', out);
    std::fflush(out);
    warn_escaped(tote_error_string(handle));
    q->exit_status = 1;
    stop = true;
    return;
  }
  if (r < TOTE_OK) {
    std::fputc('\n', out);
    std::fflush(out);
    warn_escaped(tote_error_string(handle));
    // A warning or a retry only reports; a failed skip lost data.
    if (r < TOTE_WARN)
      q->exit_status = 1;
  }
  std::fputc('\n', out);
}

void list_entry(quill *q, tote *handle, tote_entry *entry, bool &stop) {
  FILE *out = q->to_stdout ? stderr : stdout;
  if (q->verbose < 2)
    safe_fprintf(out, "%s", tote_entry_pathname(entry));
  else
    list_item_verbose(q, out, entry);
  // Standard output stays fully buffered (one write per line costs as
  // much as the rest of the listing); everything that writes to standard
  // error in between flushes it first, so the two streams keep their order.
  skip_listed_data(q, handle, out, stop);
}

void extract_entry(quill *q, tote *handle, tote_entry *entry, bool &stop) {
  if (edit_pathname(q, entry) != 0)
    return;
  const char *edited = tote_entry_pathname(entry);
  const std::string pathname = edited != nullptr ? edited : "";
  if (q->interactive && !yes("extract '%s'", pathname.c_str()))
    return;
  if (q->verbose) {
    safe_fprintf(stderr, "x %s", pathname.c_str());
    std::fflush(stderr);
  }
  int r;
  if (q->to_stdout) {
    std::fflush(stdout);
    r = tote_read_data_into_fd(handle, 1);
  } else {
    r = tote_read_extract(handle, entry, q->extract_flags);
  }
  if (r != TOTE_OK) {
    if (!q->verbose)
      safe_fprintf(stderr, "%s", pathname.c_str());
    safe_fprintf(stderr, ": %s", tote_error_string(handle));
    if (!q->verbose)
      std::fputc('\n', stderr);
    q->exit_status = 1;
  }
  if (q->verbose)
    std::fputc('\n', stderr);
  if (r == TOTE_FATAL)
    stop = true;
}

void open_archive(quill *q, tote *handle) {
  if (q->compress_program != nullptr)
    tote_read_support_compression_program(handle, q->compress_program);
  else
    tote_read_support_compression_all(handle);
  tote_read_support_format_all(handle);
  if (tote_read_set_options(handle, q->option_string) != TOTE_OK)
    tofe_errc(1, 0, "%s", tote_error_string(handle));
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
    tofe_errc(1, 0, "Error opening archive: %s", tote_error_string(handle));
}

}  // namespace

void tar_mode_t(quill *q) {
  read_archive(q, 't');
  std::fflush(stdout);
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

  bool stop = false;
  while (!stop) {
    if (q->fast_read && tofe_unmatched_inclusions(q->matching) == 0)
      break;

    tote_entry *entry = nullptr;
    int r = tote_read_next_header(handle, &entry);
    progress.entry = r == TOTE_EOF ? nullptr : entry;
    if (r == TOTE_EOF)
      break;
    if (r < TOTE_OK)
      warn_escaped(tote_error_string(handle));
    // A retry means the reader skipped damaged bytes to find this
    // header: that is a damaged archive, not a success.
    if (r <= TOTE_WARN || r == TOTE_RETRY)
      q->exit_status = 1;
    if (r == TOTE_RETRY) {
      std::fflush(stdout);
      tofe_warnc(0, "Retrying...");
      continue;
    }
    if (r == TOTE_FATAL || entry == nullptr)
      break;

    const char *pathname = tote_entry_pathname(entry);
    if (pathname == nullptr || pathname[0] == '\0') {
      std::fflush(stdout);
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

    if (mode == 't')
      list_entry(q, handle, entry, stop);
    else
      extract_entry(q, handle, entry, stop);
  }
  progress.entry = nullptr;

  int r = tote_read_close(handle);
  if (r != TOTE_OK)
    warn_escaped(tote_error_string(handle));
  if (r <= TOTE_WARN)
    q->exit_status = 1;

  if (q->verbose > 2) {
    const char *format_name = tote_format_name(handle);
    const char *compression_name = tote_compression_name(handle);
    std::printf("Archive Format: %s,  Compression: %s\n",
                format_name != nullptr ? format_name : "unknown",
                compression_name != nullptr ? compression_name : "none");
  }
  if (q->show_totals) {
    std::fflush(stdout);
    std::fprintf(stderr, "Total bytes read: %s\n",
                 tar_i64toa(tote_position_compressed(handle)));
  }
  tote_read_finish(handle);
}

namespace {

// The owner and date columns repeat from one entry to the next in most
// archives: each keeps the last text it made and the input it came from.
struct owner_column_cache {
  bool valid = false;
  bool had_name = false;
  std::string name;
  int64_t id = 0;
  std::string text;

  const std::string &get(const char *entry_name, int64_t entry_id, bool trailing_space) {
    const bool has_name = entry_name != nullptr && entry_name[0] != '\0';
    const bool same = valid && has_name == had_name &&
                      (has_name ? name == entry_name : id == entry_id);
    if (!same) {
      text = owner_text(entry_name, entry_id, trailing_space);
      valid = true;
      had_name = has_name;
      if (has_name)
        name = entry_name;
      id = entry_id;
    }
    return text;
  }
};

struct date_column_cache {
  bool valid = false;
  int64_t mtime = 0;
  std::string text;

  const std::string &get(int64_t entry_mtime, int64_t now) {
    if (!valid || entry_mtime != mtime) {
      text = date_text(entry_mtime, now);
      mtime = entry_mtime;
      valid = true;
    }
    return text;
  }
};

void append_number(std::string &line, uint64_t value) {
  char digits[24];
  char *p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  line.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

void append_padding(std::string &line, size_t width, size_t used) {
  if (width > used)
    line.append(width - used, ' ');
}

}  // namespace

void list_item_verbose(quill *q, FILE *out, tote_entry *entry) {
  static int64_t now = 0;
  static bool have_now = false;
  static owner_column_cache user_column;
  static owner_column_cache group_column;
  static date_column_cache date_column;
  static std::string line;
  if (q->owner_column_width == 0) {
    q->owner_column_width = 6;
    q->size_column_width = 13;
  }
  if (!have_now) {
    now = static_cast<int64_t>(std::time(nullptr));
    have_now = true;
  }

  line.clear();
  line += tote_entry_strmode(entry);
  line += ' ';
  append_number(line, tote_entry_nlink(entry));
  line += ' ';

  const std::string &owner = user_column.get(tote_entry_uname(entry), tote_entry_uid(entry), true);
  if (owner.size() > q->owner_column_width)
    q->owner_column_width = owner.size();
  line += owner;
  append_padding(line, q->owner_column_width, owner.size());
  line += ' ';

  const std::string &group = group_column.get(tote_entry_gname(entry), tote_entry_gid(entry), false);
  line += group;
  size_t g = group.size();

  char numbers[64];
  const char *size;
  if (is_device(entry)) {
    std::snprintf(numbers, sizeof numbers, "%lu,%lu",
                  static_cast<unsigned long>(tote_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(tote_entry_rdevminor(entry)));
    size = numbers;
  } else {
    size = tar_i64toa(tote_entry_size(entry));
  }
  const size_t size_length = std::strlen(size);
  if (g + size_length >= q->size_column_width)
    q->size_column_width = g + size_length + 1;
  append_padding(line, q->size_column_width - g, size_length);
  line += size;

  line += ' ';
  line += date_column.get(tote_entry_mtime(entry), now);
  line += ' ';
  std::fwrite(line.data(), 1, line.size(), out);

  safe_fprintf(out, "%s", tote_entry_pathname(entry));
  if (const char *hardlink = tote_entry_hardlink(entry))
    safe_fprintf(out, " link to %s", hardlink);
  else if (const char *symlink = tote_entry_symlink(entry))
    safe_fprintf(out, " -> %s", symlink);
}

void progress_func(void *data) {
  auto *progress = static_cast<progress_data *>(data);
  if (!need_report())
    return;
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
