/*
 * libtote public interface: handles, status codes, format and compression
 * codes, and the read, write, write-to-disk and read-from-disk calls.
 *
 * Every object is an opaque `struct tote` handle of one of four kinds.
 * Calls return TOTE_OK (0), TOTE_EOF (1) or a negative status; a worse
 * status is a smaller number.  This header is valid C and C++.
 */
#ifndef TOTE_H_INCLUDED
#define TOTE_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <errno.h>
#include <sys/types.h>

#include "tote_version.h"

/* Calls never throw: C++ callers see them as noexcept. */
#ifndef TOTE_NOEXCEPT
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TOTE_NOEXCEPT noexcept
#else
#define TOTE_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct tote;
struct tote_entry;

/* ---- Version ---------------------------------------------------------- */
/* TOTE_VERSION_NUMBER (major * 1000000 + minor * 1000 + patch),
 * TOTE_VERSION_DOTTED ("major.minor.patch") and TOTE_VERSION_STRING
 * ("libtote major.minor.patch") come from tote_version.h, which the build
 * generates and installs beside this header. */
#define TOTE_API_VERSION 2
#define TOTE_API_FEATURE 8

int tote_version_number(void) TOTE_NOEXCEPT;
const char *tote_version_string(void) TOTE_NOEXCEPT;
int tote_version_stamp(void) TOTE_NOEXCEPT;
const char *tote_version(void) TOTE_NOEXCEPT;
int tote_api_version(void) TOTE_NOEXCEPT;
int tote_api_feature(void) TOTE_NOEXCEPT;

/* ---- Status codes ----------------------------------------------------- */
#define TOTE_OK 0
#define TOTE_EOF 1
#define TOTE_RETRY (-10)
#define TOTE_WARN (-20)
#define TOTE_FAILED (-25)
#define TOTE_FATAL (-30)

/* After TOTE_FATAL the handle is unusable, and after TOTE_EOF from
 * tote_read_next_header there is nothing more to read.  A caller may then
 * only ask for the error and positions (the accessors below), close the
 * handle and free it.  Any other call aborts the process with an
 * "INTERNAL ERROR: Function ..." diagnostic, except that a writing
 * handle's tote_write_header, tote_write_data, tote_write_data_from_fd
 * and tote_write_finish_entry return TOTE_FATAL again after TOTE_FATAL.
 * A call given a handle of the wrong kind (a read handle to a write call,
 * or a freed handle) aborts the same way, in any state. */

/* Error numbers besides the platform's errno values. */
#define TOTE_ERRNO_MISC (-1)
#define TOTE_ERRNO_FILE_FORMAT EILSEQ
#define TOTE_ERRNO_PROGRAMMER EINVAL
/* A warning of extraction: the object is complete, but some of its
 * extended attributes, ACLs or file flags were not restored (refused,
 * or not supported by the file system). */
#define TOTE_ERRNO_NOT_RESTORED (-2)

/* ---- Format codes (family in bits 16-23) ------------------------------ */
#define TOTE_FORMAT_BASE_MASK 0xff0000
#define TOTE_FORMAT_CPIO 0x10000
#define TOTE_FORMAT_CPIO_POSIX (TOTE_FORMAT_CPIO | 1)
#define TOTE_FORMAT_CPIO_BIN_LE (TOTE_FORMAT_CPIO | 2)
#define TOTE_FORMAT_CPIO_BIN_BE (TOTE_FORMAT_CPIO | 3)
#define TOTE_FORMAT_CPIO_SVR4_NOCRC (TOTE_FORMAT_CPIO | 4)
#define TOTE_FORMAT_CPIO_SVR4_CRC (TOTE_FORMAT_CPIO | 5)
#define TOTE_FORMAT_SHAR 0x20000
#define TOTE_FORMAT_SHAR_BASE (TOTE_FORMAT_SHAR | 1)
#define TOTE_FORMAT_SHAR_DUMP (TOTE_FORMAT_SHAR | 2)
#define TOTE_FORMAT_TAR 0x30000
#define TOTE_FORMAT_TAR_USTAR (TOTE_FORMAT_TAR | 1)
#define TOTE_FORMAT_TAR_PAX_INTERCHANGE (TOTE_FORMAT_TAR | 2)
#define TOTE_FORMAT_TAR_PAX_RESTRICTED (TOTE_FORMAT_TAR | 3)
#define TOTE_FORMAT_TAR_GNUTAR (TOTE_FORMAT_TAR | 4)
#define TOTE_FORMAT_ISO9660 0x40000
#define TOTE_FORMAT_ISO9660_ROCKRIDGE (TOTE_FORMAT_ISO9660 | 1)
#define TOTE_FORMAT_ZIP 0x50000
#define TOTE_FORMAT_EMPTY 0x60000
#define TOTE_FORMAT_AR 0x70000
#define TOTE_FORMAT_AR_GNU (TOTE_FORMAT_AR | 1)
#define TOTE_FORMAT_AR_BSD (TOTE_FORMAT_AR | 2)
#define TOTE_FORMAT_MTREE 0x80000
#define TOTE_FORMAT_XAR 0xA0000

