/* tote_list: prints the names of the entries of an archive (any format,
 * any compression the library reads), one per line.
 *
 *   tote_list ARCHIVE
 *
 * The read handle owns the entry it returns; tote_read_finish closes the
 * archive and frees the handle with everything registered on it. */
#include <stdio.h>

#include <tote.h>
#include <tote_entry.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tote_list ARCHIVE\n");
    return 2;
  }
  struct tote *reader = tote_read_new();
  tote_read_support_compression_all(reader);
  tote_read_support_format_all(reader);
  if (tote_read_open_filename(reader, argv[1], 10240) != TOTE_OK) {
    fprintf(stderr, "tote_list: %s\n", tote_error_string(reader));
    tote_read_finish(reader);
    return 1;
  }
  int status = 0;
  struct tote_entry *entry;
  for (;;) {
    int r = tote_read_next_header(reader, &entry);
    if (r == TOTE_EOF) break;
    if (r < TOTE_WARN) { /* TOTE_FAILED or TOTE_FATAL */
      fprintf(stderr, "tote_list: %s\n", tote_error_string(reader));
      status = 1;
      if (r == TOTE_FATAL) break;
      continue;
    }
    if (r == TOTE_WARN) fprintf(stderr, "tote_list: %s\n", tote_error_string(reader));
    printf("%s\n", tote_entry_pathname(entry));
    tote_read_data_skip(reader); /* optional: the next header skips too */
  }
  if (tote_read_finish(reader) != TOTE_OK) status = 1;
  return status;
}
