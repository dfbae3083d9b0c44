/*
 * Zip reader, by the central directory: used when the input can seek.
 * The end record at the end of the input leads to the central directory,
 * which is read whole and is the authority for every entry (sizes, CRC-32,
 * permissions and file type, the encryption flag); an entry's local header
 * is read when its data is, at the offset the directory records, or with
 * the header when only the local header holds the owner.
 *
 * End of central directory record (22 bytes and a comment):
 *     0 4 "PK\5\6"       10 2 entries in total      16 4 directory offset
 *     4 2 this disk       12 4 directory size        20 2 comment length
 *     6 2 directory disk   8 2 entries on this disk
 * Zip64 end locator (20 bytes, just before the end record): "PK\6\7",
 * 4 disk, 8 offset of the zip64 end record, 4 disks.  Zip64 end record:
 * "PK\6\6", 8 size of the rest, 2 made by, 2 needed, 4 disk, 4 directory
 * disk, 8 entries on this disk, 8 entries (+32), 8 directory size (+40),
 * 8 directory offset (+48).
 *
 * Central directory header (46 bytes, then name, extra field, comment):
 *     0 4 "PK\1\2"        16 4 CRC-32                 34 2 disk
 *     4 2 made by (high   20 4 compressed size        36 2 internal attributes
 *         byte: host)     24 4 uncompressed size      38 4 external attributes
 *     6 2 version needed  28 2 name length                 (Unix mode << 16 |
 *     8 2 flags           30 2 extra length                 MS-DOS attributes)
 *    10 2 method          32 2 comment length         42 4 local header offset
 *    12 2 DOS time, 14 2 DOS date
 * A field saturated at all ones is found in the zip64 extra block.
 *
 * Recorded offsets count from the start of the archive proper: when data
 * was put in front of it (a self-extracting stub) the difference between
 * where the directory is and where it is said to be gives that length.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/tote_endian.h"
#include "read/tote_read_format_zip_private.h"
#include "read/tote_read_private.h"

namespace zip_read {

namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxComment = 0xffff;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint32_t kSaturated32 = 0xffffffffU;
/* Below this distance a forward move reads through instead of seeking. */
constexpr int64_t kReadThrough = 65536;
/* A link target longer than this is not a link target. */
constexpr size_t kMaxLinkTarget = 65536;

constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kDosReadOnly = 0x01;

bool has_signature(const unsigned char *p, unsigned char third, unsigned char fourth) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

/* Reads `length` bytes at input offset `offset` into `out`.  TOTE_OK,
 * TOTE_WARN when the input is shorter, TOTE_FATAL on a read error. */
int read_at(struct tote_read *a, int64_t offset, size_t length, std::vector<unsigned char> &out) {
  if (__tote_read_seek(a, offset, SEEK_SET) < 0) return TOTE_FATAL;
  try {
    out.resize(length);
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "No memory for the ZIP central directory");
    return TOTE_FATAL;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t avail = 0;
    const void *h = __tote_read_ahead(a, 1, &avail);
    if (h == nullptr) return avail < 0 ? TOTE_FATAL : TOTE_WARN;
    const size_t take = std::min(static_cast<size_t>(avail), length - done);
    std::memcpy(out.data() + done, h, take);
    __tote_read_consume(a, static_cast<int64_t>(take));
    done += take;
  }
  return TOTE_OK;
}

/* Where the directory is, as the end records tell it. */
struct directory_location {
  int64_t end = 0;  /* input offset just past the directory */
  uint64_t size = 0;
  uint64_t offset = 0;  /* as recorded */
  uint64_t entries = 0;
  bool zip64 = false;
};

/* Reads the zip64 end record that the locator before `end_record` names:
 * just before the locator, or at the recorded offset. */