/* ---- Compression codes ------------------------------------------------ */
#define TOTE_COMPRESSION_NONE 0
#define TOTE_COMPRESSION_GZIP 1
#define TOTE_COMPRESSION_BZIP2 2
#define TOTE_COMPRESSION_COMPRESS 3
#define TOTE_COMPRESSION_PROGRAM 4
#define TOTE_COMPRESSION_LZMA 5
#define TOTE_COMPRESSION_XZ 6
#define TOTE_COMPRESSION_UU 7
#define TOTE_COMPRESSION_RPM 8
#define TOTE_COMPRESSION_ZSTD 9
#define TOTE_COMPRESSION_LZ4 10

/* ---- Extraction flags ------------------------------------------------- */
#define TOTE_EXTRACT_OWNER 0x0001
#define TOTE_EXTRACT_PERM 0x0002
#define TOTE_EXTRACT_TIME 0x0004
#define TOTE_EXTRACT_NO_OVERWRITE 0x0008
#define TOTE_EXTRACT_UNLINK 0x0010
#define TOTE_EXTRACT_ACL 0x0020
#define TOTE_EXTRACT_FFLAGS 0x0040
#define TOTE_EXTRACT_XATTR 0x0080
#define TOTE_EXTRACT_SECURE_SYMLINKS 0x0100
#define TOTE_EXTRACT_SECURE_NODOTDOT 0x0200
#define TOTE_EXTRACT_NO_AUTODIR 0x0400
#define TOTE_EXTRACT_NO_OVERWRITE_NEWER 0x0800
#define TOTE_EXTRACT_SPARSE 0x1000

/* ---- Accessors and error record (any kind of handle) ------------------ */
int tote_errno(struct tote *) TOTE_NOEXCEPT;
const char *tote_error_string(struct tote *) TOTE_NOEXCEPT;
int tote_file_count(struct tote *) TOTE_NOEXCEPT;
int tote_format(struct tote *) TOTE_NOEXCEPT;
const char *tote_format_name(struct tote *) TOTE_NOEXCEPT;
int tote_compression(struct tote *) TOTE_NOEXCEPT;
const char *tote_compression_name(struct tote *) TOTE_NOEXCEPT;
int64_t tote_position_compressed(struct tote *) TOTE_NOEXCEPT;
int64_t tote_position_uncompressed(struct tote *) TOTE_NOEXCEPT;

void tote_clear_error(struct tote *) TOTE_NOEXCEPT;
void tote_set_error(struct tote *, int error_number, const char *format, ...) TOTE_NOEXCEPT
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void tote_copy_error(struct tote *destination, struct tote *source) TOTE_NOEXCEPT;

