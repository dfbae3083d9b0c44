/*
 * Choosing a format writer by code or by name.
 *
 * A family code picks the family's default writer (cpio: odc, shar: plain
 * shar, tar: restricted pax); the ar writers are reachable by name only.
 * Names are compared exactly, case included.
 */
#include <cstring>

#include "write/tote_write_private.h"

namespace {

using format_setter = int (*)(struct tote *);

// The label serves only the error text of call_setter and need not be unique: the full and the
// restricted pax writer both carry "pax".
struct format_by_code {
  int code;
  format_setter setter;
  const char *label;
};

// No separate label is needed here, because the matched name itself goes into the error text.
struct format_by_name {
  const char *name;
  format_setter setter;
};

// The setter's own result is passed through unchanged. A null setter is caught before the call and
// reported under the label, with TOTE_ERRNO_MISC to tell it from the EINVAL of a failed lookup.
int call_setter(struct tote *a, format_setter setter, const char *label) {
  if (setter == nullptr) {
    tote_set_error(a, TOTE_ERRNO_MISC, "The %s format writer is not supported in this build",
                   label);
    return TOTE_FATAL;
  }
  return setter(a);
}

}  // namespace

extern "C" int tote_write_set_format(struct tote *a, int code) noexcept {
  return __tote_guard(a, [&]() -> int {
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format");
    // Family codes and exact codes stand side by side, and the search compares the whole code
    // without masking. A variant with no row of its own is therefore refused even when its family
    // is listed.
    const format_by_code table[] = {
        {TOTE_FORMAT_CPIO, tote_write_set_format_cpio, "cpio"},
        {TOTE_FORMAT_CPIO_SVR4_NOCRC, tote_write_set_format_cpio_newc, "newc"},
        {TOTE_FORMAT_CPIO_POSIX, tote_write_set_format_cpio, "cpio"},
        {TOTE_FORMAT_MTREE, tote_write_set_format_mtree, "mtree"},
        {TOTE_FORMAT_SHAR, tote_write_set_format_shar, "shar"},
        {TOTE_FORMAT_SHAR_BASE, tote_write_set_format_shar, "shar"},
        {TOTE_FORMAT_SHAR_DUMP, tote_write_set_format_shar_dump, "shardump"},
        {TOTE_FORMAT_TAR, tote_write_set_format_pax_restricted, "pax"},
        {TOTE_FORMAT_TAR_PAX_INTERCHANGE, tote_write_set_format_pax, "pax"},
        {TOTE_FORMAT_TAR_PAX_RESTRICTED, tote_write_set_format_pax_restricted, "pax"},
        {TOTE_FORMAT_TAR_USTAR, tote_write_set_format_ustar, "ustar"},
        {TOTE_FORMAT_ZIP, tote_write_set_format_zip, "zip"},
    };
    for (const format_by_code &row : table)
      if (row.code == code) return call_setter(a, row.setter, row.label);
    tote_set_error(a, EINVAL, "No such format");
    return TOTE_FATAL;
  });
}

extern "C" int tote_write_set_format_by_name(struct tote *a, const char *name) noexcept {
  return __tote_guard(a, [&]() -> int {
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_by_name");
    // Several names are aliases: "ar" and "arbsd", "argnu" and "arsvr4", "cpio" and "odc", "pax"
    // and "posix". The name "pax" selects the full pax writer, while TOTE_FORMAT_TAR in the table
    // by code selects the restricted one, which has no name here.
    const format_by_name table[] = {
        {"ar", tote_write_set_format_ar_bsd},
        {"arbsd", tote_write_set_format_ar_bsd},
        {"argnu", tote_write_set_format_ar_svr4},
        {"arsvr4", tote_write_set_format_ar_svr4},
        {"cpio", tote_write_set_format_cpio},
        {"mtree", tote_write_set_format_mtree},
        {"newc", tote_write_set_format_cpio_newc},
        {"odc", tote_write_set_format_cpio},
        {"pax", tote_write_set_format_pax},
        {"posix", tote_write_set_format_pax},
        {"shar", tote_write_set_format_shar},
        {"shardump", tote_write_set_format_shar_dump},
        {"ustar", tote_write_set_format_ustar},
        {"zip", tote_write_set_format_zip},
    };
    // A null name must not reach strcmp; it falls through to the error below.
    if (name != nullptr)
      for (const format_by_name &row : table)
        if (std::strcmp(row.name, name) == 0) return call_setter(a, row.setter, row.name);
    // The conditional keeps a null pointer away from "%s", so a null name is reported like an
    // empty one.
    tote_set_error(a, EINVAL, "No such format '%s'", name != nullptr ? name : "");
    return TOTE_FATAL;
  });
}
