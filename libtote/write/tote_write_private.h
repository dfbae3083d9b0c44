/*
 * The writing kind of handle and the two interfaces it drives:
 *
 *   format writer  --write()-->  compression stage  --client_writer-->  sink
 *
 * A format writer (ustar, pax, cpio, zip, shar, mtree, ar) turns entries and
 * their data into archive bytes and hands every byte to the stage through
 * __tote_write_output().  The stage (plain blocking, gzip, bzip2, xz, lzma,
 * compress or an external program) transforms them and delivers them to
 * the client writer.  Both keep their private state in records derived from
 * tote_write_private_data, owned by the handle through std::unique_ptr.
 *
 * Writing a new format writer:
 *   1. derive the state record from tote_write_private_data;
 *   2. the setter is noexcept and runs its body through __tote_guard();
 *      it starts with __tote_check_magic(..., TOTE_STATE_ANY, name), then
 *      calls __tote_write_replace_format() (it runs the
 *      previous writer's destroy and clears its operations), then fill
 *      a->format (format_data, format_name, operations), a->pad_uncompressed,
 *      a->format_code and a->format_name;
 *   3. emit bytes only through __tote_write_output() / __tote_write_nulls().
 *
 * Writing a new compression stage:
 *   1. the setter (noexcept, its body through __tote_guard()) starts with
 *      __tote_check_magic(..., TOTE_STATE_NEW, name),
 *      then calls __tote_write_replace_compressor() and installs at least
 *      `init` (and optionally `options` and a `config` record);
 *   2. `init` calls __tote_write_client_open() first, then allocates
 *      `data` and installs `write` and `finish`;
 *   3. deliver output with __tote_write_client_output(), which loops until
 *      the client writer has taken everything and counts raw_position;
 *   4. `finish` flushes, pads the last block, and resets `data` and
 *      `config`; it must return TOTE_OK without writing when `data` is null.
 *   A stage that collects its output in one block-sized buffer uses the
 *   shared helpers below for the buffer, the uncompressed padding and the
 *   last block.
 */
#ifndef TOTE_WRITE_PRIVATE_H_INCLUDED
#define TOTE_WRITE_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/tote_private.h"

struct tote_write;

/* Base of every stage and format-writer state record. */
struct tote_write_private_data {
  virtual ~tote_write_private_data() = default;
};

/* The compression stage slot. */
struct tote_write_compressor {
  std::unique_ptr<tote_write_private_data> data;    /* running stage's state */
  std::unique_ptr<tote_write_private_data> config;  /* made by the setter */
  int (*init)(tote_write *) = nullptr;
  /* value is null for a negated option; a negative result: unsupported */
  int (*options)(tote_write *, const char *key, const char *value) = nullptr;
  int (*finish)(tote_write *) = nullptr;
  /* TOTE_OK or TOTE_FATAL; adds length to file_position */
  int (*write)(tote_write *, const void *buffer, size_t length) = nullptr;
};

/* The format writer slot. */
struct tote_write_format {
  std::unique_ptr<tote_write_private_data> format_data;
  const char *format_name = nullptr;  /* module name matched by options */
  int (*options)(tote_write *, const char *key, const char *value) = nullptr;
  int (*finish)(tote_write *) = nullptr;   /* archive trailer */
  int (*destroy)(tote_write *) = nullptr;  /* frees format_data */
  int (*finish_entry)(tote_write *) = nullptr;
  int (*write_header)(tote_write *, struct tote_entry *) = nullptr;
  /* bytes accepted (may be fewer than length) or a negative status */
  ssize_t (*write_data)(tote_write *, const void *buffer, size_t length) = nullptr;
  /* Optional, for writers that store entry data byte for byte: counts
   * `taken` bytes the core delivered to the stage on the writer's behalf,
   * then returns how many more the current entry takes as they come, or
   * -1 when this entry's data is not stored verbatim (the core then hands
   * it to write_data).  Called with 0 to ask. */
  int64_t (*verbatim_data)(tote_write *, uint64_t taken) = nullptr;
};

struct tote_write : tote {
  /* Identity of the archive file itself (0: unknown). */
  int64_t skip_file_dev = 0;
  int64_t skip_file_ino = 0;

  /* Zero bytes for padding; null_length bytes long. */
  std::vector<unsigned char> nulls;
  size_t null_length = 1024;

