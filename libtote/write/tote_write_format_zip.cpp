/*
 * Zip writer.  Each regular file, directory or symbolic link becomes
 *
 *   local file header (30) + name + extra field (25)
 *   data, stored or raw deflate (a link: its target, stored)
 *   data descriptor (16): "PK\7\8", CRC-32, compressed size, size
 *
 * and at the end the central directory (one 46-byte header + name +
 * 13-byte extra field per entry) and the 22-byte end record.  All fields
 * are little-endian; general-purpose flag bit 3 says that CRC-32 and
 * compressed size are found in the descriptor.
 *
 * Local extra field: 0x5455 (13 bytes: flags 7, mtime, atime, ctime) and
 * 0x7855 (4 bytes: 16-bit uid and gid).  Central extra field: 0x5455
 * (5 bytes: flags 7, mtime) and an empty 0x7855.  A time that the 32-bit
 * field cannot hold (before 1970, after January 2038) is left out of the
 * 0x5455 block, with its flag; an owner above 65535 is written as a
 * 0x7875 block (version 1, 4-byte uid, 4-byte gid) in both headers.
 *
 * Zip64, only where the 32-bit fields cannot hold the values (or with
 * the option "zip64"): an entry of 4 GiB or more has version 45, sizes
 * 0xffffffff in its headers, a 0x0001 block (local: size and compressed
 * size; central: those of its saturated fields, then the offset) and a
 * 24-byte descriptor with 64-bit sizes.  A local header past 4 GiB puts
 * its offset in the central 0x0001 block.  A directory that starts past
 * 4 GiB or holds 65535 entries or more is followed by the zip64 end
 * record (56 bytes) and its locator (20), and the end record's fields
 * are saturated.
 *
 * Entries of 512 KiB and more are deflated in 128 KiB chunks on workers
 * (each chunk primed with the 32 KiB before it, the pieces forming one
 * deflate stream); smaller ones in one pass on the caller's thread.  The
 * choice depends on the entry size alone, so the bytes do not depend on
 * the "threads" option.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/tote_encoder.h"
#include "core/tote_endian.h"
#include "core/tote_workers.h"
#include "write/tote_write_private.h"

namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kDescriptor64Size = 24;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kBufferSize = 65536;
constexpr uint64_t kMax32 = 0xffffffffU;
constexpr size_t kMax16 = 0xffff;
constexpr size_t kMaxNameLength = 0xffff;
/* Longest extra field either header gets: timestamp 17, owner 15, zip64 28. */
constexpr size_t kMaxExtraSize = 64;
/* Entries from this size on are deflated in chunks on workers. */
constexpr int64_t kChunkedFrom = 4 * static_cast<int64_t>(tote_chunked_deflate::chunk_size);

enum : int { kStore = 0, kDeflate = 8 };

/* What the central directory needs of each entry written. */
struct central_directory_record {
  std::string name;
  int64_t mtime = 0;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t offset = 0;
  uint32_t crc32 = 0;
  int64_t compressed_size = 0;
  int compression = kDeflate;
  /* The 0x5455 flags of the times written (bit 0 mtime, 1 atime, 2 ctime). */
  unsigned char time_flags = 7;
  bool zip64 = false;       /* 64-bit sizes in the headers and descriptor */
  bool wide_owner = false;  /* owner in a 0x7875 block */
  int64_t uid = 0;
  int64_t gid = 0;
};

/* A time the unsigned 32-bit field holds, which readers that take it as
 * signed read the same. */
bool fits_time_field(int64_t seconds) { return seconds >= 0 && seconds <= INT32_MAX; }

/* Little-endian output into a fixed buffer. */
struct field_writer {
  unsigned char *start;
  size_t at = 0;
  void u8(unsigned v) { start[at++] = static_cast<unsigned char>(v); }
  void u16(unsigned v) {
    tote_le16enc(start + at, static_cast<uint16_t>(v));
    at += 2;
  }
  void u32(uint32_t v) {
    tote_le32enc(start + at, v);
    at += 4;
  }
  void u64(uint64_t v) {
    tote_le64enc(start + at, v);
    at += 8;
  }
};

