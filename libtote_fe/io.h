/*
 * Descriptor I/O for the front ends: the library's own loops (reads
 * retried on EINTR, writes finished over short counts), so that no front
 * end writes them again.
 */
#ifndef TOFE_IO_H_INCLUDED
#define TOFE_IO_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

ssize_t tofe_read(int fd, void *buffer, size_t size);
ssize_t tofe_read_full(int fd, void *buffer, size_t size);
ssize_t tofe_write_all(int fd, const void *buffer, size_t size);
/* open() retried on EINTR (opening a FIFO or a device may be interrupted):
 * the descriptor, or -1 with errno set. */
int tofe_open(const char *path, int flags, mode_t mode = 0);

#endif
