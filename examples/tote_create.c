/* tote_create: writes a gzip-compressed pax archive of the files named on
 * the command line (no recursion into directories).
 *
 *   tote_create OUTPUT.tar.gz PATH...
 *
 * The caller owns the entry it fills and frees it; the write handle owns
 * its format writer and compression stage, which tote_write_finish frees
 * (after closing, which writes the end of the archive). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tote.h>
#include <tote_entry.h>

static int copy_data(struct tote *writer, const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  char buffer[65536];
  ssize_t n;
  int status = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (tote_write_data(writer, buffer, (size_t)n) < 0) {
      fprintf(stderr, "tote_create: %s\n", tote_error_string(writer));
      status = 1;
      break;
    }
  }
  if (n < 0) {
    perror(path);
    status = 1;
  }
  close(fd);
  return status;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tote_create OUTPUT PATH...\n");
    return 2;
  }
  struct tote *writer = tote_write_new();
  tote_write_set_format_pax_restricted(writer);
  tote_write_set_compression_gzip(writer);
  if (tote_write_open_filename(writer, argv[1]) != TOTE_OK) {
    fprintf(stderr, "tote_create: %s\n", tote_error_string(writer));
    tote_write_finish(writer);
    return 1;
  }
  struct tote *disk = tote_read_disk_new();
  tote_read_disk_set_standard_lookup(disk);
  struct tote_entry *entry = tote_entry_new();
  int status = 0;
  for (int i = 2; i < argc; i++) {
    tote_entry_clear(entry);
    tote_entry_copy_pathname(entry, argv[i]);
    if (tote_read_disk_entry_from_file(disk, entry, -1, NULL) != TOTE_OK) {
      fprintf(stderr, "tote_create: %s: %s\n", argv[i], tote_error_string(disk));
      status = 1;
      continue;
    }
    int r = tote_write_header(writer, entry);
    if (r < TOTE_WARN) {
      fprintf(stderr, "tote_create: %s: %s\n", argv[i], tote_error_string(writer));
      status = 1;
      if (r == TOTE_FATAL) break;
      continue;
    }
    if (tote_entry_filetype(entry) == TOTE_AE_IFREG && tote_entry_size(entry) > 0)
      status |= copy_data(writer, argv[i]);
    tote_write_finish_entry(writer);
  }
  tote_entry_free(entry);
  tote_read_finish(disk);
  if (tote_write_close(writer) != TOTE_OK) {
    fprintf(stderr, "tote_create: %s\n", tote_error_string(writer));
    status = 1;
  }
  tote_write_finish(writer);
  return status;
}