int read_zip64_end(struct tote_read *a, int64_t end_record, const unsigned char *locator,
                   directory_location &where) {
  std::vector<unsigned char> record;
  const int64_t candidates[2] = {
      end_record - static_cast<int64_t>(kLocatorSize + kZip64EndSize),
      static_cast<int64_t>(std::min<uint64_t>(tote_le64dec(locator + 8), INT64_MAX))};
  for (int64_t at : candidates) {
    if (at < 0 || at > end_record - static_cast<int64_t>(kLocatorSize + kZip64EndSize)) continue;
    int r = read_at(a, at, kZip64EndSize, record);
    if (r == TOTE_FATAL) return r;
    if (r != TOTE_OK || !has_signature(record.data(), 6, 6)) continue;
    where.end = at;
    where.entries = tote_le64dec(record.data() + 32);
    where.size = tote_le64dec(record.data() + 40);
    where.offset = tote_le64dec(record.data() + 48);
    where.zip64 = true;
    return TOTE_OK;
  }
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP zip64 end record not found");
  return TOTE_WARN;
}

/* Finds the last end record whose comment fits in the input and reads
 * the directory's place from it (and from a zip64 end record). */
int locate_directory(struct tote_read *a, zip_state &st, directory_location &where) {
  const int64_t size = st.input_size;
  const size_t tail = static_cast<size_t>(
      std::min<int64_t>(size, static_cast<int64_t>(kEndRecordSize + kMaxComment)));
  std::vector<unsigned char> bytes;
  int r = read_at(a, size - static_cast<int64_t>(tail), tail, bytes);
  if (r != TOTE_OK) {
    if (r == TOTE_WARN) tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP central directory not found");
    return r;
  }
  const int64_t tail_start = size - static_cast<int64_t>(tail);
  for (size_t i = tail >= kEndRecordSize ? tail - kEndRecordSize + 1 : 0; i-- > 0;) {
    const unsigned char *p = bytes.data() + i;
    if (!has_signature(p, 5, 6)) continue;
    if (i + kEndRecordSize + tote_le16dec(p + 20) > tail) continue;
    const int64_t end_record = tail_start + static_cast<int64_t>(i);
    where.end = end_record;
    where.entries = tote_le16dec(p + 10);
    where.size = tote_le32dec(p + 12);
    where.offset = tote_le32dec(p + 16);
    where.zip64 = false;
    if (end_record >= static_cast<int64_t>(kLocatorSize)) {
      unsigned char locator[kLocatorSize];
      bool have_locator = false;
      if (i >= kLocatorSize) {
        std::memcpy(locator, p - kLocatorSize, kLocatorSize);
        have_locator = true;
      } else {
        std::vector<unsigned char> before;
        r = read_at(a, end_record - static_cast<int64_t>(kLocatorSize), kLocatorSize, before);
        if (r == TOTE_FATAL) return r;
        if (r == TOTE_OK) {
          std::memcpy(locator, before.data(), kLocatorSize);
          have_locator = true;
        }
      }
      if (have_locator && has_signature(locator, 6, 7))
        return read_zip64_end(a, end_record, locator, where);
    }
    return TOTE_OK;
  }
  tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP central directory not found");
  return TOTE_WARN;
}

/* Every record lies inside the directory; returns how many there are,
 * or -1 when the directory is damaged. */
int64_t count_records(const std::vector<unsigned char> &directory) {
  size_t at = 0;
  int64_t count = 0;
  while (at < directory.size()) {
    if (directory.size() - at < kCentralHeaderSize) return -1;
    const unsigned char *p = directory.data() + at;
    if (!has_signature(p, 1, 2)) {
      /* Digital signature or zip64 end data may follow the records. */
      if (has_signature(p, 5, 5) || has_signature(p, 6, 6)) break;
      return -1;
    }
    const size_t length = kCentralHeaderSize + tote_le16dec(p + 28) + tote_le16dec(p + 30) +
                          tote_le16dec(p + 32);
    if (length > directory.size() - at) return -1;
    at += length;
    ++count;
  }
  return count;
}

/* Permissions and file type from the external attributes.  Archives made
 * where there is no Unix mode get 0644 and 0755, which the umask then
 * narrows as it would for any new file. */
