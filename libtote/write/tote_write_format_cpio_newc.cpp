/*
 * Cpio writer, SVR4 ASCII form without checksum ("newc"): a 110-byte
 * header of the magic "070701" and thirteen 8-digit lower-case hexadecimal
 * fields (ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
 * rdevmajor, rdevminor, namesize, check = 0), the pathname with its NUL
 * padded so that header plus name end on a 4-byte boundary, then the data
 * padded to a multiple of 4.  A symbolic link stores its target as the
 * data.  The archive ends with an entry named "TRAILER!!!".
 *
 * Readers of this format expect the data of a multiply-linked file with
 * its last link; the front end arranges that with the link resolver.
 */
#include <cerrno>
#include <cstring>

#include "write/tote_write_format_cpio_common.h"

namespace {

constexpr size_t kHeaderSize = 110;
constexpr int64_t kMaxField = 0xffffffffLL;

struct newc_state : cpio_write_state {
  uint64_t entry_padding = 0;
};

newc_state &state_of(tote_write *a) {
  return *static_cast<newc_state *>(a->format.format_data.get());
}

/* Eight lower-case hex digits; a negative or too wide value becomes
 * "ffffffff". */
void format_hex(int64_t value, char *p) {
  if (value < 0 || value > kMaxField) {
    std::memset(p, 'f', 8);
    return;
  }
  static const char digits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i) {
    p[i] = digits[value & 0xf];
    value >>= 4;
  }
}

int newc_write_header(tote_write *a, struct tote_entry *entry) {
  newc_state &newc = state_of(a);
  const char *path = nullptr;
  size_t namesize = 0;
  if (__tote_write_cpio_pathname(a, entry, kMaxField, &path, &namesize) != TOTE_OK)
    return TOTE_FAILED;
  const mode_t type = tote_entry_filetype(entry);
  if (type == AE_IFREG && tote_entry_size(entry) > kMaxField) {
    tote_set_error(a, EFBIG, "File is too large for this cpio format");
    return TOTE_FAILED;
  }
  /* A negative size would be padded out as an endless run of zeros. */
  if (type == AE_IFREG && tote_entry_size(entry) < 0) {
    tote_set_error(a, ERANGE, "File size out of range");
    return TOTE_FAILED;
  }
  const char *symlink = tote_entry_symlink(entry);
  const bool has_target = symlink != nullptr && symlink[0] != '\0';
  const size_t target_length = has_target ? std::strlen(symlink) : 0;

  int result = TOTE_OK;
  const int64_t ino = tote_entry_ino64(entry);
  if (ino > kMaxField) {
    tote_set_error(a, ERANGE, "large inode number truncated");
    result = TOTE_WARN;
  }
  if (type != AE_IFREG) tote_entry_set_size(entry, 0);

  char h[kHeaderSize];
  std::memcpy(h, "070701", 6);
  format_hex(ino & kMaxField, h + 6);
  format_hex(static_cast<int64_t>(tote_entry_mode(entry)), h + 14);
  format_hex(static_cast<uint32_t>(tote_entry_uid(entry)), h + 22);
  format_hex(static_cast<uint32_t>(tote_entry_gid(entry)), h + 30);
  format_hex(tote_entry_nlink(entry), h + 38);
  format_hex(tote_entry_mtime(entry), h + 46);
  format_hex(has_target ? static_cast<int64_t>(target_length) : tote_entry_size(entry), h + 54);
  format_hex(static_cast<int64_t>(tote_entry_devmajor(entry)), h + 62);
  format_hex(static_cast<int64_t>(tote_entry_devminor(entry)), h + 70);
  int64_t rmajor = 0, rminor = 0;
  if (type == AE_IFBLK || type == AE_IFCHR) {
    rmajor = static_cast<int64_t>(tote_entry_rdevmajor(entry));
    rminor = static_cast<int64_t>(tote_entry_rdevminor(entry));
  }
  format_hex(rmajor, h + 78);
  format_hex(rminor, h + 86);
  format_hex(static_cast<int64_t>(namesize), h + 94);
  format_hex(0, h + 102);

  if (__tote_write_output(a, h, kHeaderSize) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_output(a, path, namesize) != TOTE_OK) return TOTE_FATAL;
  const uint64_t name_pad = (0 - (kHeaderSize + namesize)) & 3;
  if (name_pad > 0 && __tote_write_nulls(a, name_pad) != TOTE_OK) return TOTE_FATAL;

  newc.entry_bytes_remaining = static_cast<uint64_t>(tote_entry_size(entry));
  newc.entry_padding = (0 - newc.entry_bytes_remaining) & 3;

  if (has_target) {
    if (__tote_write_output(a, symlink, target_length) != TOTE_OK) return TOTE_FATAL;
    int r = __tote_write_nulls(a, (0 - target_length) & 3);
    if (r != TOTE_OK) return r;
  }
  return result;
}

int newc_finish_entry(tote_write *a) {
  newc_state &newc = state_of(a);
  int r = __tote_write_cpio_fill_data(a);
  if (r != TOTE_OK) return r;
  r = __tote_write_nulls(a, newc.entry_padding);
  newc.entry_padding = 0;
  return r;
}

int newc_finish(tote_write *a) {
  return __tote_write_cpio_trailer(a, newc_write_header);
}

}  // namespace

extern "C" int tote_write_set_format_cpio_newc(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_cpio_newc");
    __tote_write_replace_format(a);
    if (__tote_write_cpio_install(a, __tote_write_new_record<newc_state>(a, "Can't allocate cpio data"),
                                  newc_write_header, newc_finish_entry, newc_finish) != TOTE_OK)
      return TOTE_FATAL;
    a->format_code = TOTE_FORMAT_CPIO_SVR4_NOCRC;
    a->format_name = "SVR4 cpio nocrc";
    return TOTE_OK;
  });
}
