// Helpers for the mtree tests: reading an mtree text held in memory
// into plain records, writing entries into an mtree text, and running a
// block of code inside a scratch working directory (the reader consults
// files the text names, relative to it).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace mtree_test {

struct Record {
  int status = 0;
  std::string error;
  std::string path;
  unsigned type = 0;
  unsigned perm = 0;
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  int64_t size = 0;
  bool size_set = false;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  std::string symlink, hardlink;
  uint64_t rdevmajor = 0, rdevminor = 0;
  unsigned nlink = 0;
  std::string fflags;
  std::string data;
};

struct ReadResult {
  std::vector<Record> records;
  int final_status = 0;  // the status that ended the loop (TOTE_EOF when clean)
  std::string final_error;
  int format = 0;
};

inline std::string text_or_empty(const char* s) { return s ? s : ""; }

// Reads every entry of `text`, with each entry's data.
inline ReadResult read_mtree_text(const std::string& text, size_t read_size = 0) {
  ReadResult result;
  struct tote* a = tote_read_new();
  tote_read_support_format_all(a);
  int r = read_size ? tote_read_open_memory2(a, text.data(), text.size(), read_size)
                    : tote_read_open_memory(a, text.data(), text.size());
  if (r != TOTE_OK) {
    result.final_status = r;
    result.final_error = text_or_empty(tote_error_string(a));
    tote_read_finish(a);
    return result;
  }
  for (;;) {
    struct tote_entry* e = nullptr;
    r = tote_read_next_header(a, &e);
    if (r == TOTE_EOF || r == TOTE_FATAL || r == TOTE_RETRY || r == TOTE_FAILED) {
      result.final_status = r;
      result.final_error = r == TOTE_EOF ? "" : text_or_empty(tote_error_string(a));
      break;
    }
    Record rec;
    rec.status = r;
    if (r != TOTE_OK) rec.error = text_or_empty(tote_error_string(a));
    rec.path = text_or_empty(tote_entry_pathname(e));
    rec.type = tote_entry_filetype(e);
    rec.perm = tote_entry_mode(e) & 07777;
    rec.uid = tote_entry_uid(e);
    rec.gid = tote_entry_gid(e);
    rec.uname = text_or_empty(tote_entry_uname(e));
    rec.gname = text_or_empty(tote_entry_gname(e));
    rec.size = tote_entry_size(e);
    rec.size_set = tote_entry_size_is_set(e);
    rec.mtime = tote_entry_mtime(e);
    rec.mtime_nsec = tote_entry_mtime_nsec(e);
    rec.symlink = text_or_empty(tote_entry_symlink(e));
    rec.hardlink = text_or_empty(tote_entry_hardlink(e));
    rec.rdevmajor = tote_entry_rdevmajor(e);
    rec.rdevminor = tote_entry_rdevminor(e);
    rec.nlink = tote_entry_nlink(e);
    rec.fflags = text_or_empty(tote_entry_fflags_text(e));
    char buffer[4096];
    ssize_t n;
    while ((n = tote_read_data(a, buffer, sizeof buffer)) > 0)
      rec.data.append(buffer, static_cast<size_t>(n));
    if (n < 0 && rec.error.empty()) rec.error = text_or_empty(tote_error_string(a));
    result.records.push_back(rec);
  }
  result.format = tote_format(a);
  tote_read_finish(a);
  return result;
}

// One entry to write, with the data handed to the writer.
struct Item {
  std::string path;
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  int64_t uid = 0, gid = 0;
  const char* uname = nullptr;
  const char* gname = nullptr;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  unsigned nlink = 1;
  std::string data;
  int64_t size = -1;  // -1: the data's length
  const char* symlink = nullptr;
  unsigned rdevmajor = 0, rdevminor = 0;
  const char* fflags = nullptr;
};

// Writes the items as an mtree text with the given option string.  On a
// failure the test fails and what was written so far is returned.
inline std::string write_mtree(const std::vector<Item>& items, const char* options = nullptr) {
  std::vector<char> out(1 << 22);
  size_t used = 0;
  struct tote* a = tote_write_new();
  EXPECT_EQ(TOTE_OK, tote_write_set_format_mtree(a));
  if (options) {
    EXPECT_EQ(TOTE_OK, tote_write_set_format_options(a, options)) << tote_error_string(a);
  }
  EXPECT_EQ(TOTE_OK, tote_write_open_memory(a, out.data(), out.size(), &used));
  for (const Item& it : items) {
    struct tote_entry* e = tote_entry_new();
    tote_entry_copy_pathname(e, it.path.c_str());
    tote_entry_set_filetype(e, it.type);
    tote_entry_set_perm(e, it.perm);
    tote_entry_set_uid(e, it.uid);
    tote_entry_set_gid(e, it.gid);
    if (it.uname) tote_entry_copy_uname(e, it.uname);
    if (it.gname) tote_entry_copy_gname(e, it.gname);
    tote_entry_set_mtime(e, it.mtime, it.mtime_nsec);
    tote_entry_set_nlink(e, it.nlink);
    tote_entry_set_size(e, it.size >= 0 ? it.size : static_cast<int64_t>(it.data.size()));
    if (it.symlink) tote_entry_copy_symlink(e, it.symlink);
    if (it.type == AE_IFCHR || it.type == AE_IFBLK) {
      tote_entry_set_rdevmajor(e, it.rdevmajor);
      tote_entry_set_rdevminor(e, it.rdevminor);
    }
    if (it.fflags) tote_entry_copy_fflags_text(e, it.fflags);
    EXPECT_EQ(TOTE_OK, tote_write_header(a, e)) << tote_error_string(a);
    if (!it.data.empty()) tote_write_data(a, it.data.data(), it.data.size());
    tote_entry_free(e);
  }
  EXPECT_EQ(TOTE_OK, tote_write_close(a)) << tote_error_string(a);
  tote_write_finish(a);
  return std::string(out.data(), used);
}

// Runs the test body inside a fresh, empty working directory.  If the
// directory cannot be entered the test stops here: its relative names
// would otherwise land in the caller's directory (the source tree, say).
class InScratchDir {
 public:
  InScratchDir() {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    if (chdir(dir_.path().c_str()) != 0)
      throw std::runtime_error("cannot enter scratch directory " + dir_.path());
  }
  ~InScratchDir() { (void)chdir(old_.c_str()); }
  const std::string& path() const { return dir_.path(); }

 private:
  tote_test::TempDir dir_;
  std::string old_;
};

}  // namespace mtree_test
