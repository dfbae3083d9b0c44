/*
 * The reading handle and the interfaces that decompression filters and
 * format readers implement, with the read-ahead services they call.
 *
 * A reading handle owns a chain of stages.  The bottom stage wraps the
 * client's callbacks; each decompression filter chosen by bidding adds a
 * stage on top that reads from the one below.  Format readers see only
 * the top stage, through __tote_read_ahead / _consume / _skip.
 *
 * Read-ahead contract: __tote_read_filter_ahead(filter, min, &avail)
 * returns a pointer to at least `min` contiguous bytes without consuming
 * them and stores how many bytes are available there (>= min).  With
 * fewer than `min` bytes left before the end of input it returns null and
 * stores the bytes that remain (0 at the very end); on error it returns
 * null and stores TOTE_FATAL.  A request for 0 bytes returns a valid
 * pointer.  Bytes a stage produced before it failed stay available; the
 * failure is reported only to a request that needs more than them.  The
 * block stays valid until the next ahead or skip call on that stage (a
 * consume does not move it).
 *
 * Writing a new format reader:
 *   1. derive the state record from tote_read_private_data (a format-
 *      private header includes this one for the base);
 *   2. the support call runs its body through __tote_guard, checks the
 *      magic for TOTE_STATE_NEW and hands std::make_unique<Record>() to
 *      __tote_read_register_format, which owns it from then on; the
 *      operations find it with __tote_read_state<Record>(a->format->state);
 *   3. cleanup is needed only for work beyond releasing the record (ending
 *      a decoder); the record itself goes when the handle is freed;
 *   4. read input only through __tote_read_ahead / _consume / _skip; a
 *      failure returns TOTE_FATAL (or TOTE_WARN) with the error set, a
 *      failed stage (avail < 0) having set it already.
 *
 * The core files: tote_read.cpp (handle, client stage, filter and format
 * bidding, header and data calls, close), tote_read_ahead.cpp (the
 * services above), tote_read_data_into_fd.cpp (entry data into a
 * descriptor, by blocks or straight from the archive descriptor),
 * tote_read_options.cpp (option strings) and the sources
 * tote_read_open_{fd,filename,memory}.cpp.
 */
#ifndef TOTE_READ_PRIVATE_H_INCLUDED
#define TOTE_READ_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "core/tote_private.h"

#define TOTE_READ_BIDDER_SLOTS 10
#define TOTE_READ_FORMAT_SLOTS 9
/* Decompression stages allowed above the client stage. */
#define TOTE_READ_MAX_FILTERS 25

struct tote_read;
struct tote_read_filter;

/* Base of every bidder, filter-stage and format-reader state record: the
 * read side's private state is owned through std::unique_ptr to this,
 * exactly as on the write side.  Recover the concrete record with
 * __tote_read_state<Record>(holder). */
struct tote_read_private_data {
  virtual ~tote_read_private_data() = default;
};

template <class Record>
Record *__tote_read_state(const std::unique_ptr<tote_read_private_data> &holder) {
  return static_cast<Record *>(holder.get());
}

/* The extraction helper's record (disk/tote_read_extract.cpp), attached
 * to the handle on first extraction.  finish runs once, when the read
 * handle is closed; its status joins the close's. */
struct tote_read_extract_record : tote_read_private_data {
  virtual int finish(struct tote_read *) = 0;
};

/* One registered decompression bidder.  A slot is free while bid is null. */
struct tote_read_filter_bidder {
  std::unique_ptr<tote_read_private_data> state;
  /* Inspects `upstream` with __tote_read_filter_ahead (never consumes);
   * returns the number of bits it recognised, 0 or less for no bid. */
  int (*bid)(struct tote_read_filter_bidder *, struct tote_read_filter *upstream);
  /* Sets read, skip, close, state, name and code of the new stage. */
  int (*init)(struct tote_read_filter *);
  /* value is null when the option was negated. */
  int (*options)(struct tote_read_filter_bidder *, const char *key, const char *value);
  int (*free)(struct tote_read_filter_bidder *);
};

