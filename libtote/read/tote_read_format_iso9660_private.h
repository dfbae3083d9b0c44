/*
 * Shared state of the ISO 9660 reader (tote_read_format_iso9660.cpp) and
 * its Rock Ridge, continuation-area, relocation and zisofs half
 * (tote_read_format_iso9660_rr.cpp).
 *
 * The image is read once, front to back.  Work waiting on the medium is
 * kept in min-heaps ordered by byte offset, so the reader never needs to
 * move backwards: directory extents, continuation areas and file data are
 * visited in the order they lie on the medium.
 */
#ifndef TOTE_READ_FORMAT_ISO9660_PRIVATE_H_INCLUDED
#define TOTE_READ_FORMAT_ISO9660_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/tote_decoder.h"
#include "read/tote_read_private.h"

namespace iso9660 {

/* Limits on what an image may make the reader hold. */
constexpr size_t kMaxFileRecords = size_t(1) << 22;
constexpr size_t kMaxPathDepth = 1000;
constexpr size_t kMaxNameLength = 4096;
constexpr size_t kMaxSymlinkLength = 4096;
constexpr int kMaxContinuationsPerRecord = 32;
constexpr size_t kMaxContinuations = size_t(1) << 20;

struct file_info;

/* Binary min-heap of records keyed by medium offset; equal keys come out
 * in insertion order. */
class file_heap {
 public:
  struct item {
    int64_t key;
    uint64_t sequence;
    file_info *file;
  };
  void push(int64_t key, file_info *file);
  bool empty() const { return items_.empty(); }
  const item &top() const { return items_.front(); }
  file_info *pop();

 private:
  std::vector<item> items_;
  uint64_t next_sequence_ = 0;
};

struct extent_piece {
  int64_t offset;
  int64_t size;
};

/* One directory record kept by the reader. */
struct file_info {
  file_info *parent = nullptr;
  uint64_t id = 0;          /* creation order, used in messages */
  int subdirectories = 0;
  int64_t offset = 0;       /* data offset in the image */
  int64_t size = 0;         /* stored size (the sum of all pieces) */
  int64_t number = -1;      /* file serial number, -1 for none */
  uint32_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  unsigned nlinks = 1;
  int64_t mtime = 0;
  int64_t atime = 0;
  int64_t ctime = 0;
  int64_t birthtime = 0;
  bool have_birthtime = false;
  dev_t rdev = 0;
  std::string name;
  std::string symlink;
  bool multi_extent = false;
  std::vector<extent_piece> pieces;  /* only on the first record of a multi-extent file */
  bool exposed = false;              /* a directory already returned */

  /* Entry-list bookkeeping. */
  bool in_entries = false;
  std::list<file_info *>::iterator entry_position;
  bool ignore_exposure = false;
  std::vector<file_info *> waiting_children;  /* queued until this directory is returned */

  /* Rock Ridge. */
  bool name_continues = false;
  bool symlink_continues = false;
  std::string symlink_separator;   /* between an SL entry's last component and the next */
  bool continuation_pending = false;
  int continuations = 0;
  uint32_t continuation_offset = 0;  /* within its logical block */
  uint32_t continuation_size = 0;
  int64_t relocation_target = 0;     /* CL: offset of the relocated directory, 0 = none */
  bool relocated = false;            /* RE */
  bool zisofs = false;
  unsigned zisofs_log2_block = 0;
  uint32_t zisofs_uncompressed_size = 0;
};

/* Decompression state of the current zisofs entry. */
struct zisofs_state {
  bool active = false;
  unsigned log2_block = 0;
  uint32_t uncompressed_size = 0;
  bool initialised = false;
  std::vector<unsigned char> block_buffer;   /* one uncompressed block */
  int64_t compressed_consumed = 0;           /* bytes of stored data used so far */
  unsigned char header[16] = {};
  size_t header_fill = 0;
  bool header_checked = false;
  std::vector<unsigned char> pointers;       /* block pointer table */
  size_t pointers_needed = 0;
  size_t pointers_fill = 0;
  uint64_t block_count = 0;
  uint64_t next_block = 0;                   /* index of the next block to open */
  bool block_open = false;
  bool block_draining = false;               /* stream ended or block full: skip the rest */
  uint64_t current_block = 0;
  int64_t block_compressed_left = 0;
  size_t block_output = 0;                   /* bytes produced for the open block */
  tote_inflate_decoder decoder;
};

struct iso9660_state final : tote_read_private_data {
  /* Options. */
  bool option_joliet = true;
  bool option_rockridge = true;

