/*
 * Zip writer.  Each regular file or directory becomes
 *
 *   local file header (30) + name + extra field (25)
 *   data, stored or raw deflate
 *   data descriptor (16): "PK\7\8", CRC-32, compressed size, size
 *
 * and at the end the central directory (one 46-byte header + name +
 * 13-byte extra field per entry) and the 22-byte end record.  All fields
 * are little-endian; general-purpose flag bit 3 says that CRC-32 and
 * compressed size are found in the descriptor.
 *
 * Local extra field: 0x5455 (13 bytes: flags 7, mtime, atime, ctime) and
 * 0x7855 (4 bytes: 16-bit uid and gid).  Central extra field: 0x5455
 * (5 bytes: flags 7, mtime) and an empty 0x7855.
 *
 * Only 32-bit sizes and offsets and 16-bit entry counts are written, so
 * an entry that would push any of them out of range is refused before a
 * byte of it is written.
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
constexpr size_t kLocalExtraSize = 25;
constexpr size_t kDescriptorSize = 16;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kCentralExtraSize = 13;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kBufferSize = 65536;
constexpr uint64_t kMax32 = 0xffffffffU;
constexpr size_t kMaxEntries = 0xffff;
constexpr size_t kMaxNameLength = 0xffff;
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
};

struct zip_write_state : tote_write_private_data {
  unsigned char data_descriptor[kDescriptorSize] = {};
  std::vector<central_directory_record> central_directory;
  /* Bytes of the central directory as it stands (for the range check). */
  uint64_t central_directory_size = 0;
  int64_t written_bytes = 0;
  int64_t remaining_data_bytes = 0;
  int compression = kDeflate;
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
  if (std::strcmp(key, "threads") == 0)
    return __tote_threads_option(value, &st.threads) ? TOTE_OK : TOTE_WARN;
  return TOTE_WARN;
}

int zip_write_header(tote_write *a, struct tote_entry *entry) {
  zip_write_state &st = state_of(a);
  const mode_t type = tote_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Filetype not supported");
    return TOTE_FAILED;
  }
  if (type == AE_IFDIR) tote_entry_set_size(entry, 0);

  const char *path = tote_entry_pathname(entry);
  if (path == nullptr || path[0] == '\0') {
    tote_set_error(a, TOTE_ERRNO_MISC, "Can't write an entry without a pathname");
    return TOTE_FAILED;
  }
  std::string name(path);
  if (type == AE_IFDIR && name.back() != '/') name += '/';
  if (name.size() > kMaxNameLength) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Pathname too long for ZIP format: %s", path);
    return TOTE_FAILED;
  }
  const int64_t size = tote_entry_size(entry);
  if (size < 0 || static_cast<uint64_t>(size) > kMax32) {
    tote_set_error(a, TOTE_ERRNO_MISC, "File too large for ZIP format: %s", path);
    return TOTE_FAILED;
  }
  if (st.central_directory.size() >= kMaxEntries) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Too many entries for ZIP format");
    return TOTE_FAILED;
  }
  /* Everything that follows this header, and the directory that ends the
   * archive, must still be addressable with 32-bit offsets. */
  const uint64_t central_size =
      st.central_directory_size + kCentralHeaderSize + name.size() + kCentralExtraSize;
  const uint64_t data_bound =
      st.compression == kStore ? static_cast<uint64_t>(size) : deflate_bound(size);
  const uint64_t end = static_cast<uint64_t>(st.written_bytes) + kLocalHeaderSize + name.size() +
                       kLocalExtraSize + data_bound + kDescriptorSize + central_size +
                       kEndRecordSize;
  if (end > kMax32 || data_bound > kMax32) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Archive too large for ZIP format at %s", path);
    return TOTE_FAILED;
  }

  central_directory_record record;
  try {
    record.name = name;
    st.central_directory.reserve(st.central_directory.size() + 1);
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
  record.compression = st.compression;

  st.chunked.reset();
  if (st.compression == kDeflate && size >= kChunkedFrom) {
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
  } else if (st.compression == kDeflate && !st.encoder.start(Z_DEFAULT_COMPRESSION)) {
    __tote_codec_report(a, st.encoder.error());
    return TOTE_FATAL;
  }

  unsigned char header[kLocalHeaderSize] = {};
  tote_le32enc(header, 0x04034b50U);
  tote_le16enc(header + 4, 20);
  tote_le16enc(header + 6, 8);
  tote_le16enc(header + 8, static_cast<uint16_t>(st.compression));
  tote_le32enc(header + 10, dos_time(record.mtime));
  tote_le32enc(header + 14, 0);
  tote_le32enc(header + 18, st.compression == kStore ? static_cast<uint32_t>(size) : 0);
  tote_le32enc(header + 22, static_cast<uint32_t>(size));
  tote_le16enc(header + 26, static_cast<uint16_t>(name.size()));
  tote_le16enc(header + 28, kLocalExtraSize);

  unsigned char extra[kLocalExtraSize] = {};
  tote_le16enc(extra, 0x5455);
  tote_le16enc(extra + 2, 13);
  extra[4] = 7;
  tote_le32enc(extra + 5, static_cast<uint32_t>(record.mtime));
  tote_le32enc(extra + 9, static_cast<uint32_t>(tote_entry_atime(entry)));
  tote_le32enc(extra + 13, static_cast<uint32_t>(tote_entry_ctime(entry)));
  tote_le16enc(extra + 17, 0x7855);
  tote_le16enc(extra + 19, 4);
  tote_le16enc(extra + 21, static_cast<uint16_t>(tote_entry_uid(entry)));
  tote_le16enc(extra + 23, static_cast<uint16_t>(tote_entry_gid(entry)));

  tote_le32enc(st.data_descriptor + 12, static_cast<uint32_t>(size));
  st.remaining_data_bytes = size;
  st.central_directory.push_back(std::move(record));
  st.central_directory_size = central_size;

  if (emit(a, st, header, sizeof header) != TOTE_OK ||
      emit(a, st, name.data(), name.size()) != TOTE_OK ||
      emit(a, st, extra, sizeof extra) != TOTE_OK)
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
        crc32(record.crc32, static_cast<const Bytef *>(buffer), static_cast<uInt>(length)));
  return TOTE_OK;
}