/* The 0x5455 block with the times flagged (all three locally, only the
 * mtime centrally) and the owner block. */
void write_time_and_owner(field_writer &out, const central_directory_record &record,
                          int64_t atime, int64_t ctime, bool central) {
  const unsigned flags = record.time_flags;
  if (flags != 0) {
    const bool with_mtime = (flags & 1) != 0;
    const size_t times = central ? (with_mtime ? 1 : 0)
                                 : (with_mtime ? 1 : 0) + ((flags & 2) ? 1 : 0) + ((flags & 4) ? 1 : 0);
    out.u16(0x5455);
    out.u16(static_cast<unsigned>(1 + 4 * times));
    out.u8(flags);
    if (with_mtime) out.u32(static_cast<uint32_t>(record.mtime));
    if (!central && (flags & 2)) out.u32(static_cast<uint32_t>(atime));
    if (!central && (flags & 4)) out.u32(static_cast<uint32_t>(ctime));
  }
  if (record.wide_owner) {
    out.u16(0x7875);
    out.u16(11);
    out.u8(1);
    out.u8(4);
    out.u32(static_cast<uint32_t>(record.uid));
    out.u8(4);
    out.u32(static_cast<uint32_t>(record.gid));
  } else {
    out.u16(0x7855);
    out.u16(central ? 0 : 4);
    if (!central) {
      out.u16(static_cast<unsigned>(record.uid));
      out.u16(static_cast<unsigned>(record.gid));
    }
  }
}

struct zip_write_state : tote_write_private_data {
  std::vector<central_directory_record> central_directory;
  int64_t written_bytes = 0;
  int64_t remaining_data_bytes = 0;
  int compression = kDeflate;
  bool force_zip64 = false;  /* option "zip64" */
  int threads = 0;  /* 0: one per online core */
  tote_deflate_encoder encoder{tote_deflate_user::zip};
  std::vector<unsigned char> buf;
  /* Last: the current large entry's workers, joined first. */
  std::unique_ptr<tote_chunked_deflate> chunked;
};

zip_write_state &state_of(tote_write *a) {
  return *static_cast<zip_write_state *>(a->format.format_data.get());
}

/* MS-DOS date and time of a time value (local time); times outside the
 * range the fields can hold are clamped to its ends. */
uint32_t dos_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm broken_down {};
  if (localtime_r(&t, &broken_down) == nullptr || broken_down.tm_year < 80)
    return (0U << 25) | (1U << 21) | (1U << 16);
  if (broken_down.tm_year > 80 + 127)
    return (127U << 25) | (12U << 21) | (31U << 16) | (23U << 11) | (59U << 5) | 29U;
  return (static_cast<uint32_t>(broken_down.tm_year - 80) << 25) |
         (static_cast<uint32_t>(broken_down.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(broken_down.tm_mday) << 16) |
         (static_cast<uint32_t>(broken_down.tm_hour) << 11) |
         (static_cast<uint32_t>(broken_down.tm_min) << 5) |
         (static_cast<uint32_t>(broken_down.tm_sec / 2));
}

/* Every byte goes through the compression stage and is counted. */
int emit(tote_write *a, zip_write_state &st, const void *bytes, size_t length) {
  int r = __tote_write_output(a, bytes, length);
  if (r != TOTE_OK) return TOTE_FATAL;
  st.written_bytes += static_cast<int64_t>(length);
  return TOTE_OK;
}

/* Worst-case raw deflate output for `size` input bytes (incompressible
 * data falls back to stored blocks with a few bytes of framing each). */
uint64_t deflate_bound(uint64_t size) {
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

int zip_options(tote_write *a, const char *key, const char *value) {
  zip_write_state &st = state_of(a);
  if (std::strcmp(key, "compression") == 0 && value != nullptr) {
    if (std::strcmp(value, "deflate") == 0) {
      st.compression = kDeflate;
      return TOTE_OK;
    }
    if (std::strcmp(value, "store") == 0) {
      st.compression = kStore;
      return TOTE_OK;
    }
  }
  if (std::strcmp(key, "zip64") == 0) {
    st.force_zip64 = value != nullptr;
    return TOTE_OK;
  }
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &st.threads) ? TOTE_OK : TOTE_WARN;
  return TOTE_WARN;
}