  tote_open_callback *client_opener = nullptr;
  tote_write_callback *client_writer = nullptr;
  tote_close_callback *client_closer = nullptr;
  void *client_data = nullptr;

  int bytes_per_block = 10240;
  int bytes_in_last_block = -1;  /* -1: not chosen yet */
  int pad_uncompressed = 0;

  /* Set only by a header the format writer accepted; cleared when the
   * entry is finished.  Data and finish-entry act only on an open entry. */
  bool entry_open = false;

  /* The sink's descriptor when it is a regular file opened without
   * O_APPEND (set by the file and descriptor sinks' open), else -1: the
   * blocking stage then writes long runs of blocks at once and may copy
   * file data in the kernel. */
  int sink_fd = -1;
  /* The in-kernel copy failed as unsupported before it ever worked on
   * this handle: file data is read and written instead. */
  /* The sink is a character or block device (a tape, a disk, a
   * terminal, /dev/null), set by the file and descriptor sinks' open: only
   * there does a compressed stream end with a padded last block. */
  bool sink_is_device = false;
  bool copy_range_refused = false;
  bool copy_range_worked = false;
  /* Read buffer of tote_write_data_from_fd where no long run buffer
   * serves, made once (__tote_write_fd_copy_buffer). */
  std::vector<unsigned char> fd_copy_buffer;

  tote_write_compressor compressor;
  tote_write_format format;
};

static inline tote_write *tote_write_cast(struct tote *a) {
  return static_cast<tote_write *>(a);
}

/* ---- Services for format writers -------------------------------------- */

/* Hands bytes to the compression stage; TOTE_FATAL with an error when the
 * stage was never opened. */
int __tote_write_output(tote_write *, const void *buffer, size_t length);
/* Writes count zero bytes through the stage. */
int __tote_write_nulls(tote_write *, uint64_t count);
/* Runs the installed writer's destroy with its operations already cleared,
 * then releases its state; every format setter calls this first. */
void __tote_write_replace_format(tote_write *);

/* ---- Services for compression stages ---------------------------------- */

/* Calls the client opener, if any; its status. */
int __tote_write_client_open(tote_write *);
/* Delivers every byte to the client writer, looping over short writes and
 * adding to raw_position; TOTE_OK, or TOTE_FATAL when the writer failed
 * (an error is set when the writer set none, or when there is no writer). */
int __tote_write_client_output(tote_write *, const void *buffer, size_t length);
/* read() of an entry's source descriptor, retried on EINTR. */
ssize_t __tote_write_source_read(int fd, void *buffer, size_t length);
/* The handle's read buffer for entry data from a descriptor
 * (fd_copy_buffer), made on first use; null with an error set when it
 * cannot be. */
unsigned char *__tote_write_fd_copy_buffer(tote_write *);
/* Clears the stage slot (operations, config, data); every compression
 * setter calls this first. */
void __tote_write_replace_compressor(tote_write *);
/* The uncompressed blocking stage's init; the write core uses it to tell
 * the uncompressed stage from compressing ones. */
int __tote_write_blocking_init(tote_write *);
/* Plain blocking stage only: appends up to `length` bytes read from fd
 * (at its offset) to the stream, exactly as __tote_write_output would
 * with those bytes; whole blocks are copied in the kernel when sink_fd
 * allows.  *taken: bytes appended, fewer than length only at the end of
 * fd; fd's offset moves by *taken.  TOTE_OK; TOTE_WARN after a read error
 * on fd (its errno and a message set); TOTE_FATAL when the output failed. */
int __tote_write_blocking_from_fd(tote_write *, int fd, uint64_t length, uint64_t *taken);

/* ---- Shared by the compressing stages -------------------------------- */

/* TOTE_OK when a client writer is registered; otherwise sets
 * (error_number, message) and returns TOTE_FATAL.  message null: the
 * standard "No write callback is registered?" text. */
int __tote_write_require_client(tote_write *, int error_number = TOTE_ERRNO_PROGRAMMER,
                                const char *message = nullptr);
/* Sizes buffer to one output block (bytes_per_block zero bytes), or to a
 * run of whole blocks of about 1 MiB for a regular-file sink (sink_fd);
 * TOTE_OK, or TOTE_FATAL with ENOMEM set. */
