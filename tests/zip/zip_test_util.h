// Helpers for the zip tests: a small generator of zip records for cases
// no peer writes, a reader that collects every entry of an archive held in
// memory, and archive writing into a std::string.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tote.h"
#include "tote_entry.h"

namespace zip_test {

inline void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}
inline uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}
inline uint32_t get32(const std::string& s, size_t at) {
  return get16(s, at) | (static_cast<uint32_t>(get16(s, at + 2)) << 16);
}

inline uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One local entry as written by a hand-rolled writer.  By default the
// fields describe `data` truthfully; each can be overridden.
struct LocalEntry {
  std::string name{};
  std::string data{};        // uncompressed content
  unsigned method = 0;       // 0 stored, 8 deflated, anything else kept raw
  unsigned flags = 0;
  std::string extra{};
  unsigned version = 20;
  uint16_t dos_time = 0x6000;  // 12:00:00
  uint16_t dos_date = 0x5a21;  // 2025-01-01
  bool descriptor = false;     // append "PK\7\8" + CRC + sizes
  bool zero_header_sizes = false;  // CRC and sizes 0 in the header
  int64_t crc_override = -1;
  int64_t compressed_size_override = -1;
  int64_t uncompressed_size_override = -1;
  std::string padding{};  // after the data, counted in the compressed size

  std::string body() const { return (method == 8 ? raw_deflate(data) : data) + padding; }

  std::string bytes() const {
    std::string body = this->body();
    uint32_t crc = crc_override >= 0 ? static_cast<uint32_t>(crc_override) : crc_of(data);
    uint32_t csize = compressed_size_override >= 0 ? static_cast<uint32_t>(compressed_size_override)
                                                   : static_cast<uint32_t>(body.size());
    uint32_t usize = uncompressed_size_override >= 0
                         ? static_cast<uint32_t>(uncompressed_size_override)
                         : static_cast<uint32_t>(data.size());
    std::string s = "PK\3\4";
    s.push_back(static_cast<char>(version));
    s.push_back(3);
    put16(s, flags | (descriptor ? 8 : 0));
    put16(s, method);
    put16(s, dos_time);
    put16(s, dos_date);
    put32(s, zero_header_sizes ? 0 : crc);
    put32(s, zero_header_sizes ? 0 : csize);
    put32(s, zero_header_sizes ? 0 : usize);
    put16(s, static_cast<unsigned>(name.size()));
    put16(s, static_cast<unsigned>(extra.size()));
    s += name;
    s += extra;
    s += body;
    if (descriptor) {
      s += "PK\7\x08";
      put32(s, crc);
      put32(s, csize);
      put32(s, usize);
    }
    return s;
  }
};

inline std::string extra_block(unsigned id, const std::string& data) {
  std::string s;
  put16(s, id);
  put16(s, static_cast<unsigned>(data.size()));
  return s + data;
}

// An end-of-central-directory record: where a stream reader stops.
inline std::string end_record() {
  std::string s = "PK\5\6";
  s.append(18, '\0');
  return s;
}

// What the central directory says of one entry; by default it agrees
// with the local entry it follows.
struct CentralEntry {
  LocalEntry local{};
  unsigned made_by = 0x031e;         // Unix, 3.0
  uint32_t external = 0100644u << 16;  // the mode in the upper half
  std::string name_override{};       // a name unlike the local one
  int method_override = -1;
  std::string extra{};
  unsigned flags = 0;
};

// Local entries (with `gap` bytes of filler after each one), then their
// central directory in the order given by `order` (default: as written)
// and an end record.  `prefix` goes before everything and is not counted
// in the recorded offsets.
inline std::string central_archive(const std::vector<CentralEntry>& entries,
                                   const std::string& prefix = "", size_t gap = 0,
                                   std::vector<size_t> order = {}) {
  std::string body;
  std::vector<uint32_t> offsets;
  for (const CentralEntry& e : entries) {
    offsets.push_back(static_cast<uint32_t>(body.size()));
    body += e.local.bytes();
    body.append(gap, 'g');
  }
  if (order.empty())
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  std::string directory;
  for (size_t i : order) {
    const CentralEntry& e = entries[i];
    const LocalEntry& l = e.local;
    std::string data = l.body();
    const std::string name = e.name_override.empty() ? l.name : e.name_override;
    directory += "PK\1\2";
    put16(directory, e.made_by);
    put16(directory, 20);
    put16(directory, l.flags | e.flags | (l.descriptor ? 8 : 0));
    put16(directory, e.method_override >= 0 ? static_cast<unsigned>(e.method_override) : l.method);
    put16(directory, l.dos_time);
    put16(directory, l.dos_date);
    put32(directory, l.crc_override >= 0 ? static_cast<uint32_t>(l.crc_override) : crc_of(l.data));
    put32(directory, l.compressed_size_override >= 0
                         ? static_cast<uint32_t>(l.compressed_size_override)
                         : static_cast<uint32_t>(data.size()));
    put32(directory, static_cast<uint32_t>(l.data.size()));
    put16(directory, static_cast<unsigned>(name.size()));
    put16(directory, static_cast<unsigned>(e.extra.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, e.external);
    put32(directory, offsets[i]);
    directory += name + e.extra;
  }
  std::string end = "PK\5\6";
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<unsigned>(order.size()));
  put16(end, static_cast<unsigned>(order.size()));
  put32(end, static_cast<uint32_t>(directory.size()));
  put32(end, static_cast<uint32_t>(body.size()));
  put16(end, 0);
  return prefix + body + directory + end;
}