int write_entry_bytes(tote_write *a, zip_write_state &st, const void *buffer, size_t length);

int zip_write_header(tote_write *a, struct tote_entry *entry) {
  zip_write_state &st = state_of(a);
  const mode_t type = tote_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Filetype not supported");
    return TOTE_FAILED;
  }
  if (type == AE_IFDIR) tote_entry_set_size(entry, 0);

  const char *path = tote_entry_pathname(entry);
  if (path == nullptr || path[0] == '\0') {
    tote_set_error(a, TOTE_ERRNO_MISC, "Can't write an entry without a pathname");
    return TOTE_FAILED;
  }
  /* A link's data is its target, as the readers that restore links expect. */
  std::string target;
  if (type == AE_IFLNK) {
    const char *link = tote_entry_symlink(entry);
    if (link == nullptr || link[0] == '\0') {
      tote_set_error(a, TOTE_ERRNO_MISC, "Can't write a symbolic link without a target: %s",
                     path);
      return TOTE_FAILED;
    }
    target = link;
  }
  std::string name(path);
  if (type == AE_IFDIR && name.back() != '/') name += '/';
  if (name.size() > kMaxNameLength) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Pathname too long for ZIP format: %s", path);
    return TOTE_FAILED;
  }
  const int64_t size = type == AE_IFLNK ? static_cast<int64_t>(target.size()) : tote_entry_size(entry);
  if (size < 0) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid size for ZIP format: %s", path);
    return TOTE_FAILED;
  }
  const int compression = type == AE_IFLNK ? kStore : st.compression;
  const uint64_t data_bound =
      compression == kStore ? static_cast<uint64_t>(size) : deflate_bound(size);

  central_directory_record record;
  try {
    record.name = name;
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate zip header data");
    return TOTE_FATAL;
  }
  record.mtime = tote_entry_mtime(entry);
  record.mode = tote_entry_mode(entry);
  record.size = size;
  record.offset = st.written_bytes;
  record.crc32 = static_cast<uint32_t>(crc32(0, nullptr, 0));
  record.compressed_size = 0;
  record.compression = compression;
  /* Sizes that may not fit 32 bits (the compressed one is known only at
   * the end) are written as zip64 from the start. */
  record.zip64 = st.force_zip64 || data_bound >= kMax32 || static_cast<uint64_t>(size) >= kMax32;
  const int64_t atime = tote_entry_atime(entry);
  const int64_t ctime = tote_entry_ctime(entry);
  record.time_flags = static_cast<unsigned char>((fits_time_field(record.mtime) ? 1 : 0) |
                                                 (fits_time_field(atime) ? 2 : 0) |
                                                 (fits_time_field(ctime) ? 4 : 0));
  record.uid = tote_entry_uid(entry);
  record.gid = tote_entry_gid(entry);
  record.wide_owner = record.uid < 0 || record.gid < 0 || record.uid > 0xffff ||
                      record.gid > 0xffff;
  if (record.wide_owner) {
    /* The 4-byte fields hold what the system can give; anything else is
     * left as nobody's. */
    if (record.uid < 0 || record.uid > INT64_C(0xffffffff)) record.uid = 0;
    if (record.gid < 0 || record.gid > INT64_C(0xffffffff)) record.gid = 0;
  }

  st.chunked.reset();
  if (compression == kDeflate && size >= kChunkedFrom) {
    zip_write_state *state = &st;
    try {
      st.chunked = std::make_unique<tote_chunked_deflate>(
          Z_DEFAULT_COMPRESSION, __tote_worker_count(st.threads), tote_deflate_user::zip,
          [a, state](std::span<const unsigned char> bytes) {
            if (emit(a, *state, bytes.data(), bytes.size()) != TOTE_OK) return TOTE_FATAL;
            state->central_directory.back().compressed_size += static_cast<int64_t>(bytes.size());
            return TOTE_OK;
          },
          [a](const tote_codec_error &error) { __tote_codec_report(a, error); });
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't init deflate compressor");
      return TOTE_FATAL;
    }
  } else if (compression == kDeflate && !st.encoder.start(Z_DEFAULT_COMPRESSION)) {
    __tote_codec_report(a, st.encoder.error());
    return TOTE_FATAL;
  }

  unsigned char extra[kMaxExtraSize] = {};
  field_writer extra_out{extra};
  write_time_and_owner(extra_out, record, atime, ctime, false);
  if (record.zip64) {
    extra_out.u16(0x0001);
    extra_out.u16(16);
    extra_out.u64(static_cast<uint64_t>(size));
    extra_out.u64(compression == kStore ? static_cast<uint64_t>(size) : 0);
  }

  unsigned char header[kLocalHeaderSize] = {};
  tote_le32enc(header, 0x04034b50U);
  tote_le16enc(header + 4, record.zip64 ? 45 : 20);
  tote_le16enc(header + 6, 8);
  tote_le16enc(header + 8, static_cast<uint16_t>(compression));
  tote_le32enc(header + 10, dos_time(record.mtime));
  tote_le32enc(header + 14, 0);
  if (record.zip64) {
    tote_le32enc(header + 18, static_cast<uint32_t>(kMax32));
    tote_le32enc(header + 22, static_cast<uint32_t>(kMax32));
  } else {
    tote_le32enc(header + 18, compression == kStore ? static_cast<uint32_t>(size) : 0);
    tote_le32enc(header + 22, static_cast<uint32_t>(size));
  }
  tote_le16enc(header + 26, static_cast<uint16_t>(name.size()));
  tote_le16enc(header + 28, static_cast<uint16_t>(extra_out.at));

  try {
    st.central_directory.push_back(std::move(record));
  } catch (const std::bad_alloc &) {
    tote_set_error(a, ENOMEM, "Can't allocate zip header data");
    return TOTE_FATAL;
  }
  st.remaining_data_bytes = size;

  if (emit(a, st, header, sizeof header) != TOTE_OK ||
      emit(a, st, name.data(), name.size()) != TOTE_OK ||
      emit(a, st, extra, extra_out.at) != TOTE_OK)
    return TOTE_FATAL;
  if (type == AE_IFLNK && write_entry_bytes(a, st, target.data(), target.size()) != TOTE_OK)
    return TOTE_FATAL;
  return TOTE_OK;
}

