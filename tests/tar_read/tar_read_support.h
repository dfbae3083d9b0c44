// Helpers for the tar reader tests: a tiny header builder for cases the
// peers cannot produce, and a reader that collects every entry of an
// archive held in memory (or behind a descriptor) with its data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tote.h"
#include "tote_entry.h"

namespace tar_test {

// Fields of one 512-byte header; numbers are written in octal unless a
// raw field override is given.
struct Header {
  std::string name = "file";
  unsigned mode = 0644;
  int64_t uid = 1000, gid = 1000;
  int64_t size = 0;
  int64_t mtime = 1700000000;
  char type = '0';
  std::string linkname;
  enum Magic { ustar, gnu, v7 } magic = ustar;
  std::string uname = "user", gname = "group";
  std::string prefix;
  // Raw bytes placed at an offset after the fields above are written.
  std::vector<std::pair<size_t, std::string>> raw;
  bool signed_checksum = false;  // store the signed sum instead
  bool break_checksum = false;
};

inline void put_octal(std::string &block, size_t offset, size_t width, int64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(&block[offset], text, width - 1);
  block[offset + width - 1] = '\0';
}

inline void put_text(std::string &block, size_t offset, size_t width, const std::string &text) {
  std::memcpy(&block[offset], text.data(), std::min(width, text.size()));
}

inline std::string header(const Header &h) {
  std::string b(512, '\0');
  put_text(b, 0, 100, h.name);
  put_octal(b, 100, 8, h.mode);
  put_octal(b, 108, 8, h.uid);
  put_octal(b, 116, 8, h.gid);
  put_octal(b, 124, 12, h.size);
  put_octal(b, 136, 12, h.mtime);
  b[156] = h.type;
  put_text(b, 157, 100, h.linkname);
  if (h.magic == Header::ustar) {
    std::memcpy(&b[257], "ustar\0" "00", 8);
  } else if (h.magic == Header::gnu) {
    std::memcpy(&b[257], "ustar  \0", 8);
  }
  if (h.magic != Header::v7) {
    put_text(b, 265, 32, h.uname);
    put_text(b, 297, 32, h.gname);
    if (h.magic == Header::ustar) put_text(b, 345, 155, h.prefix);
  }
  for (const auto &[offset, bytes] : h.raw) std::memcpy(&b[offset], bytes.data(), bytes.size());
  int64_t sum = 8 * ' ';
  for (size_t i = 0; i < 512; ++i) {
    if (i >= 148 && i < 156) continue;
    sum += h.signed_checksum ? static_cast<signed char>(b[i]) : static_cast<unsigned char>(b[i]);
  }
  if (h.break_checksum) sum += 1;
  std::memset(&b[148], ' ', 8);
  char text[32];
  if (sum >= 0)
    std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(sum));
  else  // only a signed sum can be negative
    std::snprintf(text, sizeof text, "-%06llo", static_cast<unsigned long long>(-sum));
  std::memcpy(&b[148], text, std::strlen(text));
  b[148 + std::strlen(text)] = '\0';
  return b;
}