  /* What the image showed. */
  bool rockridge_active = true;   /* allowed and not turned off by the root */
  bool seen_rockridge = false;
  bool seen_susp = false;
  unsigned susp_skip = 0;
  int joliet_level = 0;
  bool names_utf8 = false;        /* the Joliet tree is the one being read */

  /* From the volume descriptors. */
  bool seen_primary = false;
  uint32_t logical_block_size = 0;
  int64_t volume_blocks = 0;
  int64_t volume_size = 0;
  uint32_t primary_root_location = 0;
  uint32_t primary_root_size = 0;
  uint32_t joliet_root_location = 0;
  uint32_t joliet_root_size = 0;

  /* Bytes of the image consumed so far. */
  int64_t position = 0;
  /* Continuation areas must lie at or beyond this while a directory
   * extent or continuation block is being parsed. */
  int64_t continuation_floor = 0;
  /* While a continuation block is walked: its offset (else -1) and the
   * start, within it, of the area being walked. */
  int64_t continuation_block = -1;
  uint32_t continuation_area_offset = 0;

  bool first_header_done = false;
  int first_header_status = TOTE_OK;

  file_heap pending;
  file_heap relocated_directories;
  file_heap placeholders;
  file_heap continuations;
  size_t continuations_registered = 0;
  file_info *rr_moved = nullptr;
  std::list<file_info *> entries;
  std::vector<file_info *> parents_with_waiting;

  int64_t previous_number = -1;
  bool have_previous = false;
  bool previous_was_directory = false;
  std::string previous_pathname;

  /* The current entry's data. */
  file_info *current = nullptr;
  int64_t entry_bytes_remaining = 0;
  int64_t entry_data_offset = 0;
  size_t entry_piece = 0;
  bool entry_pieces = false;   /* the current entry's data has pieces to read */
  zisofs_state zisofs;

  std::vector<std::unique_ptr<file_info>> all_files;
};

inline iso9660_state &state_of(struct tote_read *a) {
  return *__tote_read_state<iso9660_state>(a->format->state);
}

/* The warnings of one step accumulate in the handle's error text: each
 * new one is set off from those before it. */
inline void next_message(struct tote_read *a) {
  if (a->error != nullptr && a->error[0] != '\0') tote_set_error(a, a->error_number, "; ");
}

inline bool is_directory(const file_info *f) { return (f->mode & AE_IFMT) == AE_IFDIR; }
inline bool is_regular(const file_info *f) { return (f->mode & AE_IFMT) == AE_IFREG; }

/* Seconds since the epoch of a broken-down recording time: years since
 * 1900, month 1-12, day, hour, minute, second, and the offset from UTC in
 * 15-minute units (ignored outside -47..51). */
int64_t iso_time(int year, int month, int day, int hour, int minute, int second, int offset);
/* The seven-byte date of directory records and short TF stamps. */
int64_t isodate7(const unsigned char *p);
/* The seventeen-character date of volume descriptors and long TF stamps. */
int64_t isodate17(const unsigned char *p);

/* Moves forward to `offset` (never back); TOTE_FATAL when the input ends. */
int skip_to(struct tote_read *, iso9660_state &, int64_t offset);
/* Appends to the entry list and notes where the record sits in it. */
void entries_push_back(iso9660_state &, file_info *);
void entries_insert_after(iso9660_state &, file_info *anchor, file_info *);

/* Rock Ridge half. */
/* Decodes the system use area of a record being parsed; `is_root` for
 * the first record of a tree.  TOTE_OK, TOTE_WARN (a continuation area
 * was refused) or TOTE_FATAL, with the error set. */
int parse_system_use(struct tote_read *, iso9660_state &, file_info *,
                     const unsigned char *area, size_t length, bool is_root);
/* Reads every continuation area from the current position up to (not
 * including) `limit`.  TOTE_OK, TOTE_WARN (an area named a refused one)
 * or TOTE_FATAL. */
int read_continuations(struct tote_read *, iso9660_state &, int64_t limit);
/* True when relocation takes over a directory that was just read (the
 * rr_moved directory or a relocated one) instead of the entry list. */
bool claim_directory(iso9660_state &, file_info *);
/* Puts relocated directories under their placeholders' parents. */
void finish_relocations(iso9660_state &);
void zisofs_setup(iso9660_state &, file_info *);
int zisofs_read_data(struct tote_read *, iso9660_state &, const void **buffer,
                     size_t *size, int64_t *offset);
/* Ends the zlib stream; TOTE_FATAL when zlib refuses. */
int zisofs_cleanup(struct tote_read *, iso9660_state &);

}  // namespace iso9660

#endif
