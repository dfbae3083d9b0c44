/*
 * Output-block handling shared by the compressing stages (gzip, bzip2,
 * xz/lzma, compress) and the uncompressed blocking stage.  Each stage
 * collects its output in one buffer of the handle's block size and hands
 * every full buffer to the client writer; at close the held bytes are
 * zero-padded by the last-block rule:
 *
 *   bytes_in_last_block > 0   round up to a multiple of it (at most a block)
 *   bytes_in_last_block <= 0  a full block
 */
#include <cstring>
#include <new>

#include "write/tote_write_private.h"

int __tote_write_allocate_block(tote_write *a, std::vector<unsigned char> &buffer) {
  try {
    buffer.assign(static_cast<size_t>(a->bytes_per_block), 0);
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
    return TOTE_FATAL;
  }
  return TOTE_OK;
}

int __tote_write_last_block(tote_write *a, std::span<unsigned char> buffer, size_t used,
                            bool pad) {
  if (used > buffer.size()) used = buffer.size();
  size_t target = pad ? buffer.size() : used;
  if (pad && a->bytes_in_last_block > 0) {
    size_t unit = static_cast<size_t>(a->bytes_in_last_block);
    target = (used + unit - 1) / unit * unit;
    if (target > buffer.size()) target = buffer.size();
  }
  if (used < target) {
    std::memset(buffer.data() + used, 0, target - used);
    used = target;
  }
  if (used == 0) return TOTE_OK;
  return __tote_write_client_output(a, buffer.data(), used);
}

int __tote_write_compression_level_option(const char *key, const char *value, int *level) {
  if (std::strcmp(key, "compression-level") != 0) return TOTE_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return TOTE_WARN;
  *level = value[0] - '0';
  return TOTE_OK;
}