/* Runs the one-pass encoder over `in` (finishing: to the end of the
 * stream), writing out its buffer whenever it fills and at the end. */
int run_encoder(tote_write *a, zip_write_state &st, central_directory_record &record,
                std::span<const unsigned char> in, tote_encode_action action) {
  for (;;) {
    std::span<unsigned char> out(st.buf);
    tote_encode_step step = st.encoder.step(in, out, action);
    if (step == tote_encode_step::failed) {
      __tote_codec_report(a, st.encoder.error());
      return TOTE_FATAL;
    }
    const size_t produced = st.buf.size() - out.size();
    if (produced > 0 && emit(a, st, st.buf.data(), produced) != TOTE_OK) return TOTE_FATAL;
    record.compressed_size += static_cast<int64_t>(produced);
    if (step == tote_encode_step::done) return TOTE_OK;
  }
}

/* Stores or deflates `length` bytes of entry data (already clipped). */
int write_entry_bytes(tote_write *a, zip_write_state &st, const void *buffer, size_t length) {
  central_directory_record &record = st.central_directory.back();
  std::span<const unsigned char> bytes(static_cast<const unsigned char *>(buffer), length);
  if (record.compression == kStore) {
    if (emit(a, st, buffer, length) != TOTE_OK) return TOTE_FATAL;
    record.compressed_size += static_cast<int64_t>(length);
  } else if (record.compression == kDeflate && st.chunked != nullptr) {
    if (st.chunked->write(bytes) != TOTE_OK) return TOTE_FATAL;
  } else if (record.compression == kDeflate) {
    if (run_encoder(a, st, record, bytes, tote_encode_action::run) != TOTE_OK) return TOTE_FATAL;
  } else {
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid ZIP compression type");
    return TOTE_FATAL;
  }
  st.remaining_data_bytes -= static_cast<int64_t>(length);
  /* The chunked encoder keeps the CRC-32 of what it is given. */
  if (st.chunked == nullptr)
    record.crc32 = static_cast<uint32_t>(
        crc32_z(record.crc32, static_cast<const Bytef *>(buffer), static_cast<z_size_t>(length)));
  return TOTE_OK;
}