mode_t central_mode(unsigned made_by, uint32_t external, const std::string &name) {
  const unsigned host = made_by >> 8;
  const bool directory_name = !name.empty() && name.back() == '/';
  const mode_t unix_mode = static_cast<mode_t>(external >> 16);
  if ((host == kHostUnix || host == kHostDarwin) && unix_mode != 0) {
    const mode_t type = unix_mode & AE_IFMT;
    const mode_t permissions = unix_mode & 07777;
    if (directory_name || type == AE_IFDIR || (type == 0 && (external & kDosDirectory)))
      return AE_IFDIR | permissions;
    if (type == AE_IFLNK) return AE_IFLNK | permissions;
    return AE_IFREG | permissions;
  }
  if (directory_name || (external & kDosDirectory)) return AE_IFDIR | 0755;
  return AE_IFREG | ((external & kDosReadOnly) ? 0444 : 0644);
}

/* Brings the read position to input offset `target`: within what is read
 * ahead by consuming, a little way forward by reading, else by seeking. */
int move_to(struct tote_read *a, int64_t target) {
  const int64_t delta = target - a->file_position;
  if (delta >= 0 && static_cast<uint64_t>(delta) <= __tote_read_buffered(a))
    return __tote_read_consume(a, delta) < 0 ? TOTE_FATAL : TOTE_OK;
  if (delta > 0 && delta < kReadThrough) {
    int64_t skipped = __tote_read_skip_lenient(a, delta);
    if (skipped < 0) return TOTE_FATAL;
    if (skipped == delta) return TOTE_OK;
  }
  return __tote_read_seek(a, target, SEEK_SET) < 0 ? TOTE_FATAL : TOTE_OK;
}

/* The data of a symbolic link entry, read now: it is the link's target. */
int read_link_target(struct tote_read *a, zip_state &st, std::string &target) {
  for (;;) {
    const void *block = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = read_block(a, st, &block, &size, &offset);
    if (r != TOTE_OK) return r;
    if (size > kMaxLinkTarget - target.size()) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP symbolic link target too long: %s",
                     st.pathname.c_str());
      st.end_of_entry = true;
      st.end_checked = true;
      return TOTE_WARN;
    }
    target.append(static_cast<const char *>(block), size);
    if (st.end_of_entry) break;
  }
  return finish_entry_checks(a, st);
}

}  // namespace

int central_bid(struct tote_read *a) {
  if (!__tote_read_can_seek(a)) return 0;
  /* The look at the end is not part of reading the archive, and what
   * was read before it is read again after it. */
  const int64_t raw_position = a->raw_position - a->filter->position;
  int bid = 0;
  const int64_t size = __tote_read_seek(a, 0, SEEK_END);
  if (size >= static_cast<int64_t>(kEndRecordSize + kCentralHeaderSize) &&
      __tote_read_seek(a, size - static_cast<int64_t>(kEndRecordSize), SEEK_SET) >= 0) {
    ssize_t avail = 0;
    const unsigned char *p =
        static_cast<const unsigned char *>(__tote_read_ahead(a, kEndRecordSize, &avail));
    /* Only an end record without a comment, listing entries whose
     * directory starts where it should. */
    if (p != nullptr && has_signature(p, 5, 6) && tote_le16dec(p + 20) == 0 &&
        tote_le16dec(p + 10) > 0) {
      const uint64_t directory_size = tote_le32dec(p + 12);
      const int64_t start = size - static_cast<int64_t>(kEndRecordSize + directory_size);
      if (start >= 0 && __tote_read_seek(a, start, SEEK_SET) >= 0) {
        p = static_cast<const unsigned char *>(__tote_read_ahead(a, 4, &avail));
        if (p != nullptr && has_signature(p, 1, 2)) bid = 20;
      }
    }
  }
  if (__tote_read_can_seek(a)) (void)__tote_read_seek(a, 0, SEEK_SET);
  a->raw_position = raw_position;
  return bid;
}

