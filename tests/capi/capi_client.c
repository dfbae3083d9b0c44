/* Plain C client of the library: each function drives the public calls the
 * way a C program linking libtote would, and reports what it saw through
 * its result so the C++ tests can check it. */
#include "tote.h"
#include "tote_entry.h"

#include <stdlib.h>
#include <string.h>

int capi_negative_size(const char *format, int *header_status, long *bytes_written);
int capi_roundtrip(const char *format, const char *compression, size_t read_size);
int capi_handle_churn(int handles);
int capi_unusual_orders(void);
void capi_set_option_after_open(void);

/* Sink that refuses to take more than a cap, so a writer that tries to pad
 * an entry out forever fails quickly instead of filling the disk. */
struct capped_sink {
  long written;
  long cap;
};

static ssize_t capped_write(struct tote *a, void *client_data, const void *buffer, size_t length) {
  struct capped_sink *sink = client_data;
  (void)buffer;
  if (sink->written + (long)length > sink->cap) {
    tote_set_error(a, ENOSPC, "sink cap reached");
    return -1;
  }
  sink->written += (long)length;
  return (ssize_t)length;
}

int capi_negative_size(const char *format, int *header_status, long *bytes_written) {
  struct capped_sink sink = {0, 4L << 20};
  struct tote *w = tote_write_new();
  struct tote_entry *e = tote_entry_new();
  int result;
  if (w == NULL || e == NULL) return TOTE_FATAL;
  if (tote_write_set_format_by_name(w, format) != TOTE_OK) return TOTE_FATAL;
  if (tote_write_open(w, &sink, NULL, capped_write, NULL) != TOTE_OK) return TOTE_FATAL;
  tote_entry_copy_pathname(e, "negative");
  tote_entry_set_filetype(e, AE_IFREG);
  tote_entry_set_perm(e, 0644);
  tote_entry_set_size(e, -1);
  *header_status = tote_write_header(w, e);
  (void)tote_write_data(w, "abc", 3);
  result = tote_write_close(w);
  tote_write_finish(w);
  tote_entry_free(e);
  *bytes_written = sink.written;
  return result;
}

static char payload[70001];

static void fill_payload(void) {
  size_t i;
  for (i = 0; i < sizeof payload; i++) payload[i] = (char)((i * 7) ^ (i >> 9));
}

/* Writes a file, a directory and an empty file into memory, reads them back
 * with every filter and format enabled; 0 when everything matched. */
int capi_roundtrip(const char *format, const char *compression, size_t read_size) {
  static char archive[1 << 20];
  static char back[sizeof payload + 16];
  size_t used = 0;
  int r, entries = 0, found = 0;
  struct tote *w = tote_write_new();
  struct tote *a;
  struct tote_entry *e = tote_entry_new();
  fill_payload();
  if (tote_write_set_format_by_name(w, format) != TOTE_OK) return 1;
  if (tote_write_set_compression_by_name(w, compression) != TOTE_OK) return 2;
  if (tote_write_open_memory(w, archive, sizeof archive, &used) != TOTE_OK) return 3;
  tote_entry_copy_pathname(e, "data.bin");
  tote_entry_set_filetype(e, AE_IFREG);
  tote_entry_set_perm(e, 0644);
  tote_entry_set_mtime(e, 1234567890, 0);
  tote_entry_set_size(e, sizeof payload);
  if (tote_write_header(w, e) != TOTE_OK) return 4;
  if (tote_write_data(w, payload, sizeof payload) != (ssize_t)sizeof payload) return 5;
  tote_entry_clear(e);
  tote_entry_copy_pathname(e, "empty");
  tote_entry_set_filetype(e, AE_IFREG);
  tote_entry_set_perm(e, 0600);
  tote_entry_set_size(e, 0);
  if (tote_write_header(w, e) < TOTE_WARN) return 6;
  if (tote_write_close(w) != TOTE_OK) return 7;
  if (tote_write_finish(w) != TOTE_OK) return 8;
  tote_entry_free(e);

  a = tote_read_new();
  tote_read_support_filter_all(a);
  tote_read_support_format_all(a);
  if (tote_read_open_memory2(a, archive, used, read_size) != TOTE_OK) return 9;
  while ((r = tote_read_next_header(a, &e)) == TOTE_OK || r == TOTE_WARN) {
    entries++;
    if (strcmp(tote_entry_pathname(e), "data.bin") == 0) {
      ssize_t got = 0, n;
      while ((n = tote_read_data(a, back + got, sizeof back - (size_t)got)) > 0) got += n;
      if (n < 0) return 10;
      if (got != (ssize_t)sizeof payload || memcmp(back, payload, sizeof payload) != 0) return 11;
      found = 1;
    }
  }
  if (r != TOTE_EOF) return 12;
  if (tote_read_finish(a) != TOTE_OK) return 13;
  if (!found || entries != 2) return 14;
  return 0;
}

/* Many handles opened, partly read and freed in turn (some closed first,
 * some not); the caller checks that descriptors and memory stay flat. */