/* One stage of the filter chain. */
struct tote_read_filter {
  struct tote_read_filter_bidder *bidder = nullptr;  /* null for the client stage */
  struct tote_read_filter *upstream = nullptr;       /* null for the client stage */
  struct tote_read *archive = nullptr;
  /* Next block of this stage's output: byte count, 0 at end, < 0 on error. */
  ssize_t (*read)(struct tote_read_filter *, const void **block) = nullptr;
  /* Skips forward without output; returns bytes skipped.  Null: cannot skip. */
  int64_t (*skip)(struct tote_read_filter *, int64_t request) = nullptr;
  /* Releases the stage's private state. */
  int (*close)(struct tote_read_filter *) = nullptr;
  std::unique_ptr<tote_read_private_data> state;
  const char *name = nullptr;
  int code = 0;

  /* Owned by the stage: holds requests that span blocks. */
  std::unique_ptr<char[]> copy_buffer;
  size_t copy_buffer_size = 0;
  char *next = nullptr;       /* read pointer into copy_buffer */
  size_t avail = 0;           /* bytes at next */

  const char *client_buff = nullptr;  /* last block returned by read */
  size_t client_total = 0;
  const char *client_next = nullptr;
  size_t client_avail = 0;

  int64_t position = 0;       /* bytes returned by read so far */
  bool end_of_file = false;
  /* The stage failed: bytes already in the copy buffer are still served,
   * every request beyond them reports the failure recorded below. */
  bool fatal = false;
  int failure_errno = 0;
  std::string failure_message;
};

/* One registered format reader.  A slot is free while bid is null.  While
 * any of these runs, the handle's `format` points at the slot. */
struct tote_format_descriptor {
  /* The reader's own record; released when the handle is freed, after
   * cleanup (which may be null when releasing is all there is to do). */
  std::unique_ptr<tote_read_private_data> state;
  const char *name;  /* module name for option strings ("tar"), may be null */
  int (*bid)(struct tote_read *);
  int (*options)(struct tote_read *, const char *key, const char *value);
  int (*read_header)(struct tote_read *, struct tote_entry *);
  int (*read_data)(struct tote_read *, const void **buffer, size_t *size, int64_t *offset);
  int (*read_data_skip)(struct tote_read *);
  int (*cleanup)(struct tote_read *);
  /* Optional (set with __tote_read_set_format_data_to_fd): copies up to
   * `max_bytes` of the current entry's data, never reaching past output
   * offset `end`, from the archive descriptor into `fd` at the data's own
   * offset (stored in *offset).  Returns the bytes copied; 0 when nothing
   * can go this way now (bytes wait in the read-ahead buffers, the entry
   * is sparse or used up, the copy was refused): the caller then reads
   * blocks as usual; TOTE_FATAL with the error set (a truncated archive). */
  int64_t (*read_data_to_fd)(struct tote_read *, int fd, int64_t max_bytes, int64_t end,
                             int64_t *offset);
};

struct tote_read : tote {
  struct tote_entry *entry = nullptr;  /* owned; returned by tote_read_next_header */

  /* The archive as a regular file read straight from this descriptor (the
   * fd and named-file sources), or -1: the in-kernel data copy reads from
   * it while no decompression stage sits above the client stage. */
  int source_fd = -1;
  /* The system refused the in-kernel copy once: blocks from then on. */
  bool copy_to_fd_refused = false;
  /* Large reads for the direct copy when the two offsets do not share
   * their place in a page (allocated on first use). */
  std::vector<unsigned char> copy_to_fd_buffer;

  /* Identity of the archive file, so extraction never overwrites it. */
  int64_t skip_file_dev = 0;
  int64_t skip_file_ino = 0;