/* ---- Generic operations (dispatched through the handle's kind) -------- */
int tote_read_close(struct tote *) TOTE_NOEXCEPT;
int tote_read_finish(struct tote *) TOTE_NOEXCEPT;
int tote_write_close(struct tote *) TOTE_NOEXCEPT;
int tote_write_finish(struct tote *) TOTE_NOEXCEPT;
int tote_write_header(struct tote *, struct tote_entry *) TOTE_NOEXCEPT;
int tote_write_finish_entry(struct tote *) TOTE_NOEXCEPT;
ssize_t tote_write_data(struct tote *, const void *buffer, size_t size) TOTE_NOEXCEPT;
ssize_t tote_write_data_block(struct tote *, const void *buffer, size_t size, int64_t offset) TOTE_NOEXCEPT;
/* Archive writers: the current entry's next data, up to `length` bytes read
 * from fd at its offset, as tote_write_data would take them (copied in the
 * kernel where the output allows).  Bytes taken, fewer only at the end of
 * fd or of the entry (0 there); fd's offset moves by exactly that.  A read
 * error on fd returns TOTE_WARN with fd's errno set (the bytes read before
 * it are taken); the archive side fails with TOTE_FAILED (data refused) or
 * TOTE_FATAL (output unusable). */
int64_t tote_write_data_from_fd(struct tote *, int fd, int64_t length) TOTE_NOEXCEPT;

/* ---- Reading (read core and sources) ---------------------------------- */
/* States of a read handle: new (after tote_read_new) -> header (after an
 * open call) -> data (after a header is returned) -> header ... -> eof
 * (after TOTE_EOF from tote_read_next_header); fatal after TOTE_FATAL;
 * closed after tote_read_close.
 *   new:          tote_read_support_*, tote_read_set_*options, open calls
 *   header, data: tote_read_next_header*, tote_read_header_position
 *   data:         tote_read_data*, tote_read_data_skip, tote_read_extract*
 *   any state:    the accessors above, tote_read_close, tote_read_finish
 * Unless said otherwise a call returns TOTE_OK or a negative status with
 * the reason in tote_error_string.  The handle owns every reader and
 * filter registered on it and frees them in tote_read_finish; it never
 * takes ownership of the caller's client data, descriptors or memory. */
/* Client callbacks.  The reader points *block at the next bytes and
 * returns their count (0 at end, negative on error after setting the
 * error record); the skipper skips up to `request` bytes and returns how
 * many (0 when it cannot). */
typedef int tote_open_callback(struct tote *, void *client_data);
typedef ssize_t tote_read_callback(struct tote *, void *client_data, const void **block);
typedef int64_t tote_skip_callback(struct tote *, void *client_data, int64_t request);
typedef int tote_close_callback(struct tote *, void *client_data);

