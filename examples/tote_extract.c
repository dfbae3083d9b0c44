/* tote_extract: extracts one archive into the current directory with the
 * library's safety checks on: no absolute names, no "..", no writing
 * through symbolic links, existing files never replaced.
 *
 *   tote_extract ARCHIVE
 *
 * tote_read_extract writes through a write-to-disk handle the read handle
 * creates and owns; closing the read handle applies the directory times
 * and modes deferred until the end. */
#include <stdio.h>

#include <tote.h>
#include <tote_entry.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tote_extract ARCHIVE\n");
    return 2;
  }
  const int flags = TOTE_EXTRACT_TIME | TOTE_EXTRACT_PERM | TOTE_EXTRACT_SECURE_SYMLINKS |
                    TOTE_EXTRACT_SECURE_NODOTDOT | TOTE_EXTRACT_NO_OVERWRITE;
  struct tote *reader = tote_read_new();
  tote_read_support_compression_all(reader);
  tote_read_support_format_all(reader);
  if (tote_read_open_filename(reader, argv[1], 10240) != TOTE_OK) {
    fprintf(stderr, "tote_extract: %s\n", tote_error_string(reader));
    tote_read_finish(reader);
    return 1;
  }
  int status = 0;
  struct tote_entry *entry;
  for (;;) {
    int r = tote_read_next_header(reader, &entry);
    if (r == TOTE_EOF) break;
    if (r < TOTE_WARN) {
      fprintf(stderr, "tote_extract: %s\n", tote_error_string(reader));
      status = 1;
      if (r == TOTE_FATAL) break;
      continue;
    }
    r = tote_read_extract(reader, entry, flags);
    if (r != TOTE_OK) {
      fprintf(stderr, "tote_extract: %s: %s\n", tote_entry_pathname(entry),
              tote_error_string(reader));
      status = 1; /* refused (TOTE_WARN) or failed */
      if (r == TOTE_FATAL) break;
    }
  }
  if (tote_read_close(reader) != TOTE_OK) status = 1;
  tote_read_finish(reader);
  return status;
}
