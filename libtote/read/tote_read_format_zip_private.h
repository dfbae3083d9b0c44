/*
 * State and shared steps of the zip reader.  tote_read_format_zip.cpp
 * walks the archive as a stream of local headers and serves entry data;
 * tote_read_format_zip_central.cpp reads the central directory when the
 * input can seek and takes each entry from it.
 */
#ifndef TOTE_READ_FORMAT_ZIP_PRIVATE_H_INCLUDED
#define TOTE_READ_FORMAT_ZIP_PRIVATE_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

#include "core/tote_decoder.h"
#include "read/tote_read_private.h"

namespace zip_read {

constexpr unsigned kFlagEncrypted = 1;
constexpr unsigned kFlagDataDescriptor = 8;

/* How the archive is walked, decided at the first header. */
enum class walk { undecided, stream, central };

struct zip_state final : tote_read_private_data {
  /* Per entry, while its data is read. */
  int64_t entry_bytes_remaining = 0;  /* compressed bytes not yet consumed */
  int64_t entry_offset = 0;           /* uncompressed position */
  int64_t entry_compressed_bytes_read = 0;
  int64_t entry_uncompressed_bytes_read = 0;
  uint32_t entry_crc32 = 0;

  /* From the local header (or the central directory). */
  unsigned version = 0;
  unsigned system = 0;
  unsigned flags = 0;
  unsigned compression = 0;
  const char *compression_name = "";
  int64_t mtime = 0;
  int64_t ctime = 0;
  int64_t atime = 0;
  bool have_ctime = false;
  bool have_atime = false;
  mode_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  bool owner_known = false;  /* an owner block with ids was seen */
  uint32_t crc32 = 0;
  unsigned filename_length = 0;
  unsigned extra_length = 0;
  int64_t uncompressed_size = 0;
  int64_t compressed_size = 0;
  /* A zip64 block was present: the descriptor carries 64-bit sizes. */
  bool zip64 = false;
  /* Stored data of unknown length: it ends at a matching descriptor. */
  bool scan_for_descriptor = false;
  /* Sizes and CRC-32 came from the central directory: the compressed
   * size bounds the data and no descriptor is read. */
  bool sizes_known = false;

  bool decompress_init = false;
  bool end_of_entry = false;
  /* The end-of-entry checks (and descriptor) are done. */
  bool end_checked = false;
  tote_inflate_decoder decoder;

  std::vector<unsigned char> uncompressed_buffer;
  std::string pathname;
  char format_name[64] = {};

  /* ---- Walking by the central directory ---- */
  walk how = walk::undecided;
  bool force_stream = false;  /* option "stream" */
  std::vector<unsigned char> directory;  /* the central directory's bytes */
  size_t directory_cursor = 0;           /* next record in `directory` */
  uint64_t directory_entries = 0;
  uint64_t directory_index = 0;
  /* Input offset of the archive's offset 0 (the length of a stub that
   * the recorded offsets do not count). */
  int64_t base = 0;
  int64_t input_size = 0;
  /* The current entry's local header is still to be read (at its data). */
  bool local_pending = false;
  uint64_t local_offset = 0;
};

inline zip_state &state_of(struct tote_read *a) {
  return *__tote_read_state<zip_state>(a->format->state);
}

const char *compression_method_name(unsigned method);
int64_t zip_time(unsigned date, unsigned time_of_day);

/* Which fields of a central record are saturated and so come from its
 * zip64 block (the local header's block always holds both sizes). */
struct zip64_fields {
  bool uncompressed = true;
  bool compressed = true;
  bool offset = false;
};
/* Walks an extra field; every block is bounded by the field.  `offset`
 * receives the zip64 local-header offset when asked for. */
void process_extra(const unsigned char *extra, size_t length, zip_state &st,
                   const zip64_fields &zip64, uint64_t *offset);

/* Reads the next block of the current entry's data (no end-of-entry
 * handling beyond marking it). */
int read_block(struct tote_read *a, zip_state &st, const void **buffer, size_t *size,
               int64_t *offset);
/* The descriptor (streaming) and the size and CRC-32 checks. */
int finish_entry_checks(struct tote_read *a, zip_state &st);
/* Resets the per-entry data state before a new entry. */
void reset_entry(zip_state &st);

/* ---- The central directory (tote_read_format_zip_central.cpp) ---- */

/* A bid for input that does not start with a zip signature but ends
 * with a usable end record (data prepended to an archive): 0 or a score. */
int central_bid(struct tote_read *a);
/* Locates and loads the central directory: TOTE_OK (walk::central is
 * set), or TOTE_WARN with the reason set when there is none to use. */
int central_open(struct tote_read *a, zip_state &st);
int central_read_header(struct tote_read *a, struct tote_entry *entry, zip_state &st);
/* Reads the current entry's local header before its first data. */
int central_open_local(struct tote_read *a, zip_state &st);

}  // namespace zip_read

#endif