int central_open(struct tote_read *a, zip_state &st) {
  const int64_t size = __tote_read_seek(a, 0, SEEK_END);
  if (size < 0) return TOTE_FATAL;
  st.input_size = size;
  directory_location where;
  int r = locate_directory(a, st, where);
  if (r != TOTE_OK) return r;

  if (where.size > static_cast<uint64_t>(where.end) ||
      where.offset > static_cast<uint64_t>(where.end)) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP central directory damaged");
    return TOTE_WARN;
  }
  const int64_t start = where.end - static_cast<int64_t>(where.size);
  st.base = start - static_cast<int64_t>(where.offset);
  if (st.base < 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP central directory damaged");
    return TOTE_WARN;
  }
  r = read_at(a, start, static_cast<size_t>(where.size), st.directory);
  if (r == TOTE_FATAL) return r;
  const int64_t records = r == TOTE_OK ? count_records(st.directory) : -1;
  /* Writers that pass 65535 entries without zip64 records let the
   * 16-bit count wrap. */
  const bool count_agrees =
      records >= 0 && (static_cast<uint64_t>(records) == where.entries ||
                       (!where.zip64 && (static_cast<uint64_t>(records) & 0xffff) == where.entries));
  if (!count_agrees) {
    st.directory.clear();
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP central directory damaged");
    return TOTE_WARN;
  }
  st.directory_entries = static_cast<uint64_t>(records);
  st.directory_index = 0;
  st.directory_cursor = 0;
  st.how = walk::central;
  return TOTE_OK;
}

int central_read_header(struct tote_read *a, struct tote_entry *entry, zip_state &st) {
  if (st.directory_index >= st.directory_entries) return TOTE_EOF;
  /* count_records has checked every length below. */
  const unsigned char *p = st.directory.data() + st.directory_cursor;
  const unsigned made_by = tote_le16dec(p + 4);
  const unsigned name_length = tote_le16dec(p + 28);
  const unsigned extra_length = tote_le16dec(p + 30);
  const unsigned comment_length = tote_le16dec(p + 32);
  const uint32_t external = tote_le32dec(p + 38);
  st.directory_cursor += kCentralHeaderSize + name_length + extra_length + comment_length;
  st.directory_index++;

  st.version = tote_le16dec(p + 6) & 0xff;
  st.system = made_by >> 8;
  st.flags = tote_le16dec(p + 8);
  st.compression = tote_le16dec(p + 10);
  st.compression_name = compression_method_name(st.compression);
  st.mtime = zip_time(tote_le16dec(p + 14), tote_le16dec(p + 12));
  st.crc32 = tote_le32dec(p + 16);
  const uint32_t compressed = tote_le32dec(p + 20);
  const uint32_t uncompressed = tote_le32dec(p + 24);
  const uint32_t offset = tote_le32dec(p + 42);
  st.compressed_size = compressed;
  st.uncompressed_size = uncompressed;
  st.local_offset = offset;
  st.filename_length = name_length;
  st.extra_length = extra_length;
  st.pathname.assign(reinterpret_cast<const char *>(p + kCentralHeaderSize), name_length);
  const zip64_fields saturated{uncompressed == kSaturated32, compressed == kSaturated32,
                               offset == kSaturated32};
  process_extra(p + kCentralHeaderSize + name_length, extra_length, st, saturated,
                &st.local_offset);
  st.zip64 = false;  /* no descriptor is read: its width does not matter */

  st.mode = central_mode(made_by, external, st.pathname);
  tote_entry_copy_pathname(entry, st.pathname.c_str());
  tote_entry_set_mode(entry, st.mode);
  tote_entry_set_mtime(entry, st.mtime, 0);
  std::snprintf(st.format_name, sizeof st.format_name, "ZIP %u.%u (%s)", st.version / 10,
                st.version % 10, st.compression_name);
  a->format_name = st.format_name;

  if (st.compressed_size < 0 || st.uncompressed_size < 0 ||
      st.local_offset > static_cast<uint64_t>(st.input_size)) {
    st.end_of_entry = true;
    st.end_checked = true;
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Damaged ZIP file: entry out of range: %s",
                   st.pathname.c_str());
    return TOTE_FAILED;
  }
  const mode_t type = st.mode & AE_IFMT;
  tote_entry_set_size(entry, type == AE_IFREG ? st.uncompressed_size : 0);

  if (st.flags & kFlagEncrypted) {
    st.end_of_entry = true;
    st.end_checked = true;
    tote_set_error(a, TOTE_ERRNO_MISC, "Encrypted zip entry not supported: %s",
                   st.pathname.c_str());
    return TOTE_FAILED;
  }

  st.sizes_known = true;
  st.local_pending = true;
  st.entry_bytes_remaining = st.compressed_size;
  st.entry_offset = 0;

  /* Some writers keep the owner (and atime, ctime) in the local header
   * only: from a Unix host without an owner here, read it now. */
  const unsigned host = made_by >> 8;
  if (!st.owner_known && (host == kHostUnix || host == kHostDarwin)) {
    int r = central_open_local(a, st);
    if (r != TOTE_OK) {
      st.end_of_entry = true;
      st.end_checked = true;
      return r == TOTE_FATAL ? r : TOTE_FAILED;
    }
  }
  tote_entry_set_uid(entry, st.uid);
  tote_entry_set_gid(entry, st.gid);
  if (st.have_ctime) tote_entry_set_ctime(entry, st.ctime, 0);
  if (st.have_atime) tote_entry_set_atime(entry, st.atime, 0);

  if (type == AE_IFLNK) {
    std::string target;
    int r = read_link_target(a, st, target);
    st.end_of_entry = true;
    st.end_checked = true;
    if (r == TOTE_FATAL) return r;
    if (r != TOTE_OK) return TOTE_FAILED;
    tote_entry_copy_symlink(entry, target.c_str());
  }
  return TOTE_OK;
}