int __tote_write_allocate_block(tote_write *, std::vector<unsigned char> &buffer);
/* How long the last block is: `used` held bytes of a block of `block`
 * bytes, zero-padded (pad) up to a multiple of bytes_in_last_block when
 * that is positive, else to the whole block; never beyond the block. */
size_t __tote_write_last_block_length(size_t used, size_t block, int bytes_in_last_block,
                                      bool pad);
/* A compressing stage's last block: the first used bytes of buffer.  The
 * compressed stream is padded by the last-block rule above only when pad
 * is set and the sink is a device (sink_is_device); everywhere else
 * (regular files, pipes, sockets, memory, callbacks) it ends exactly where
 * the compressed data ends, since readers of compressed streams take
 * trailing zeros for damage.  Nothing is written when no bytes remain.
 * The client output's status. */
int __tote_write_last_block(tote_write *, std::span<unsigned char> buffer, size_t used,
                            bool pad = true);
/* The uncompressed stage's last block: always padded by the rule. */
int __tote_write_last_block_uncompressed(tote_write *, std::span<unsigned char> buffer,
                                         size_t used);
/* Reads a "compression-level" option: a single digit.  TOTE_OK with
 * *level set, or TOTE_WARN for another key or a malformed value. */
int __tote_write_compression_level_option(const char *key, const char *value, int *level);

/* Makes a stage's state or config record; null, with (ENOMEM, message)
 * set, when memory runs out. */
template <class Record>
std::unique_ptr<Record> __tote_write_new_record(tote_write *a, const char *message) {
  try {
    return std::make_unique<Record>();
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "%s", message);
    return nullptr;
  }
}

/* The body of a compressing stage's setter, after its magic check:
 * clears the slot, makes the stage's Config record (TOTE_FATAL with
 * ENOMEM set when memory runs out), installs the operations and names the
 * handle's compression. */
template <class Config>
int __tote_write_install_compressor(tote_write *a, int (*init)(tote_write *),
                                    int (*options)(tote_write *, const char *, const char *),
                                    int (*finish)(tote_write *), int code, const char *name) {
  __tote_write_replace_compressor(a);
  a->compressor.config = __tote_write_new_record<Config>(a, "Out of memory");
  if (a->compressor.config == nullptr) return TOTE_FATAL;
  a->compressor.init = init;
  a->compressor.options = options;
  a->compressor.finish = finish;
  a->compression_code = code;
  a->compression_name = name;
  return TOTE_OK;
}

/* When the format writer asks for it (pad_uncompressed), pads the
 * uncompressed stream with zeros to a whole number of the handle's blocks
 * (bytes_per_block, whatever size the stage's output writes have).  fed:
 * the uncompressed bytes fed so far; feed(bytes, length) takes the zeros
 * in pieces of at most null_length bytes and returns a status. */
template <class Feed>
int __tote_write_pad_uncompressed(tote_write *a, uint64_t fed, Feed &&feed) {
  const size_t block = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block) : 0;
  if (!a->pad_uncompressed || block == 0) return TOTE_OK;
  size_t pad = static_cast<size_t>((block - fed % block) % block);
  while (pad > 0) {
    size_t piece = pad < a->null_length ? pad : a->null_length;
    if (feed(a->nulls.data(), piece) != TOTE_OK) return TOTE_FATAL;
    pad -= piece;
  }
  return TOTE_OK;
}

/* ---- Services for the ready-made sinks ------------------------------- */

/* Writes all of buffer to fd, retrying on EINTR and looping over short
 * writes; the count, or -1 with (errno, "Write error") set on a. */
ssize_t __tote_write_fd_all(tote_write *, int fd, const void *buffer, size_t length);
/* Called by a sink's open for a regular-file descriptor: makes it the
 * handle's sink_fd unless it appends. */
void __tote_write_note_regular_sink(tote_write *, int fd);

/* ---- Tar header record shared by the ustar and pax writers ------------ */

/* Fills one 512-byte ustar record from entry.  tartype: typeflag to force,
 * or -1 to derive it.  strict: ustar limits (else octal may fill the field
 * and base-256 is used).  TOTE_OK or TOTE_FAILED, errors set on a. */
int __tote_write_format_header_ustar(tote_write *a, char record[512],
                                     struct tote_entry *entry, int tartype,
                                     int strict);

#endif