ssize_t zip_write_data(tote_write *a, const void *buffer, size_t length) {
  zip_write_state &st = state_of(a);
  if (st.remaining_data_bytes <= 0 || st.central_directory.empty()) return 0;
  if (static_cast<uint64_t>(length) > static_cast<uint64_t>(st.remaining_data_bytes))
    length = static_cast<size_t>(st.remaining_data_bytes);
  /* One step at most what a zlib count holds. */
  if (length > (size_t{1} << 30)) length = size_t{1} << 30;
  if (length == 0) return 0;
  return __tote_guarded<ssize_t>(a, TOTE_FATAL, [&]() -> ssize_t {
    int r = write_entry_bytes(a, st, buffer, length);
    if (r != TOTE_OK) return r;
    return static_cast<ssize_t>(length);
  });
}

int zip_finish_entry(tote_write *a) {
  zip_write_state &st = state_of(a);
  if (st.central_directory.empty()) return TOTE_OK;
  central_directory_record &record = st.central_directory.back();

  /* Data the caller did not supply is written as zeros, so that the
   * sizes and CRC-32 in both headers describe the bytes really there. */
  while (st.remaining_data_bytes > 0) {
    size_t chunk = a->nulls.size();
    if (static_cast<uint64_t>(chunk) > static_cast<uint64_t>(st.remaining_data_bytes))
      chunk = static_cast<size_t>(st.remaining_data_bytes);
    int r = write_entry_bytes(a, st, a->nulls.data(), chunk);
    if (r != TOTE_OK) return r;
  }

  if (record.compression == kDeflate && st.chunked != nullptr) {
    int r = __tote_guard(a, [&] { return st.chunked->finish(); });
    record.crc32 = st.chunked->crc();
    st.chunked.reset();
    if (r != TOTE_OK) return TOTE_FATAL;
  } else if (record.compression == kDeflate) {
    if (run_encoder(a, st, record, {}, tote_encode_action::finish) != TOTE_OK) return TOTE_FATAL;
    st.encoder.end();
  }
  unsigned char descriptor[kDescriptor64Size] = {};
  field_writer out{descriptor};
  out.u32(0x08074b50U);
  out.u32(record.crc32);
  if (record.zip64) {
    out.u64(static_cast<uint64_t>(record.compressed_size));
    out.u64(static_cast<uint64_t>(record.size));
  } else if (static_cast<uint64_t>(record.compressed_size) > kMax32) {
    /* Unreachable: entries that might need it were made zip64 above. */
    tote_set_error(a, TOTE_ERRNO_MISC, "Archive too large for ZIP format");
    return TOTE_FATAL;
  } else {
    out.u32(static_cast<uint32_t>(record.compressed_size));
    out.u32(static_cast<uint32_t>(record.size));
  }
  return emit(a, st, descriptor, out.at);
}

/* The end: zip64 end record and locator when the directory needs them,
 * then the end record. */
int write_end_records(tote_write *a, zip_write_state &st, int64_t directory_offset,
                      int64_t directory_size) {
  const uint64_t entries = st.central_directory.size();
  const bool zip64 = st.force_zip64 || entries >= kMax16 ||
                     static_cast<uint64_t>(directory_offset) >= kMax32 ||
                     static_cast<uint64_t>(directory_size) >= kMax32;
  if (zip64) {
    const int64_t zip64_end_offset = st.written_bytes;
    unsigned char record[kZip64EndSize + kLocatorSize] = {};
    field_writer out{record};
    out.u32(0x06064b50U);
    out.u64(kZip64EndSize - 12);  /* the size of what follows this field */
    out.u16(0x032d);
    out.u16(45);
    out.u32(0);
    out.u32(0);
    out.u64(entries);
    out.u64(entries);
    out.u64(static_cast<uint64_t>(directory_size));
    out.u64(static_cast<uint64_t>(directory_offset));
    out.u32(0x07064b50U);
    out.u32(0);
    out.u64(static_cast<uint64_t>(zip64_end_offset));
    out.u32(1);
    if (emit(a, st, record, out.at) != TOTE_OK) return TOTE_FATAL;
  }
  unsigned char end[kEndRecordSize] = {};
  field_writer out{end};
  out.u32(0x06054b50U);
  out.u16(0);
  out.u16(0);
  const unsigned count = zip64 ? static_cast<unsigned>(kMax16) : static_cast<unsigned>(entries);
  out.u16(count);
  out.u16(count);
  out.u32(zip64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(directory_size));
  out.u32(zip64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(directory_offset));
  out.u16(0);
  return emit(a, st, end, out.at);
}