ssize_t zip_write_data(tote_write *a, const void *buffer, size_t length) {
  zip_write_state &st = state_of(a);
  if (st.remaining_data_bytes <= 0 || st.central_directory.empty()) return 0;
  if (static_cast<uint64_t>(length) > static_cast<uint64_t>(st.remaining_data_bytes))
    length = static_cast<size_t>(st.remaining_data_bytes);
  if (length == 0) return 0;
  /* Entries are at most 4 GiB - 1, which fits one zlib count. */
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
  if (static_cast<uint64_t>(record.compressed_size) > kMax32) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Archive too large for ZIP format");
    return TOTE_FATAL;
  }

  tote_le32enc(st.data_descriptor, 0x08074b50U);
  tote_le32enc(st.data_descriptor + 4, record.crc32);
  tote_le32enc(st.data_descriptor + 8, static_cast<uint32_t>(record.compressed_size));
  return emit(a, st, st.data_descriptor, sizeof st.data_descriptor);
}

int zip_finish(tote_write *a) {
  if (a->compressor.write == nullptr) return TOTE_OK;
  zip_write_state &st = state_of(a);
  const int64_t central_directory_offset = st.written_bytes;
  for (const central_directory_record &record : st.central_directory) {
    unsigned char header[kCentralHeaderSize] = {};
    tote_le32enc(header, 0x02014b50U);
    tote_le16enc(header + 4, 0x0314);
    tote_le16enc(header + 6, 20);
    tote_le16enc(header + 8, 8);
    tote_le16enc(header + 10, static_cast<uint16_t>(record.compression));
    tote_le32enc(header + 12, dos_time(record.mtime));
    tote_le32enc(header + 16, record.crc32);
    tote_le32enc(header + 20, static_cast<uint32_t>(record.compressed_size));
    tote_le32enc(header + 24, static_cast<uint32_t>(record.size));
    tote_le16enc(header + 28, static_cast<uint16_t>(record.name.size()));
    tote_le16enc(header + 30, kCentralExtraSize);
    tote_le32enc(header + 38, static_cast<uint32_t>(record.mode) << 16);
    tote_le32enc(header + 42, static_cast<uint32_t>(record.offset));

    unsigned char extra[kCentralExtraSize] = {};
    tote_le16enc(extra, 0x5455);
    tote_le16enc(extra + 2, 5);
    extra[4] = 7;
    tote_le32enc(extra + 5, static_cast<uint32_t>(record.mtime));
    tote_le16enc(extra + 9, 0x7855);
    tote_le16enc(extra + 11, 0);

    if (emit(a, st, header, sizeof header) != TOTE_OK ||
        emit(a, st, record.name.data(), record.name.size()) != TOTE_OK ||
        emit(a, st, extra, sizeof extra) != TOTE_OK)
      return TOTE_FATAL;
  }
  const int64_t central_directory_size = st.written_bytes - central_directory_offset;
  if (static_cast<uint64_t>(st.written_bytes) > kMax32) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Archive too large for ZIP format");
    return TOTE_FATAL;
  }

  unsigned char end[kEndRecordSize] = {};
  tote_le32enc(end, 0x06054b50U);
  tote_le16enc(end + 8, static_cast<uint16_t>(st.central_directory.size()));
  tote_le16enc(end + 10, static_cast<uint16_t>(st.central_directory.size()));
  tote_le32enc(end + 12, static_cast<uint32_t>(central_directory_size));
  tote_le32enc(end + 16, static_cast<uint32_t>(central_directory_offset));
  return emit(a, st, end, sizeof end);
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
    tote_le32enc(state->data_descriptor, 0x08074b50U);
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