// Data padded to a whole number of blocks.
inline std::string padded(const std::string &data) {
  std::string out = data;
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

// One "LEN key=value\n" pax record.
inline std::string pax_record(const std::string &key, const std::string &value) {
  size_t body = key.size() + value.size() + 3;  // space, '=', newline
  size_t digits = 1;
  while (std::to_string(body + digits).size() > digits) ++digits;
  return std::to_string(body + digits) + " " + key + "=" + value + "\n";
}

// A special header of the given type with its body.
inline std::string special(char type, const std::string &body, const std::string &name = "././@x") {
  Header h;
  h.name = name;
  h.type = type;
  h.size = static_cast<int64_t>(body.size());
  return header(h) + padded(body);
}

inline std::string end_of_archive() { return std::string(1024, '\0'); }

struct Entry {
  int header_status = 0;
  std::string pathname, hardlink, symlink, uname, gname;
  bool has_hardlink = false, has_symlink = false;
  unsigned mode = 0;
  unsigned filetype = 0;
  int64_t uid = 0, gid = 0, size = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  int64_t atime = 0, ctime = 0;
  bool atime_set = false, ctime_set = false;
  unsigned rdevmajor = 0, rdevminor = 0;
  std::string data;                                   // holes as zeros
  std::vector<std::pair<int64_t, size_t>> blocks;     // offset and size of each data block
  int data_status = 0;                                // TOTE_EOF when the data ended cleanly
  std::string error;                                  // error text after the header call
  int format = 0;
};

struct Archive {
  std::vector<Entry> entries;
  int final_status = 0;       // the header status that ended the loop
  std::string final_error;
  int final_errno = 0;
  std::string format_name;
};

inline Entry describe(tote *a, tote_entry *e, int status) {
  Entry out;
  out.header_status = status;
  auto text = [](const char *p) { return p ? std::string(p) : std::string(); };
  out.pathname = text(tote_entry_pathname(e));
  out.has_hardlink = tote_entry_hardlink(e) != nullptr;
  out.has_symlink = tote_entry_symlink(e) != nullptr;
  out.hardlink = text(tote_entry_hardlink(e));
  out.symlink = text(tote_entry_symlink(e));
  out.uname = text(tote_entry_uname(e));
  out.gname = text(tote_entry_gname(e));
  out.mode = tote_entry_mode(e);
  out.filetype = tote_entry_filetype(e);
  out.uid = tote_entry_uid(e);
  out.gid = tote_entry_gid(e);
  out.size = tote_entry_size(e);
  out.mtime = tote_entry_mtime(e);
  out.mtime_nsec = tote_entry_mtime_nsec(e);
  out.atime = tote_entry_atime(e);
  out.ctime = tote_entry_ctime(e);
  out.atime_set = tote_entry_atime_is_set(e);
  out.ctime_set = tote_entry_ctime_is_set(e);
  out.rdevmajor = static_cast<unsigned>(tote_entry_rdevmajor(e));
  out.rdevminor = static_cast<unsigned>(tote_entry_rdevminor(e));
  out.format = tote_format(a);
  if (tote_error_string(a)) out.error = tote_error_string(a);
  return out;
}

// Reads every entry's data block by block, assembling holes as zeros.
inline void collect_data(tote *a, Entry &out) {
  for (;;) {
    const void *buffer = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = tote_read_data_block(a, &buffer, &size, &offset);
    if (r != TOTE_OK) {
      out.data_status = r;
      if (r == TOTE_EOF && offset > static_cast<int64_t>(out.data.size()))
        out.data.resize(static_cast<size_t>(offset), '\0');
      if (r != TOTE_EOF && tote_error_string(a)) out.error = tote_error_string(a);
      return;
    }
    out.blocks.emplace_back(offset, size);
    if (size == 0) continue;
    if (offset + static_cast<int64_t>(size) > static_cast<int64_t>(out.data.size()))
      out.data.resize(static_cast<size_t>(offset) + size, '\0');
    std::memcpy(&out.data[static_cast<size_t>(offset)], buffer, size);
  }
}

// Reads an opened handle to its end.  Stops at the first status other
// than OK and WARN (a RETRY is retried up to `retries` times).
inline Archive read_opened(tote *a, bool read_data = true, int retries = 0) {
  Archive result;
  for (int guard = 0; guard < 100000; ++guard) {
    tote_entry *e = nullptr;
    int r = tote_read_next_header(a, &e);
    if (r == TOTE_RETRY && retries-- > 0) continue;
    if (r != TOTE_OK && r != TOTE_WARN) {
      result.final_status = r;
      if (tote_error_string(a)) result.final_error = tote_error_string(a);
      result.final_errno = tote_errno(a);
      break;
    }
    Entry entry = describe(a, e, r);
    if (read_data) collect_data(a, entry);
    result.entries.push_back(std::move(entry));
  }
  if (tote_format_name(a)) result.format_name = tote_format_name(a);
  return result;
}

// Reads an archive from memory, handed out in blocks of `block` bytes
// (0: all at once), with only the tar reader registered.
inline Archive read_tar(const std::string &archive, size_t block = 0, bool read_data = true,
                        int retries = 0) {
  tote *a = tote_read_new();
  tote_read_support_format_tar(a);
  Archive result;
  int r = tote_read_open_memory2(a, archive.data(), archive.size(),
                                 block ? block : (archive.empty() ? 1 : archive.size()));
  if (r != TOTE_OK) {
    result.final_status = r;
    if (tote_error_string(a)) result.final_error = tote_error_string(a);
  } else {
    result = read_opened(a, read_data, retries);
  }
  tote_read_finish(a);
  return result;
}

}  // namespace tar_test
