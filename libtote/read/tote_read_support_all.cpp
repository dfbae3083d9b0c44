/*
 * Registers every built-in format reader and decompression filter, in
 * the order that settles their ties.
 */
#include "read/tote_read_private.h"

int tote_read_support_format_all(struct tote *a) noexcept {
  return __tote_guard(a, [&] {
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_all");
    /* Registration order settles equal bids.  Results are ignored: a
     * reader already registered just warns. */
    tote_read_support_format_ar(a);
    tote_read_support_format_cpio(a);
    tote_read_support_format_empty(a);
    tote_read_support_format_iso9660(a);
    tote_read_support_format_mtree(a);
    tote_read_support_format_tar(a);
    tote_read_support_format_zip(a);
    tote_read_support_format_xar(a);
    return TOTE_OK;
  });
}

int tote_read_support_compression_all(struct tote *a) noexcept {
  return __tote_guard(a, [&] {
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_compression_all");
    /* Ties go to the earlier registration. */
    tote_read_support_compression_bzip2(a);
    tote_read_support_compression_compress(a);
    tote_read_support_compression_gzip(a);
    tote_read_support_compression_lzma(a);
    tote_read_support_compression_xz(a);
    tote_read_support_compression_uu(a);
    tote_read_support_compression_rpm(a);
    tote_read_support_compression_zstd(a);
    tote_read_support_compression_lz4(a);
    tote_clear_error(a);
    return TOTE_OK;
  });
}

int tote_read_support_filter_all(struct tote *a) noexcept {
  return __tote_guard(a, [&] {
    return tote_read_support_compression_all(a);
  });
}
