/* Writes a small pax archive into memory and reads it back: proves the
 * installed headers and library work together. */
#include <stdio.h>
#include <string.h>

#include <tote.h>
#include <tote_entry.h>

/* Each checked step has its own exit code, 1 to 7, so the status alone tells which one failed. The
   writer must be closed before reading starts, because the reader takes the archive's length from
   used. */
int main(void) {
  static char buffer[65536];
  size_t used = 0;
  struct tote *w = tote_write_new();
  tote_write_set_format_pax_restricted(w);
  tote_write_set_compression_gzip(w);
  if (tote_write_open_memory(w, buffer, sizeof buffer, &used) != TOTE_OK) return 1;
  struct tote_entry *e = tote_entry_new();
  tote_entry_copy_pathname(e, "hello.txt");
  tote_entry_set_filetype(e, TOTE_AE_IFREG);
  tote_entry_set_perm(e, 0644);
  /* The size goes into the header before any data is written, so it must equal the 6 bytes passed
     below. */
  tote_entry_set_size(e, 6);
  if (tote_write_header(w, e) != TOTE_OK) return 2;
  if (tote_write_data(w, "hello\n", 6) != 6) return 3;
  tote_entry_free(e);
  if (tote_write_close(w) != TOTE_OK) return 4;
  tote_write_finish(w);

  struct tote *r = tote_read_new();
  tote_read_support_compression_all(r);
  tote_read_support_format_all(r);
  if (tote_read_open_memory(r, buffer, used) != TOTE_OK) return 5;
  struct tote_entry *got;
  if (tote_read_next_header(r, &got) != TOTE_OK) return 6;
  char data[16] = {0};
  /* Asking for 16 bytes and getting 6 also shows that the entry ends where it should. */
  if (tote_read_data(r, data, sizeof data) != 6 || memcmp(data, "hello\n", 6) != 0) return 7;
  printf("%s %s %s\n", tote_version_string(), tote_compression_name(r), tote_entry_pathname(got));
  tote_read_finish(r);
  return 0;
}
