/*
 * Cpio writer, portable ASCII form ("odc"): a 76-byte header of octal
 * fields (magic "070707", dev, ino, mode, uid, gid, nlink, rdev: 6 digits;
 * mtime: 11; namesize: 6; filesize: 11), the pathname with its NUL, then
 * the data, without any padding.  A symbolic link stores its target as
 * the data.  The archive ends with an entry named "TRAILER!!!".
 *
 * Inode numbers are renumbered from 1 so that they fit six octal digits:
 * a file with one link always gets a fresh number, every link of a
 * multiply-linked file the number its (device, inode) got first.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "write/tote_write_format_cpio_common.h"

namespace {

constexpr size_t kHeaderSize = 76;
constexpr int64_t kMaxIno = 0777777;           /* six octal digits */
constexpr int64_t kMaxFileSize = 077777777777;  /* eleven octal digits */
constexpr int64_t kMaxNameSize = 0777777;

struct odc_state : cpio_write_state {
  int64_t ino_next = 0;
  std::map<std::pair<int64_t, int64_t>, int64_t> ino_table;
  bool dev_warned = false;
};

odc_state &state_of(tote_write *a) { return *static_cast<odc_state *>(a->format.format_data.get()); }

/* Octal, right-aligned with leading zeros; a value that is negative or
 * too wide is written as all sevens.  Returns false in that case. */
bool format_octal(int64_t value, char *p, int digits) {
  bool fits = value >= 0;
  if (fits) {
    int64_t limit = 1;
    for (int i = 0; i < digits; ++i) limit *= 8;
    fits = value < limit;
  }
  if (!fits) {
    std::memset(p, '7', static_cast<size_t>(digits));
    return false;
  }
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  return true;
}

/* 0 for an inode of 0 (the trailer); -1 when the table cannot grow. */
int64_t synthesize_ino_value(odc_state &odc, struct tote_entry *entry) {
  const int64_t ino = tote_entry_ino64(entry);
  if (ino == 0) return 0;
  if (tote_entry_nlink(entry) < 2) return ++odc.ino_next;
  const auto key = std::make_pair(static_cast<int64_t>(tote_entry_dev(entry)), ino);
  auto found = odc.ino_table.find(key);
  if (found != odc.ino_table.end()) return found->second;
  try {
    odc.ino_table.emplace(key, odc.ino_next + 1);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return ++odc.ino_next;
}

int odc_write_header(tote_write *a, struct tote_entry *entry) {
  odc_state &odc = state_of(a);
  const char *path = nullptr;
  size_t namesize = 0;
  if (__tote_write_cpio_pathname(a, entry, kMaxNameSize, &path, &namesize) != TOTE_OK)
    return TOTE_FAILED;
  const mode_t type = tote_entry_filetype(entry);
  const char *symlink = tote_entry_symlink(entry);
  const bool has_target = symlink != nullptr && symlink[0] != '\0';
  if (type == AE_IFREG && tote_entry_size(entry) > kMaxFileSize) {
    tote_set_error(a, EFBIG, "File is too large for this cpio format");
    return TOTE_FAILED;
  }
  /* A negative size would be padded out as an endless run of zeros. */
  if (type == AE_IFREG && tote_entry_size(entry) < 0) {
    tote_set_error(a, ERANGE, "File size out of range");
    return TOTE_FAILED;
  }

  int64_t ino = synthesize_ino_value(odc, entry);
  if (ino < 0) {
    tote_set_error(a, ENOMEM, "No memory for ino translation table");
    return TOTE_FATAL;
  }
  if (ino > kMaxIno) {
    tote_set_error(a, ERANGE, "Too many files for this cpio format");
    return TOTE_FATAL;
  }

  if (type != AE_IFREG) tote_entry_set_size(entry, 0);

  int result = TOTE_OK;
  char h[kHeaderSize];
  std::memcpy(h, "070707", 6);
  if (!format_octal(static_cast<int64_t>(tote_entry_dev(entry)), h + 6, 6) && !odc.dev_warned) {
    /* Inode numbers are renumbered, so links still pair up; only the
     * device number itself is lost. */
    odc.dev_warned = true;
    tote_set_error(a, ERANGE, "Device number too large for this cpio format; written as 777777");
    result = TOTE_WARN;
  }
  format_octal(ino, h + 12, 6);
  format_octal(static_cast<int64_t>(tote_entry_mode(entry)), h + 18, 6);
  format_octal(static_cast<int32_t>(tote_entry_uid(entry)), h + 24, 6);
  format_octal(static_cast<int32_t>(tote_entry_gid(entry)), h + 30, 6);
  format_octal(tote_entry_nlink(entry), h + 36, 6);
  int64_t rdev = 0;
  if (type == AE_IFBLK || type == AE_IFCHR) rdev = static_cast<int64_t>(tote_entry_rdev(entry));
  if (!format_octal(rdev, h + 42, 6)) {
    tote_set_error(a, ERANGE, "Device number of %s too large for this cpio format", path);
    result = TOTE_WARN;
  }
  format_octal(tote_entry_mtime(entry), h + 48, 11);
  format_octal(static_cast<int64_t>(namesize), h + 59, 6);
  const int64_t filesize = has_target ? static_cast<int64_t>(std::strlen(symlink))
                                      : tote_entry_size(entry);
  format_octal(filesize, h + 65, 11);

  if (__tote_write_output(a, h, kHeaderSize) != TOTE_OK) return TOTE_FATAL;
  if (__tote_write_output(a, path, namesize) != TOTE_OK) return TOTE_FATAL;
  odc.entry_bytes_remaining = static_cast<uint64_t>(tote_entry_size(entry));
  if (has_target) {
    int r = __tote_write_output(a, symlink, std::strlen(symlink));
    if (r != TOTE_OK) return r;
  }
  return result;
}

int odc_finish(tote_write *a) {
  return __tote_write_cpio_trailer(a, odc_write_header);
}

}  // namespace

extern "C" int tote_write_set_format_cpio(struct tote *handle) noexcept {
  return __tote_guard(handle, [&]() -> int {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_cpio");
    __tote_write_replace_format(a);
    if (__tote_write_cpio_install(a, __tote_write_new_record<odc_state>(a, "Can't allocate cpio data"),
                                  odc_write_header, __tote_write_cpio_fill_data, odc_finish) != TOTE_OK)
      return TOTE_FATAL;
    a->format_code = TOTE_FORMAT_CPIO_POSIX;
    a->format_name = "POSIX cpio";
    return TOTE_OK;
  });
}
