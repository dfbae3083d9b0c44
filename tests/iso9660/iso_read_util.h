// Reads a whole image through the library and records what each header
// and its data looked like, so tests compare plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tote.h"
#include "tote_entry.h"

namespace iso_test {

// Strings are empty both when the library returned null and when the text itself was empty.
struct Entry {
  std::string path;
  unsigned mode = 0;
  int64_t size = -1;  // -1 when the size is unset
  std::string symlink;
  std::string hardlink;
  unsigned nlink = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 0;
  bool birthtime_set = false;
  int64_t birthtime = 0;
  dev_t rdev = 0;
  // Either TOTE_OK or TOTE_WARN, since any other result ends the loop without adding an entry.
  int header_status = 0;
  std::string data;
  // Stays 0 when ReadOptions turns data reading off.
  int64_t data_status = 0;  // last tote_read_data result
  std::string error;        // error text after the header or data
};

struct Listing {
  std::vector<Entry> entries;
  int final_status = 0;       // the header call that ended the loop
  std::string final_error;
  int format = 0;
  // Returns the first match in archive order, or null. The pointer refers into `entries`, so it is
  // valid only while this Listing lives and the vector is unchanged.
  const Entry *find(const std::string &path) const {
    for (const Entry &e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }
};

struct ReadOptions {
  const char *options = nullptr;
  size_t block = 10240;
  bool read_data = true;
  // Looked at by read_image() only; read_image_file() enables every format regardless.
  bool all_formats = false;
};

inline Listing read_image_with(struct tote *a, const ReadOptions &o) {
  Listing out;
  struct tote_entry *entry = nullptr;
  // The bound stops a reader that keeps producing headers from hanging the test; in that case
  // `final_status` keeps its initial 0.
  for (int guard = 0; guard < 100000; ++guard) {
    int r = tote_read_next_header(a, &entry);
    if (r != TOTE_OK && r != TOTE_WARN) {
      out.final_status = r;
      out.final_error = r == TOTE_EOF ? "" : tote_error_string(a);
      break;
    }
    Entry e;
    e.header_status = r;
    if (r == TOTE_WARN) e.error = tote_error_string(a);
    const char *p = tote_entry_pathname(entry);
    e.path = p ? p : "";
    e.mode = tote_entry_mode(entry);
    e.size = tote_entry_size_is_set(entry) ? tote_entry_size(entry) : -1;
    if (const char *s = tote_entry_symlink(entry)) e.symlink = s;
    if (const char *h = tote_entry_hardlink(entry)) e.hardlink = h;
    e.nlink = tote_entry_nlink(entry);
    e.uid = tote_entry_uid(entry);
    e.gid = tote_entry_gid(entry);
    e.mtime = tote_entry_mtime(entry);
    e.birthtime_set = tote_entry_birthtime_is_set(entry) != 0;
    e.birthtime = tote_entry_birthtime(entry);
    e.rdev = tote_entry_rdev(entry);
    if (o.read_data) {
      char buffer[8192];
      ssize_t n;
      while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0) e.data.append(buffer, static_cast<size_t>(n));
      // Zero at the end of the data, negative on failure. Bytes read before a failure stay in
      // `data`, and the failure text replaces that of a header warning.
      e.data_status = n;
      if (n < 0) e.error = tote_error_string(a);
    }
    // Added before the fatal check, so the entry that broke the read is still listed with its
    // partial data. Lesser data errors let the loop go on to the next header.
    out.entries.push_back(e);
    if (e.data_status == TOTE_FATAL) {
      out.final_status = TOTE_FATAL;
      out.final_error = e.error;
      break;
    }
  }
  // Asked for after the loop, when the headers have been read, and before the caller finishes the
  // handle.
  out.format = tote_format(a);
  return out;
}

inline Listing read_image(const std::string &image, const ReadOptions &o = {}) {
  struct tote *a = tote_read_new();
  if (o.all_formats)
    tote_read_support_format_all(a);
  else
    tote_read_support_format_iso9660(a);
  if (o.options) tote_read_set_options(a, o.options);
  Listing out;
  // A failed open is reported as TOTE_FATAL whatever code came back, with no entries.
  if (tote_read_open_memory2(a, image.data(), image.size(), o.block) != TOTE_OK) {
    out.final_status = TOTE_FATAL;
    out.final_error = tote_error_string(a);
  } else {
    out = read_image_with(a, o);
  }
  tote_read_finish(a);
  return out;
}

// Unlike read_image(), this also enables the compression filters, so a compressed image can be
// opened directly.
inline Listing read_image_file(const std::string &path, const ReadOptions &o = {}) {
  struct tote *a = tote_read_new();
  tote_read_support_format_all(a);
  tote_read_support_compression_all(a);
  if (o.options) tote_read_set_options(a, o.options);
  Listing out;
  if (tote_read_open_filename(a, path.c_str(), o.block) != TOTE_OK) {
    out.final_status = TOTE_FATAL;
    out.final_error = tote_error_string(a);
  } else {
    out = read_image_with(a, o);
  }
  // By now the results are held in plain strings and numbers, so the Listing outlives the handle.
  tote_read_finish(a);
  return out;
}

}  // namespace iso_test
