/*
 * Descriptor I/O shared by every part of the library and the front ends:
 * reads retried when a signal interrupts them, and writes looped until
 * every byte went out.  Nothing here touches a handle; callers set their
 * own error texts from errno.
 */
#ifndef TOTE_IO_H_INCLUDED
#define TOTE_IO_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* read() retried on EINTR: its result. */
ssize_t __tote_io_read(int fd, void *buffer, size_t size);
/* pread() retried on EINTR: its result. */
ssize_t __tote_io_pread(int fd, void *buffer, size_t size, int64_t offset);
/* Reads until `size` bytes arrived or the input ended: the count (short
 * only at the end), or -1 with errno set (bytes read before the error are
 * in buffer and lost to the count). */
ssize_t __tote_io_read_full(int fd, void *buffer, size_t size);
/* Writes all of buffer, retrying on EINTR and looping over short writes:
 * `size`, or -1 with errno set (EIO when write() returned 0). */
ssize_t __tote_io_write_all(int fd, const void *buffer, size_t size);
/* pwrite() of all of buffer at offset, looped the same way. */
ssize_t __tote_io_pwrite_all(int fd, const void *buffer, size_t size, int64_t offset);
/* close(); EINTR counts as closed (the descriptor is gone on Linux).
 * 0, or -1 with errno set. */
int __tote_io_close(int fd);

#endif