struct ReadEntry {
  int header_status = 0;
  std::string header_error;
  std::string name;
  std::string symlink;
  unsigned mode = 0;
  bool size_set = false;
  int64_t size = 0;
  int64_t mtime = 0;
  bool atime_set = false, ctime_set = false;
  int64_t atime = 0, ctime = 0;
  int64_t uid = 0, gid = 0;
  std::string data;
  int data_status = 0;  // 0 when all data came without complaint
  std::string data_error;
};

struct ReadResult {
  std::vector<ReadEntry> entries;
  int final_status = 0;  // status of the header call that ended the walk
  std::string final_error;
  std::string format_name;
  int close_status = 0;
};

// How the reader walks an archive held in memory (which can seek).
enum class Walk { stream, central };

// Reads every entry (with its data) through the zip reader alone; by
// default as a stream of local headers, the way a pipe is read.
inline ReadResult read_all(const std::string& archive, size_t block_size = 10240,
                           bool all_formats = false, Walk walk = Walk::stream) {
  ReadResult result;
  struct tote* a = tote_read_new();
  if (all_formats) {
    tote_read_support_format_all(a);
    tote_read_support_compression_all(a);
  } else {
    tote_read_support_format_zip(a);
  }
  if (walk == Walk::stream) tote_read_set_format_options(a, "zip:stream");
  if (tote_read_open_memory2(a, archive.data(), archive.size(), block_size) != TOTE_OK) {
    result.final_status = TOTE_FATAL;
    result.final_error = tote_error_string(a);
    tote_read_finish(a);
    return result;
  }
  for (int guard = 0; guard < 1000; ++guard) {
    struct tote_entry* e = nullptr;
    int r = tote_read_next_header(a, &e);
    if (r != TOTE_OK && r != TOTE_WARN && r != TOTE_FAILED) {
      result.final_status = r;
      if (r != TOTE_EOF) result.final_error = tote_error_string(a);
      break;
    }
    ReadEntry out;
    out.header_status = r;
    if (r != TOTE_OK) out.header_error = tote_error_string(a);
    if (tote_entry_symlink(e) != nullptr) out.symlink = tote_entry_symlink(e);
    out.name = tote_entry_pathname(e) != nullptr ? tote_entry_pathname(e) : "";
    out.mode = tote_entry_mode(e);
    out.size_set = tote_entry_size_is_set(e) != 0;
    out.size = tote_entry_size(e);
    out.mtime = tote_entry_mtime(e);
    out.atime_set = tote_entry_atime_is_set(e) != 0;
    out.ctime_set = tote_entry_ctime_is_set(e) != 0;
    out.atime = tote_entry_atime(e);
    out.ctime = tote_entry_ctime(e);
    out.uid = tote_entry_uid(e);
    out.gid = tote_entry_gid(e);
    char buffer[3000];
    for (; r != TOTE_FAILED;) {
      ssize_t n = tote_read_data(a, buffer, sizeof buffer);
      if (n > 0) {
        out.data.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0) {
        out.data_status = static_cast<int>(n);
        out.data_error = tote_error_string(a);
      }
      break;
    }
    result.entries.push_back(out);
    if (out.data_status == TOTE_FATAL) {
      result.final_status = TOTE_FATAL;
      result.final_error = out.data_error;
      break;
    }
  }
  if (tote_format_name(a) != nullptr) result.format_name = tote_format_name(a);
  result.close_status = tote_read_close(a);
  tote_read_finish(a);
  return result;
}

inline ReadResult read_central(const std::string& archive, size_t block_size = 10240) {
  return read_all(archive, block_size, false, Walk::central);
}

// ---- Writing into memory ---------------------------------------------------
inline ssize_t append_output(struct tote*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// A zip write handle open on `out` with unpadded output.
inline struct tote* open_zip_writer(std::string& out, const char* options = nullptr) {
  struct tote* a = tote_write_new();
  tote_write_set_format_zip(a);
  if (options != nullptr) tote_write_set_format_options(a, options);
  tote_write_set_bytes_per_block(a, 0);
  tote_write_set_bytes_in_last_block(a, 1);
  tote_write_open(a, &out, nullptr, append_output, nullptr);
  return a;
}

}  // namespace zip_test