struct tote *tote_read_new(void) TOTE_NOEXCEPT;
/* Every format reader and every decompression filter built in. */
int tote_read_support_format_all(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_all(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_filter_all(struct tote *) TOTE_NOEXCEPT;
/* Accepts a zero-length input as an archive without entries. */
int tote_read_support_format_empty(struct tote *) TOTE_NOEXCEPT;

/* Option strings 'module:key=value,!key,key', before open. */
int tote_read_set_format_options(struct tote *, const char *options) TOTE_NOEXCEPT;
int tote_read_set_filter_options(struct tote *, const char *options) TOTE_NOEXCEPT;
int tote_read_set_options(struct tote *, const char *options) TOTE_NOEXCEPT;

int tote_read_open(struct tote *, void *client_data, tote_open_callback *,
                   tote_read_callback *, tote_close_callback *) TOTE_NOEXCEPT;
int tote_read_open2(struct tote *, void *client_data, tote_open_callback *,
                    tote_read_callback *, tote_skip_callback *,
                    tote_close_callback *) TOTE_NOEXCEPT;
/* Reads from a descriptor the library never closes. */
int tote_read_open_fd(struct tote *, int fd, size_t block_size) TOTE_NOEXCEPT;
/* Reads a named file; null or "" reads standard input. */
int tote_read_open_filename(struct tote *, const char *path, size_t block_size) TOTE_NOEXCEPT;
int tote_read_open_file(struct tote *, const char *path, size_t block_size) TOTE_NOEXCEPT;
/* Reads from memory the caller keeps alive until close; the second form
 * hands it out in blocks of at most read_size bytes. */
int tote_read_open_memory(struct tote *, const void *buffer, size_t size) TOTE_NOEXCEPT;
int tote_read_open_memory2(struct tote *, const void *buffer, size_t size,
                           size_t read_size) TOTE_NOEXCEPT;

/* Next header into the handle's own entry (valid until the next call). */
int tote_read_next_header(struct tote *, struct tote_entry **entry) TOTE_NOEXCEPT;
int tote_read_next_header2(struct tote *, struct tote_entry *entry) TOTE_NOEXCEPT;
int64_t tote_read_header_position(struct tote *) TOTE_NOEXCEPT;

/* Next block of entry data and its offset within the entry; TOTE_EOF at end. */
int tote_read_data_block(struct tote *, const void **buffer, size_t *size,
                         int64_t *offset) TOTE_NOEXCEPT;
/* Copies entry data (holes as zeros): bytes produced, 0 at end, or < 0. */
ssize_t tote_read_data(struct tote *, void *buffer, size_t size) TOTE_NOEXCEPT;
/* Fills the buffer as far as the data goes; TOTE_OK or the failure. */
int tote_read_data_into_buffer(struct tote *, void *buffer, ssize_t size) TOTE_NOEXCEPT;
/* Writes the entry's data to a descriptor, holes as seeks (or zeros). */
int tote_read_data_into_fd(struct tote *, int fd) TOTE_NOEXCEPT;
int tote_read_data_skip(struct tote *) TOTE_NOEXCEPT;

/* Identity of the archive file, so extraction never overwrites it. */
void tote_read_extract_set_skip_file(struct tote *, int64_t device, int64_t inode) TOTE_NOEXCEPT;

/* ---- Reading: decompression filters ----------------------------------- */
/* Each registers one decompression bidder; the stage it wins is pushed on
 * the filter chain.  A read handle has 10 bidder slots: every call takes
 * one, even for a filter already registered (tote_read_support_compression_all
 * takes 9), and a call with no slot left ends the process with exit status
 * 1 and "Fatal Internal Error in libtote: Not enough slots for compression
 * registration".  Format readers have 9 slots (tote_read_support_format_all
 * takes 8); registering one twice is a warning and takes no slot.  gzip, bzip2, xz and lzma check their stream's
 * integrity and fail with TOTE_FATAL on damaged or truncated input. */
int tote_read_support_compression_gzip(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_bzip2(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_xz(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_lzma(struct tote *) TOTE_NOEXCEPT;
/* zstd and lz4 (frames, skippable frames, lz4's legacy frames): frames
 * that follow one another decode as one stream, with their checksums
 * verified.  zstd option "max-window" (bytes, K/M/G suffixes; default
 * 128M) refuses frames that need a larger window. */
int tote_read_support_compression_zstd(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_lz4(struct tote *) TOTE_NOEXCEPT;
/* compress (.Z), uuencode/base64 text, and the RPM package wrapper. */
int tote_read_support_compression_compress(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_uu(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_compression_rpm(struct tote *) TOTE_NOEXCEPT;
/* Decodes through an outside program: the command is split into words at
 * blanks (no shell) and run with "-d" added unless one of its words is
 * "-d".  Without a signature it wins the first bidding round only; with
 * one it bids 8 bits per signature byte when the input starts with it. */
int tote_read_support_compression_program(struct tote *, const char *command) TOTE_NOEXCEPT;
int tote_read_support_compression_program_signature(struct tote *, const char *command,
                                                     const void *signature, size_t length) TOTE_NOEXCEPT;

/* ---- Reading: format readers ------------------------------------------ */
/* Tar: old tar, ustar, GNU (long names, sparse files) and pax with its
 * Solaris variants.  The gnutar form is the same registration. */
int tote_read_support_format_tar(struct tote *) TOTE_NOEXCEPT;
int tote_read_support_format_gnutar(struct tote *) TOTE_NOEXCEPT;
/* Cpio: odc, newc, crc and old binary in either byte order. */
int tote_read_support_format_cpio(struct tote *) TOTE_NOEXCEPT;
/* Zip, read as a stream: stored and deflated entries, CRC-32 checked. */
int tote_read_support_format_zip(struct tote *) TOTE_NOEXCEPT;
/* ISO 9660 images read as a stream, with Rock Ridge, Joliet and zisofs.
 * Options "joliet" and "rockridge" (both on by default). */
int tote_read_support_format_iso9660(struct tote *) TOTE_NOEXCEPT;
/* Ar: common, BSD (#1/ long names) and GNU/SVR4 (// name table). */
int tote_read_support_format_ar(struct tote *) TOTE_NOEXCEPT;
/* Mtree descriptions (text starting "#mtree"); data and attributes the
 * text leaves out come from the described files on disk. */
int tote_read_support_format_mtree(struct tote *) TOTE_NOEXCEPT;
/* Xar: zlib-compressed XML table of contents and a heap of file data
 * stored plain or gzip, bzip2, lzma or xz encoded, SHA-1/MD5 checked. */
int tote_read_support_format_xar(struct tote *) TOTE_NOEXCEPT;

/* ---- Writing (write core, sinks, blocking) ---------------------------- */
/* States of a write handle: new (after tote_write_new) -> header (after an
 * open call) -> data (after tote_write_header) -> header (after
 * tote_write_finish_entry or the next tote_write_header) ...; fatal after
 * TOTE_FATAL; closed after tote_write_close.
 *   new:          tote_write_set_format*, tote_write_set_compression*,
 *                 tote_write_set_*options, block sizes, open calls
 *   header, data: tote_write_header
 *   data:         tote_write_data*, tote_write_finish_entry
 *   any state:    the accessors, tote_write_close, tote_write_finish
 * tote_write_header copies what it needs: the entry stays the caller's.
 * The handle owns its format writer and compression stage and frees them
 * in tote_write_finish (closing first when still open). */
/* Client sink writer: bytes taken (> 0), or 0 or less on failure after
 * setting the handle's error. */
typedef ssize_t tote_write_callback(struct tote *, void *client_data,
                                    const void *buffer, size_t length);

/* A handle in the new state with 10240-byte blocks and no compression. */
struct tote *tote_write_new(void) TOTE_NOEXCEPT;
/* Option strings 'module:key=value,!key,key', before open. */
int tote_write_set_format_options(struct tote *, const char *options) TOTE_NOEXCEPT;
int tote_write_set_compressor_options(struct tote *, const char *options) TOTE_NOEXCEPT;
int tote_write_set_options(struct tote *, const char *options) TOTE_NOEXCEPT;
/* Output block size (before open; negative values are refused) and the
 * granularity the last block is padded to (-1: chosen by the sink). */
int tote_write_set_bytes_per_block(struct tote *, int bytes_per_block) TOTE_NOEXCEPT;
int tote_write_get_bytes_per_block(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_bytes_in_last_block(struct tote *, int bytes_in_last_block) TOTE_NOEXCEPT;
int tote_write_get_bytes_in_last_block(struct tote *) TOTE_NOEXCEPT;
/* Identity of the archive file: an entry with this device and inode is
 * refused with "Can't add archive to itself". */
int tote_write_set_skip_file(struct tote *, int64_t device, int64_t inode) TOTE_NOEXCEPT;
int tote_write_open(struct tote *, void *client_data, tote_open_callback *,
                    tote_write_callback *, tote_close_callback *) TOTE_NOEXCEPT;
/* Writes to a descriptor the library never closes. */
int tote_write_open_fd(struct tote *, int fd) TOTE_NOEXCEPT;
/* Creates or truncates the named file; NULL or "" writes standard output. */
int tote_write_open_filename(struct tote *, const char *path) TOTE_NOEXCEPT;
int tote_write_open_file(struct tote *, const char *path) TOTE_NOEXCEPT;
/* Writes into the caller's buffer; *used receives the archive's length.
 * Fails with ENOMEM once the buffer is full. */
int tote_write_open_memory(struct tote *, void *buffer, size_t size, size_t *used) TOTE_NOEXCEPT;

/* Compression stage: none (plain blocking), or by code / by name
 * ("none", "gzip", "bzip2", "compress", "lzma", "xz", "zstd", "lz4"). */
int tote_write_set_compression_none(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_compression(struct tote *, int compression_code) TOTE_NOEXCEPT;
int tote_write_set_compression_by_name(struct tote *, const char *name) TOTE_NOEXCEPT;

/* ---- Writing: compression stages -------------------------------------- */
/* gzip, bzip2, xz and lzma stages; option "compression-level" takes one
 * digit (gzip 0-9, default zlib's; bzip2 1-9, default 9, 0 taken as 1;
 * xz and lzma 0-6, default 6, 7-9 taken as 6). */
int tote_write_set_compression_gzip(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_compression_bzip2(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_compression_xz(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_compression_lzma(struct tote *) TOTE_NOEXCEPT;
/* zstd: options "compression-level" (1-19, default 3; 20-22 are taken
 * with a warning left in tote_error_string while the call returns
 * TOTE_OK), "threads" (libzstd's workers, 0 = one per core) and "long"
 * (long-distance matching, 128 MiB window); content checksum on.  lz4:
 * "compression-level" 1-12 (default 1), "threads"; frames of 1 MiB with
 * content checksums.  Both give the same bytes for any thread count. */
int tote_write_set_compression_zstd(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_compression_lz4(struct tote *) TOTE_NOEXCEPT;
/* compress (.Z): LZW with 9- to 16-bit codes, no options. */
int tote_write_set_compression_compress(struct tote *) TOTE_NOEXCEPT;
/* Pipes the archive through `command` (looked up on PATH, run without a
 * shell or arguments); its output goes to the client unblocked. */
int tote_write_set_compression_program(struct tote *, const char *command) TOTE_NOEXCEPT;

/* ---- Writing: format writers ------------------------------------------ */
/* By code (a family code picks the family's default writer) or by name
 * (case-sensitive: "ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree",
 * "newc", "odc", "pax", "posix", "shar", "shardump", "ustar", "zip"). */
int tote_write_set_format(struct tote *, int format_code) TOTE_NOEXCEPT;
int tote_write_set_format_by_name(struct tote *, const char *name) TOTE_NOEXCEPT;
int tote_write_set_format_ustar(struct tote *) TOTE_NOEXCEPT;
/* Full pax: every entry gets an extended header.  Restricted pax: only
 * entries that plain ustar cannot hold get one. */
int tote_write_set_format_pax(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_pax_restricted(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_cpio(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_cpio_newc(struct tote *) TOTE_NOEXCEPT;
/* Zip: option "compression" is "deflate" (default) or "store". */
int tote_write_set_format_zip(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_shar(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_shar_dump(struct tote *) TOTE_NOEXCEPT;
/* Mtree: options are keyword names ("sha256", "!gname", "all") and
 * "dironly", "indent", "use-set". */
int tote_write_set_format_mtree(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_ar_bsd(struct tote *) TOTE_NOEXCEPT;
int tote_write_set_format_ar_svr4(struct tote *) TOTE_NOEXCEPT;

/* ---- Write to disk (extraction) --------------------------------------- */
/* A write-to-disk handle has no open call: it starts in the header state;
 * tote_write_close applies the deferred directory fix-ups (modes and
 * times of directories, last), tote_write_finish frees it. */
/* A handle that restores entries onto disk (header, data, finish entry,
 * close, finish as for an archive writer).  Flags are TOTE_EXTRACT_*. */
struct tote *tote_write_disk_new(void) TOTE_NOEXCEPT;
int tote_write_disk_set_options(struct tote *, int flags) TOTE_NOEXCEPT;
/* A file (normally the archive being read) that is never replaced,
 * truncated, unlinked or written through; 0, 0 means none. */
int tote_write_disk_set_skip_file(struct tote *, int64_t device, int64_t inode) TOTE_NOEXCEPT;
/* Name-to-ID lookups: (private data, name, archived ID) -> ID to use.
 * The clean-up runs when the handle is freed or the lookup replaced. */
int tote_write_disk_set_group_lookup(struct tote *, void *private_data,
    int64_t (*lookup)(void *, const char *, int64_t), void (*cleanup)(void *)) TOTE_NOEXCEPT;
int tote_write_disk_set_user_lookup(struct tote *, void *private_data,
    int64_t (*lookup)(void *, const char *, int64_t), void (*cleanup)(void *)) TOTE_NOEXCEPT;
/* Cached lookups in the system's user and group databases. */
int tote_write_disk_set_standard_lookup(struct tote *) TOTE_NOEXCEPT;

/* Restores the read handle's current entry and its data to disk through
 * an internal write-to-disk handle (created on first use, finished when
 * the read handle is closed), or through the caller's handle. */
int tote_read_extract(struct tote *, struct tote_entry *, int flags) TOTE_NOEXCEPT;
int tote_read_extract2(struct tote *, struct tote_entry *, struct tote *disk) TOTE_NOEXCEPT;
/* Called after every block of data written by tote_read_extract. */
void tote_read_extract_set_progress_callback(struct tote *,
    void (*progress)(void *), void *user_data) TOTE_NOEXCEPT;

/* ---- Read from disk --------------------------------------------------- */
/* A read-from-disk handle needs no open: its calls are valid until
 * tote_read_finish frees it (with the lookups' clean-up functions).  It
 * fills the caller's entry and never keeps it. */
struct stat;
/* A handle that fills entries from files on disk, with symbolic-link
 * modes and user and group name lookups (none until one is installed). */
struct tote *tote_read_disk_new(void) TOTE_NOEXCEPT;
/* Logical: follow links; physical: describe the link itself; hybrid:
 * follow (the caller switches to physical below its operands). */
int tote_read_disk_set_symlink_logical(struct tote *) TOTE_NOEXCEPT;
int tote_read_disk_set_symlink_physical(struct tote *) TOTE_NOEXCEPT;
int tote_read_disk_set_symlink_hybrid(struct tote *) TOTE_NOEXCEPT;
/* Non-zero: a regular file with holes gets its data blocks as the entry's
 * sparse map (found with SEEK_DATA/SEEK_HOLE on fd, else on the file
 * opened by its path).  Off by default. */
int tote_read_disk_set_sparse(struct tote *, int find_holes) TOTE_NOEXCEPT;
/* ID-to-name lookups: (private data, ID) -> name or NULL; the name stays
 * the lookup's.  The previous clean-up runs on the previous data first. */
int tote_read_disk_set_gname_lookup(struct tote *, void *private_data,
    const char *(*lookup)(void *, int64_t), void (*cleanup)(void *)) TOTE_NOEXCEPT;
int tote_read_disk_set_uname_lookup(struct tote *, void *private_data,
    const char *(*lookup)(void *, int64_t), void (*cleanup)(void *)) TOTE_NOEXCEPT;
/* Cached lookups in the system's user and group databases. */
int tote_read_disk_set_standard_lookup(struct tote *) TOTE_NOEXCEPT;
const char *tote_read_disk_gname(struct tote *, int64_t gid) TOTE_NOEXCEPT;
const char *tote_read_disk_uname(struct tote *, int64_t uid) TOTE_NOEXCEPT;
/* What is read besides the status, names and link target (a new handle
 * reads attributes, ACLs and file flags; security.selinux only with
 * TOTE_READ_DISK_SELINUX). */
#define TOTE_READ_DISK_XATTRS 0x1
#define TOTE_READ_DISK_ACLS 0x2
#define TOTE_READ_DISK_FFLAGS 0x4
#define TOTE_READ_DISK_SELINUX 0x8
int tote_read_disk_set_metadata(struct tote *, int flags) TOTE_NOEXCEPT;
/* Fills the entry from its source path (else its pathname): status from
 * st when given, else from fd (>= 0), else stat/lstat by the link mode;
 * then owner names, the link target, extended attributes, ACLs and file
 * flags. */
int tote_read_disk_entry_from_file(struct tote *, struct tote_entry *, int fd,
                                   const struct stat *st) TOTE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TOTE_H_INCLUDED */
