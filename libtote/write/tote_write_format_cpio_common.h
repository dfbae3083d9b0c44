/*
 * What the two cpio writers (odc and newc) share: the entry's pathname
 * checks, the data path with its byte count, zero-filling data the caller
 * did not supply, the "TRAILER!!!" entry that ends the archive, and the
 * set-up of the format slot.  Each writer's state record derives from
 * cpio_write_state.
 */
#ifndef TOTE_WRITE_FORMAT_CPIO_COMMON_H_INCLUDED
#define TOTE_WRITE_FORMAT_CPIO_COMMON_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>

#include "write/tote_write_private.h"

struct cpio_write_state : tote_write_private_data {
  uint64_t entry_bytes_remaining = 0;  /* data the entry's header promised */
};

/* The entry's pathname, which must be present and whose length plus its
 * NUL (*namesize) must not pass max_namesize.  TOTE_OK, or TOTE_FAILED
 * with an error set. */
int __tote_write_cpio_pathname(tote_write *, struct tote_entry *, int64_t max_namesize,
                               const char **path, size_t *namesize);
/* Format-slot operations both writers use as they stand. */
ssize_t __tote_write_cpio_data(tote_write *, const void *buffer, size_t length);
int64_t __tote_write_cpio_verbatim_data(tote_write *, uint64_t taken);
/* Writes zeros for the rest of the entry's promised data. */
int __tote_write_cpio_fill_data(tote_write *);
/* Writes the trailer entry through the writer's own header function. */
int __tote_write_cpio_trailer(tote_write *,
                              int (*write_header)(tote_write *, struct tote_entry *));
/* Installs state (null: it could not be made) and the operations in the
 * format slot; the setter calls __tote_write_replace_format() first and
 * sets format_code and format_name after.  TOTE_OK or TOTE_FATAL. */
int __tote_write_cpio_install(tote_write *, std::unique_ptr<cpio_write_state> state,
                              int (*write_header)(tote_write *, struct tote_entry *),
                              int (*finish_entry)(tote_write *), int (*finish)(tote_write *));

#endif
