/*
 * Choosing a compression stage by code or by name ("none", "gzip",
 * "bzip2", "compress", "lzma", "xz", "zstd", "lz4").  An external program needs its
 * command and has its own setter.
 */
#include <cstring>

#include "write/tote_write_private.h"

namespace {

using stage_setter = int (*)(struct tote *);

// A row whose setter is null describes a stage that can be looked up but not started; call_stage
// turns that case into an error.
struct stage_row {
  int code;
  const char *name;
  stage_setter setter;
};

// The table is a static local, so the returned pointer stays valid after the call. The count comes
// from the array size, so a new row reaches both lookups without another change.
const stage_row *stage_table(size_t *count) {
  static const stage_row table[] = {
      {TOTE_COMPRESSION_NONE, "none", tote_write_set_compression_none},
      {TOTE_COMPRESSION_GZIP, "gzip", tote_write_set_compression_gzip},
      {TOTE_COMPRESSION_BZIP2, "bzip2", tote_write_set_compression_bzip2},
      {TOTE_COMPRESSION_COMPRESS, "compress", tote_write_set_compression_compress},
      {TOTE_COMPRESSION_LZMA, "lzma", tote_write_set_compression_lzma},
      {TOTE_COMPRESSION_XZ, "xz", tote_write_set_compression_xz},
      {TOTE_COMPRESSION_ZSTD, "zstd", tote_write_set_compression_zstd},
      {TOTE_COMPRESSION_LZ4, "lz4", tote_write_set_compression_lz4},
  };
  *count = sizeof table / sizeof table[0];
  return table;
}

// Both lookups end here, so a stage gives the same result whether it was chosen by code or by
// name.
int call_stage(struct tote *a, const stage_row &row) {
  if (row.setter == nullptr) {
    tote_set_error(a, TOTE_ERRNO_MISC, "%s compression is not supported in this build",
                   row.name);
    return TOTE_FATAL;
  }
  return row.setter(a);
}

}  // namespace

// The handle check passes TOTE_STATE_NEW, whereas the format setters pass TOTE_STATE_ANY.
extern "C" int tote_write_set_compression(struct tote *a, int code) noexcept {
  return __tote_guard(a, [&]() -> int {
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression");
    size_t count;
    const stage_row *table = stage_table(&count);
    for (size_t i = 0; i < count; ++i)
      if (table[i].code == code) return call_stage(a, table[i]);
    // An unknown code sets EINVAL, while a listed stage without a setter sets TOTE_ERRNO_MISC;
    // both return TOTE_FATAL.
    tote_set_error(a, EINVAL, "No such compression");
    return TOTE_FATAL;
  });
}

extern "C" int tote_write_set_compression_by_name(struct tote *a, const char *name) noexcept {
  return __tote_guard(a, [&]() -> int {
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_NEW, "tote_write_set_compression_by_name");
    size_t count;
    const stage_row *table = stage_table(&count);
    // strcmp must not see a null pointer, so a null name skips the search and is reported as ''.
    // Matching is exact: "gzip" is found, "GZIP" and "gz" are not.
    if (name != nullptr)
      for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i].name, name) == 0) return call_stage(a, table[i]);
    tote_set_error(a, EINVAL, "No such compression '%s'", name != nullptr ? name : "");
    return TOTE_FATAL;
  });
}