  /* Data-copy state of tote_read_data. */
  const char *read_data_block = nullptr;
  int64_t read_data_offset = 0;
  int64_t read_data_output_offset = 0;
  size_t read_data_remaining = 0;
  /* The current header failed (TOTE_FAILED or TOTE_RETRY): the caller may
   * still skip or read the entry, but it has no data to give: reads fail
   * with the header's error, a skip does nothing. */
  bool entry_data_unavailable = false;
  /* A failure met after bytes were already copied; reported next call. */
  int read_data_pending_status = TOTE_OK;

  void *client_data = nullptr;  /* borrowed: handed to the callbacks below */
  tote_read_callback *client_reader = nullptr;
  tote_skip_callback *client_skipper = nullptr;
  tote_close_callback *client_closer = nullptr;
  /* Set by the library's own sources that can reposition (a regular file,
   * memory): moves the client's read position to `offset` from where the
   * source started (SEEK_SET) or from its end (SEEK_END) and returns the
   * new position from the start, or -1 with the error set.  Null: the
   * source cannot seek. */
  int64_t (*client_seeker)(struct tote *, void *client_data, int64_t offset, int whence) = nullptr;

  struct tote_read_filter_bidder bidders[TOTE_READ_BIDDER_SLOTS] = {};

  /* Filter options given before open, applied to each stage as bidding
   * makes it (see read/tote_read_filter_ahead.h). */
  std::string filter_options;

  /* Top of the chain (the stage formats read from); null before open. */
  struct tote_read_filter *filter = nullptr;
  /* Owns every stage, client stage first. */
  std::vector<std::unique_ptr<struct tote_read_filter>> filter_stages;

  int64_t header_position = 0;

  struct tote_format_descriptor formats[TOTE_READ_FORMAT_SLOTS] = {};
  struct tote_format_descriptor *format = nullptr;

  /* Set while bidders inspect the top stage: a failed top stage then
   * looks like a short input instead of reporting its failure. */
  bool bidding = false;

  /* The entry the current header was read into (not owned). */
  struct tote_entry *current_entry = nullptr;

  /* Made by the extraction helper on first use; finished at close. */
  std::unique_ptr<tote_read_extract_record> extract;
};

/* First free bidder slot, zeroed; exits the process when all are taken. */
struct tote_read_filter_bidder *__tote_read_get_bidder(struct tote_read *);

/* TOTE_OK, TOTE_WARN when `bid` is already registered; exits the process
 * when all slots are taken. */
int __tote_read_register_format(struct tote_read *,
    std::unique_ptr<tote_read_private_data> state, const char *name,
    int (*bid)(struct tote_read *),
    int (*options)(struct tote_read *, const char *, const char *),
    int (*read_header)(struct tote_read *, struct tote_entry *),
    int (*read_data)(struct tote_read *, const void **, size_t *, int64_t *),
    int (*read_data_skip)(struct tote_read *),
    int (*cleanup)(struct tote_read *));

/* Installs the optional data-to-descriptor operation of the format whose
 * bidder is `bid` (registered already). */
void __tote_read_set_format_data_to_fd(struct tote_read *, int (*bid)(struct tote_read *),
    int64_t (*read_data_to_fd)(struct tote_read *, int, int64_t, int64_t, int64_t *));

/* Opens the handle on a source the library itself provides (descriptor,
 * named file, memory): as tote_read_open2 without an opener, the record
 * is owned by the client stage and handed to the callbacks as their
 * client data; `closer` ends its use (it does not free it). */
int __tote_read_open_source(struct tote_read *, std::unique_ptr<tote_read_private_data> source,
    tote_read_callback *reader, tote_skip_callback *skipper, tote_close_callback *closer);

/* Moves up to `max_bytes` of the current entry's data, never past output
 * offset `end`, from the archive straight into `fd` (a regular file) at
 * the data's own offset, stored in *offset.  Returns the bytes moved;
 * TOTE_RETRY when bytes wait in the read-ahead buffers (read a block the
 * usual way, then ask again); 0 when the rest of this entry cannot go
 * this way (a decompression stage, a source that is not a plain file, a
 * format without the copy, a sparse entry, a refusal by the system):
 * read blocks; TOTE_FATAL with the error set (a truncated archive). */
