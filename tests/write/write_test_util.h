// Helpers for the write tests: entries built in memory, archives written
// into a std::string through the client-callback interface, and a small
// tar record walker for checking what was written byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_handles.h"
#include "tote.h"
#include "tote_entry.h"

namespace write_test {

using Entry = tote_test::Entry;

using Handle = tote_test::WriteHandle;

inline Entry make_file(const std::string& path, int64_t size = 0, unsigned mode = 0644) {
  Entry e(tote_entry_new());
  tote_entry_copy_pathname(e.get(), path.c_str());
  tote_entry_set_filetype(e.get(), AE_IFREG);
  tote_entry_set_perm(e.get(), mode);
  tote_entry_set_size(e.get(), size);
  tote_entry_set_mtime(e.get(), 1234567890, 0);
  return e;
}

inline Entry make_entry(const std::string& path, unsigned type, unsigned mode = 0755) {
  Entry e = make_file(path, 0, mode);
  tote_entry_set_filetype(e.get(), type);
  return e;
}

// Everything the client writer received, call by call.
struct Capture {
  std::string bytes;
  std::vector<size_t> calls;
  size_t max_per_call = SIZE_MAX;  // a writer that takes less than offered
  int fail_after_calls = -1;       // return 0 on this call index
};

inline ssize_t capture_write(tote*, void* data, const void* buffer, size_t length) {
  auto* c = static_cast<Capture*>(data);
  if (c->fail_after_calls >= 0 && static_cast<int>(c->calls.size()) >= c->fail_after_calls)
    return 0;
  size_t take = length < c->max_per_call ? length : c->max_per_call;
  c->bytes.append(static_cast<const char*>(buffer), take);
  c->calls.push_back(take);
  return static_cast<ssize_t>(take);
}

// A write handle in the given format, open on a Capture.
inline Handle open_capture(Capture& capture, int format_code, int bytes_in_last_block = 1,
                           int bytes_per_block = 10240) {
  Handle a(tote_write_new());
  if (format_code != 0) tote_write_set_format(a.get(), format_code);
  tote_write_set_bytes_per_block(a.get(), bytes_per_block);
  tote_write_set_bytes_in_last_block(a.get(), bytes_in_last_block);
  tote_write_open(a.get(), &capture, nullptr, capture_write, nullptr);
  return a;
}

// One member as stored: the header record's fields and, for "x"
// records, the pax text.
struct Member {
  std::string raw;       // the 512-byte header record
  std::string name;      // prefix "/" name, as stored
  std::string linkname;
  char typeflag = 0;
  std::string pax;       // text of the extended header preceding it
  std::string data;
  std::string field(size_t offset, size_t width) const { return raw.substr(offset, width); }
};

inline std::string cstr_field(const std::string& raw, size_t offset, size_t width) {
  std::string f = raw.substr(offset, width);
  size_t nul = f.find('\0');
  return nul == std::string::npos ? f : f.substr(0, nul);
}

inline uint64_t octal_field(const std::string& raw, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = offset; i < offset + width; ++i) {
    char c = raw[i];
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Walks an uncompressed tar stream; "x" headers are folded into the next
// member's `pax`.  Stops at the first zero record.
inline std::vector<Member> parse_tar(const std::string& archive) {
  std::vector<Member> members;
  std::string pending_pax;
  size_t pos = 0;
  while (pos + 512 <= archive.size()) {
    std::string raw = archive.substr(pos, 512);
    if (raw == std::string(512, '\0')) break;
    Member m;
    m.raw = raw;
    m.typeflag = raw[156];
    std::string prefix = cstr_field(raw, 345, 155);
    m.name = (prefix.empty() ? "" : prefix + "/") + cstr_field(raw, 0, 100);
    m.linkname = cstr_field(raw, 157, 100);
    uint64_t size = octal_field(raw, 124, 12);
    pos += 512;
    std::string data = archive.substr(pos, size);
    pos += (size + 511) / 512 * 512;
    if (m.typeflag == 'x') {
      pending_pax = data;
      continue;
    }
    m.data = data;
    m.pax = pending_pax;
    pending_pax.clear();
    members.push_back(m);
  }
  return members;
}

inline bool checksum_ok(const std::string& raw) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(raw[i]);
  return octal_field(raw, 148, 8) == sum;
}

}  // namespace write_test