int zip_finish(tote_write *a) {
  if (a->compressor.write == nullptr) return TOTE_OK;
  zip_write_state &st = state_of(a);
  const int64_t central_directory_offset = st.written_bytes;
  for (const central_directory_record &record : st.central_directory) {
    const bool sizes64 = record.zip64;
    const bool offset64 = st.force_zip64 || static_cast<uint64_t>(record.offset) >= kMax32;
    unsigned char extra[kMaxExtraSize] = {};
    field_writer extra_out{extra};
    write_time_and_owner(extra_out, record, 0, 0, true);
    if (sizes64 || offset64) {
      extra_out.u16(0x0001);
      extra_out.u16((sizes64 ? 16 : 0) + (offset64 ? 8 : 0));
      if (sizes64) {
        extra_out.u64(static_cast<uint64_t>(record.size));
        extra_out.u64(static_cast<uint64_t>(record.compressed_size));
      }
      if (offset64) extra_out.u64(static_cast<uint64_t>(record.offset));
    }

    unsigned char header[kCentralHeaderSize] = {};
    field_writer out{header};
    out.u32(0x02014b50U);
    out.u16(sizes64 || offset64 ? 0x032d : 0x0314);
    out.u16(sizes64 || offset64 ? 45 : 20);
    out.u16(8);
    out.u16(static_cast<unsigned>(record.compression));
    out.u32(dos_time(record.mtime));
    out.u32(record.crc32);
    out.u32(sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(record.compressed_size));
    out.u32(sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(record.size));
    out.u16(static_cast<unsigned>(record.name.size()));
    out.u16(static_cast<unsigned>(extra_out.at));
    out.u16(0);
    out.u16(0);
    out.u16(0);
    out.u32(static_cast<uint32_t>(record.mode) << 16);
    out.u32(offset64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(record.offset));

    if (emit(a, st, header, sizeof header) != TOTE_OK ||
        emit(a, st, record.name.data(), record.name.size()) != TOTE_OK ||
        emit(a, st, extra, extra_out.at) != TOTE_OK)
      return TOTE_FATAL;
  }
  return write_end_records(a, st, central_directory_offset,
                           st.written_bytes - central_directory_offset);
}

int zip_destroy(tote_write *a) {
  a->format.format_data.reset();
  return TOTE_OK;
}

}  // namespace

extern "C" int tote_write_set_format_zip(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    tote_write *a = tote_write_cast(handle);
    __tote_check_magic(a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_set_format_zip");
    __tote_write_replace_format(a);
    std::unique_ptr<zip_write_state> state;
    try {
      state = std::make_unique<zip_write_state>();
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate zip data");
      return TOTE_FATAL;
    }
    try {
      state->buf.resize(kBufferSize);
    } catch (const std::bad_alloc &) {
      tote_set_error(a, ENOMEM, "Can't allocate compression buffer");
      return TOTE_FATAL;
    }
    a->format.format_data = std::move(state);
    a->pad_uncompressed = 0;
    a->format.format_name = "zip";
    a->format.options = zip_options;
    a->format.write_header = zip_write_header;
    a->format.write_data = zip_write_data;
    a->format.finish_entry = zip_finish_entry;
    a->format.finish = zip_finish;
    a->format.destroy = zip_destroy;
    a->format_code = TOTE_FORMAT_ZIP;
    a->format_name = "ZIP";
    return TOTE_OK;
  });
}
