// What the three files of quill's writing modes share: write.cpp (the
// walk of each operand and the files' data), write_copy.cpp (entries
// copied from another archive, "@name" operands) and write_append.cpp
// (the scan of the archive that -r and -u extend, and update mode's list
// of names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "holders.h"
#include "quill.h"

// The copy buffer's size (q->copy_buffer while an archive is written).
constexpr size_t kCopyBufferSize = 65536;

// Writes every operand (and the -T list) into an opened write handle,
// then closes it; the handle is freed on return.
void write_archive(tofe_write_handle handle, struct quill *q);
// Fixed block size and --options: fatal errors.
void set_blocking(struct quill *q, struct tote *handle);
void set_options(struct quill *q, struct tote *handle);

// Writes the entry's header and reports a refusal (after the verbose name
// or as a warning); a failed entry sets the exit status, a fatal one ends
// the process.  The header's status.
int write_entry_header(struct quill *q, struct tote *handle, struct tote_entry *entry);
// Ends the entry whose header and data were written, so that what the
// writer finds wrong with it then (data that fell short of its size, say)
// is reported under this entry's name; anything but success sets the exit
// status, a fatal result ends the process.
void finish_written_entry(struct quill *q, struct tote *handle, struct tote_entry *entry);
// The entry's name, or "" when it has none.
const char *entry_name(struct tote_entry *entry);
// Progress report on standard error for the entry being written.
void report_write(struct quill *q, struct tote *handle, struct tote_entry *entry,
                  int64_t bytes_done);
// 1 when a file with this status passes the --newer* filters and, in
// update mode, is newer than its last copy in the archive; else 0.
int new_enough(struct quill *q, const char *path, const struct stat *status);
// The --newer* filters alone: 1 when the times pass them.
int passes_date_filters(struct quill *q, int64_t ctime_sec, long ctime_nsec, int64_t mtime_sec,
                        long mtime_nsec);

// Update mode's verdict for a name as it is stored: 1 when a file of this
// modification time is newer than the name's last copy in the archive (or
// the name is not there, or this is not update mode), 0 when it is not.
int update_newer(struct quill *q, const char *path, int64_t mtime_sec, long mtime_nsec);

// For the GNU/SVR4 ar format: the "//" long-name table ("name/\n"
// records) for every name of 16 bytes or more that the operands will
// give, collected before anything is written (write_ar_names.cpp); empty
// when no name needs it.
std::string collect_ar_long_names(struct quill *q);

// An "@name" operand ("-" for standard input): copies the entries of that
// archive.  Problems with the source are reported and recorded in the
// exit status; a failure of the output ends the process.
void append_tote_filename(struct quill *q, struct tote *handle, const char *name);