int central_open_local(struct tote_read *a, zip_state &st) {
  st.local_pending = false;
  const uint64_t target = static_cast<uint64_t>(st.base) + st.local_offset;
  if (target > static_cast<uint64_t>(st.input_size) ||
      static_cast<uint64_t>(st.input_size) - target < kLocalHeaderSize) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP local header not found: %s",
                   st.pathname.c_str());
    return TOTE_WARN;
  }
  if (move_to(a, static_cast<int64_t>(target)) != TOTE_OK) return TOTE_FATAL;
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_ahead(a, kLocalHeaderSize, &avail));
  if (p == nullptr && avail < 0) return TOTE_FATAL;
  if (p == nullptr || !has_signature(p, 3, 4)) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "ZIP local header not found: %s",
                   st.pathname.c_str());
    return TOTE_WARN;
  }
  const size_t name_length = tote_le16dec(p + 26);
  const size_t length = kLocalHeaderSize + name_length + tote_le16dec(p + 28);
  const unsigned method = tote_le16dec(p + 8);
  p = static_cast<const unsigned char *>(__tote_read_ahead(a, length, &avail));
  if (p == nullptr && avail < 0) return TOTE_FATAL;
  if (p == nullptr) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
    return TOTE_WARN;
  }
  if (method != st.compression || name_length != st.pathname.size() ||
      std::memcmp(p + kLocalHeaderSize, st.pathname.data(), name_length) != 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT,
                   "ZIP local header does not match the central directory: %s",
                   st.pathname.c_str());
    return TOTE_WARN;
  }
  /* Times and owner the directory may not repeat; never sizes. */
  process_extra(p + kLocalHeaderSize + name_length, length - kLocalHeaderSize - name_length, st,
                zip64_fields{false, false, false}, nullptr);
  st.zip64 = false;
  __tote_read_consume(a, static_cast<int64_t>(length));
  if (st.entry_bytes_remaining > st.input_size - a->file_position) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

}  // namespace zip_read
