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

#ifdef __cplusplus
extern "C" {
#endif

struct tote;
struct tote_entry;

/* ---- Version ---------------------------------------------------------- */
#define TOTE_VERSION_NUMBER 2008004
#define TOTE_VERSION_STRING "libtote 2.8.4"
#define TOTE_API_VERSION 2
#define TOTE_API_FEATURE 8

int tote_version_number(void);
const char *tote_version_string(void);
int tote_version_stamp(void);
const char *tote_version(void);
int tote_api_version(void);
int tote_api_feature(void);

/* ---- Status codes ----------------------------------------------------- */
#define TOTE_OK 0
#define TOTE_EOF 1
#define TOTE_RETRY (-10)
#define TOTE_WARN (-20)
#define TOTE_FAILED (-25)
#define TOTE_FATAL (-30)

/* Error numbers besides the platform's errno values. */
#define TOTE_ERRNO_MISC (-1)
#define TOTE_ERRNO_FILE_FORMAT EILSEQ
#define TOTE_ERRNO_PROGRAMMER EINVAL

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
int tote_errno(struct tote *);
const char *tote_error_string(struct tote *);
int tote_file_count(struct tote *);
int tote_format(struct tote *);
const char *tote_format_name(struct tote *);
int tote_compression(struct tote *);
const char *tote_compression_name(struct tote *);
int64_t tote_position_compressed(struct tote *);
int64_t tote_position_uncompressed(struct tote *);

void tote_clear_error(struct tote *);
void tote_set_error(struct tote *, int error_number, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void tote_copy_error(struct tote *destination, struct tote *source);

/* ---- Generic operations (dispatched through the handle's kind) -------- */
int tote_read_close(struct tote *);
int tote_read_finish(struct tote *);
int tote_write_close(struct tote *);
int tote_write_finish(struct tote *);
int tote_write_header(struct tote *, struct tote_entry *);
int tote_write_finish_entry(struct tote *);
ssize_t tote_write_data(struct tote *, const void *buffer, size_t size);
ssize_t tote_write_data_block(struct tote *, const void *buffer, size_t size, int64_t offset);

/* ---- Reading (read core and sources) ---------------------------------- */
/* READ-CORE-SECTION */

/* ---- Reading: decompression filters ----------------------------------- */
/* READ-FILTER-SECTION */

/* ---- Reading: format readers ------------------------------------------ */
/* READ-FORMAT-SECTION */

/* ---- Writing (write core, sinks, blocking) ---------------------------- */
/* WRITE-CORE-SECTION */

/* ---- Writing: compression stages -------------------------------------- */
/* WRITE-FILTER-SECTION */

/* ---- Writing: format writers ------------------------------------------ */
/* WRITE-FORMAT-SECTION */

/* ---- Write to disk (extraction) --------------------------------------- */
/* WRITE-DISK-SECTION */

/* ---- Read from disk --------------------------------------------------- */
/* READ-DISK-SECTION */

#ifdef __cplusplus
}
#endif

#endif /* TOTE_H_INCLUDED */