int capi_handle_churn(int handles) {
  static char archive[65536];
  size_t used = 0;
  int i;
  struct tote *w = tote_write_new();
  struct tote_entry *e = tote_entry_new();
  tote_write_set_format_pax(w);
  tote_write_set_compression_gzip(w);
  tote_write_open_memory(w, archive, sizeof archive, &used);
  tote_entry_copy_pathname(e, "f");
  tote_entry_set_filetype(e, AE_IFREG);
  tote_entry_set_size(e, 3);
  tote_write_header(w, e);
  tote_write_data(w, "abc", 3);
  if (tote_write_finish(w) != TOTE_OK) return -1;
  tote_entry_free(e);
  for (i = 0; i < handles; i++) {
    struct tote *a = tote_read_new();
    struct tote_entry *entry;
    tote_read_support_filter_all(a);
    tote_read_support_format_all(a);
    if (tote_read_open_memory(a, archive, used) != TOTE_OK) return i;
    if (i % 3 != 0 && tote_read_next_header(a, &entry) != TOTE_OK) return i;
    if (i % 2 == 0) tote_read_close(a);
    tote_read_finish(a);
  }
  return handles;
}

/* Legal but unusual call orders; returns the number of the first check that
 * failed, 0 when all held. */
int capi_unusual_orders(void) {
  static char one[16384], two[16384];
  size_t used_one = 0, used_two = 0;
  char buffer[64];
  const void *block;
  size_t size;
  int64_t offset;
  int i;
  struct tote *a, *b, *w;
  struct tote_entry *e, *ea, *eb;

  /* Close and finish without open, for every kind of handle. */
  a = tote_read_new();
  if (tote_read_close(a) != TOTE_OK || tote_read_close(a) != TOTE_OK) return 1;
  tote_read_finish(a);
  w = tote_write_new();
  tote_write_set_format_ustar(w);
  if (tote_write_finish(w) != TOTE_OK) return 2;
  if (tote_write_finish(tote_write_disk_new()) != TOTE_OK) return 3;
  if (tote_read_finish(tote_read_disk_new()) != TOTE_OK) return 4;

  /* Two archives of different formats. */
  for (i = 0; i < 2; i++) {
    w = tote_write_new();
    tote_write_set_format_by_name(w, i == 0 ? "ustar" : "newc");
    tote_write_open_memory(w, i == 0 ? one : two, sizeof one, i == 0 ? &used_one : &used_two);
    e = tote_entry_new();
    tote_entry_copy_pathname(e, "a");
    tote_entry_set_filetype(e, AE_IFREG);
    tote_entry_set_size(e, 5);
    tote_write_header(w, e);
    tote_write_data(w, "hello", 5);
    tote_entry_copy_pathname(e, "b");
    tote_write_header(w, e);
    tote_write_data(w, "world", 5);
    tote_entry_free(e);
    /* Finish without close: the archive must still be complete. */
    if (tote_write_finish(w) != TOTE_OK) return 5;
  }

  /* Two read handles at once, interleaved; data read past the end. */
  a = tote_read_new();
  b = tote_read_new();
  tote_read_support_format_all(a);
  tote_read_support_format_all(b);
  tote_read_open_memory(a, one, used_one);
  tote_read_open_memory(b, two, used_two);
  if (tote_read_next_header(a, &ea) != TOTE_OK || tote_read_next_header(b, &eb) != TOTE_OK) return 6;
  if (ea == eb) return 7;
  if (tote_read_data(a, buffer, sizeof buffer) != 5 || tote_read_data(a, buffer, sizeof buffer) != 0) return 8;
  if (tote_read_data_block(a, &block, &size, &offset) != TOTE_EOF) return 9;
  if (tote_read_data(b, buffer, 2) != 2) return 10;
  /* Next header with data left unread skips it. */
  if (tote_read_next_header(b, &eb) != TOTE_OK || strcmp(tote_entry_pathname(eb), "b") != 0) return 11;
  if (tote_read_data(b, buffer, sizeof buffer) != 5 || memcmp(buffer, "world", 5) != 0) return 12;
  if (tote_read_next_header(a, &ea) != TOTE_OK || tote_read_data_skip(a) != TOTE_OK) return 13;
  if (tote_read_next_header(a, &ea) != TOTE_EOF || tote_read_next_header(b, &eb) != TOTE_EOF) return 14;
  if (tote_format(a) != TOTE_FORMAT_TAR_USTAR || tote_format(b) != TOTE_FORMAT_CPIO_SVR4_NOCRC) return 15;
  /* Finish without close on one, close twice then finish on the other. */
  if (tote_read_finish(a) != TOTE_OK) return 16;
  if (tote_read_close(b) != TOTE_OK || tote_read_close(b) != TOTE_OK || tote_read_finish(b) != TOTE_OK) return 17;
  return 0;
}

/* Allowed only before open: the state guard ends the process. */
void capi_set_option_after_open(void) {
  struct tote *a = tote_read_new();
  tote_read_support_format_all(a);
  tote_read_open_memory(a, "", 0);
  tote_read_set_options(a, "iso9660:!rockridge");
}