int64_t __tote_read_data_to_fd(struct tote_read *, int fd, int64_t max_bytes, int64_t end,
                               int64_t *offset);

/* Random access for readers that can use it (a directory at the end of
 * the archive): possible while the source can seek and no decompression
 * stage sits above the client stage. */
bool __tote_read_can_seek(struct tote_read *);
/* Moves the input to `offset` from its start (SEEK_SET) or its end
 * (SEEK_END), dropping everything read ahead; file_position becomes the
 * new offset.  Returns it, or TOTE_FATAL with the error set. */
int64_t __tote_read_seek(struct tote_read *, int64_t offset, int whence);

/* Bytes waiting in the top stage's read-ahead buffers. */
size_t __tote_read_buffered(struct tote_read *);
/* Copies up to `count` bytes of input from the archive descriptor into
 * `fd` at *fd_offset (advanced), inside the system where the two offsets
 * share their place in a page and with large reads and writes otherwise
 * (the in-kernel copy between misaligned offsets is slower), and accounts
 * for them as consumed (stage position, file_position).  Only with
 * nothing buffered and no decompression stage.  Returns the bytes
 * copied (0 at the end of the input), or TOTE_RETRY when the copy cannot
 * be made (too small to be worth it, not a plain file source, refused by
 * the system): nothing was consumed and the block path takes over. */
int64_t __tote_read_copy_to_fd(struct tote_read *, int fd, int64_t *fd_offset, int64_t count);

/* Read-ahead on the top stage (see the contract above). `avail` may be null. */
const void *__tote_read_ahead(struct tote_read *, size_t min, ssize_t *avail);
/* Consumes `count` bytes from the top stage and adds them to file_position.
 * Returns count, or TOTE_FATAL for a negative count or one larger than
 * what the last ahead call made available. */
int64_t __tote_read_consume(struct tote_read *, int64_t count);
/* Skips exactly `count` bytes: returns count, or TOTE_FATAL with
 * "Truncated input file ..." when the input ends first. */
int64_t __tote_read_skip(struct tote_read *, int64_t count);
/* Skips up to `count` bytes; returns what was skipped (short at end of
 * input) or a negative value on error. */
int64_t __tote_read_skip_lenient(struct tote_read *, int64_t count);

/* The same services on any stage; filters use them on their upstream. */
const void *__tote_read_filter_ahead(struct tote_read_filter *, size_t min, ssize_t *avail);
int64_t __tote_read_filter_consume(struct tote_read_filter *, int64_t count);
int64_t __tote_read_filter_skip(struct tote_read_filter *, int64_t count);

/* A failed stage: marks it so and keeps the handle's error text, so
 * every later request beyond its buffered bytes reports the same. */
void __tote_read_fail_stage(struct tote_read_filter *);
/* Sets the handle's error to the failure the stage met. */
void __tote_read_report_failure(struct tote_read_filter *);

/* Option strings over the format slots and the filter stages. */
int __tote_read_apply_format_options(struct tote_read *, const char *text);
int __tote_read_apply_filter_options(struct tote_read *, const char *text);

/* Shared by the descriptor and named-file sources. */
/* read() retried on EINTR. */
ssize_t __tote_read_source_read(int fd, void *buffer, size_t size);
/* Seeks forward over whole blocks, never past the end of a regular file;
 * bytes skipped, 0 when nothing can be skipped, -1 with errno set. */
int64_t __tote_read_source_skip(int fd, size_t block_size, int64_t request);

/* Repositions a regular file whose data starts at `start` (see
 * client_seeker); -1 with errno set on failure. */
int64_t __tote_read_source_seek(int fd, int64_t start, int64_t offset, int whence);

#endif
