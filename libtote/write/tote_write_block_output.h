/*
 * The output block of the chunked compressing stages (gzip, bzip2): the
 * compressed bytes gathered in one buffer of the handle's block size,
 * every full buffer handed to the client writer on the caller's thread,
 * and the held rest left for the last-block rule at the end.
 */
#ifndef TOTE_WRITE_BLOCK_OUTPUT_H_INCLUDED
#define TOTE_WRITE_BLOCK_OUTPUT_H_INCLUDED

#include <cstring>
#include <vector>

#include "write/tote_write_private.h"

struct tote_write_block_output {
  tote_write *handle = nullptr;
  std::vector<unsigned char> buffer;  /* a block, or a run of blocks (see allocate_block) */
  size_t used = 0;

  /* TOTE_OK, or TOTE_FATAL (ENOMEM set) when the buffer cannot be had. */
  int allocate(tote_write *a) {
    handle = a;
    return __tote_write_allocate_block(a, buffer);
  }

  /* Appends bytes; the client output's status for any full block. */
  int put(const unsigned char *p, size_t length) {
    while (length > 0) {
      size_t room = buffer.size() - used;
      size_t piece = length < room ? length : room;
      std::memcpy(buffer.data() + used, p, piece);
      used += piece;
      p += piece;
      length -= piece;
      if (used == buffer.size()) {
        if (__tote_write_client_output(handle, buffer.data(), buffer.size()) != TOTE_OK)
          return TOTE_FATAL;
        used = 0;
      }
    }
    return TOTE_OK;
  }

  /* The held bytes by the last-block rule. */
  int finish(bool pad = true) { return __tote_write_last_block(handle, buffer, used, pad); }
};

#endif
