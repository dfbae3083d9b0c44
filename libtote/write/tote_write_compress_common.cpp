/*
 * Output-block handling shared by the compressing stages (gzip, bzip2,
 * xz/lzma, compress) and the uncompressed blocking stage.  Each stage
 * collects its output in one buffer of the handle's block size (a run of
 * whole blocks of about 1 MiB when the sink is a regular file, where the
 * number of writes is all a block size could change) and hands every
 * full buffer to the client writer; at close the held bytes are
 * zero-padded by the last-block rule:
 *
 *   bytes_in_last_block > 0   round up to a multiple of it (at most a block)
 *   bytes_in_last_block <= 0  a full block
 *
 * The uncompressed stream always follows the rule.  A compressed stream
 * follows it only on a character or block device (a tape drive wants
 * whole blocks); on every other sink it ends with its last compressed
 * byte, because decompressors read zeros after the end of the stream as
 * trailing garbage or a truncated next member.
 */
#include <cstring>
#include <new>

#include "write/tote_write_private.h"

/* Bytes per write to a regular-file sink, rounded down to whole blocks;
 * a device (or a pipe, or a callback) gets one block per write. */
constexpr size_t kRegularFileRun = 1024 * 1024;

int __tote_write_allocate_block(tote_write *a, std::vector<unsigned char> &buffer) {
  size_t length = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block) : 0;
  if (a->sink_fd >= 0 && !a->sink_is_device && length > 0 && length < kRegularFileRun)
    length = kRegularFileRun / length * length;
  try {
    buffer.assign(length, 0);
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
    return TOTE_FATAL;
  }
  return TOTE_OK;
}

size_t __tote_write_last_block_length(size_t used, size_t block, int bytes_in_last_block,
                                      bool pad) {
  if (used > block) used = block;
  if (!pad) return used;
  if (bytes_in_last_block <= 0) return block;
  size_t unit = static_cast<size_t>(bytes_in_last_block);
  size_t target = used / unit * unit + (used % unit != 0 ? unit : 0);
  return target > block ? block : target;
}

namespace {

int write_padded(tote_write *a, std::span<unsigned char> buffer, size_t used, bool pad) {
  size_t length = __tote_write_last_block_length(used, buffer.size(), a->bytes_in_last_block, pad);
  if (used > buffer.size()) used = buffer.size();
  if (used < length) std::memset(buffer.data() + used, 0, length - used);
  if (length == 0) return TOTE_OK;
  return __tote_write_client_output(a, buffer.data(), length);
}

}  // namespace

int __tote_write_last_block(tote_write *a, std::span<unsigned char> buffer, size_t used,
                            bool pad) {
  return write_padded(a, buffer, used, pad && a->sink_is_device);
}

int __tote_write_last_block_uncompressed(tote_write *a, std::span<unsigned char> buffer,
                                         size_t used) {
  return write_padded(a, buffer, used, true);
}

int __tote_write_compression_level_option(const char *key, const char *value, int *level) {
  if (std::strcmp(key, "compression-level") != 0) return TOTE_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return TOTE_WARN;
  *level = value[0] - '0';
  return TOTE_OK;
}
