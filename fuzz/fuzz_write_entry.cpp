// Fuzz target: fuzzed entry metadata fed to each format writer, and the
// archive it made read back through every filter and format reader.
//
// Byte 0 picks the writer (from the names tote_write_set_format_by_name
// takes) and, above that, whether a gzip stage is added.  The rest is read
// as a list of up to eight entries, each: type and flags byte, mode (2
// bytes), uid, gid (4 bytes each, sign-extended), mtime (8 bytes), nanoseconds,
// size (2 bytes), rdev major and minor (1 byte each), then NUL-terminated
// texts: pathname, link target, user name, group name; and, as the flags
// say, an ACL entry, an extended attribute and a sparse region.  Fields
// past the end of the input read as zeros.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_read_harness.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;

  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t bytes(int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    std::string s;
    while (at < size && data[at] != '\0' && s.size() < 4096) s.push_back(static_cast<char>(data[at++]));
    if (at < size) ++at;
    return s;
  }
};

const char *const kFormats[] = {"ar",    "arbsd", "argnu", "arsvr4", "cpio",  "mtree",    "newc",
                                "odc",   "pax",   "posix", "shar",   "shardump", "ustar", "zip"};
constexpr unsigned kFormatCount = sizeof kFormats / sizeof kFormats[0];

const unsigned kTypes[] = {AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFBLK, AE_IFIFO, AE_IFSOCK, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *format = kFormats[data[0] % kFormatCount];
  const bool gzip = (data[0] / kFormatCount) % 2 != 0;
  Input in{data + 1, size - 1};

  static std::vector<char> archive(8u << 20);
  size_t used = 0;
  struct tote *w = tote_write_new();
  tote_write_set_format_by_name(w, format);
  if (gzip) tote_write_set_compression_gzip(w);
  if (tote_write_open_memory(w, archive.data(), archive.size(), &used) != TOTE_OK) {
    tote_write_finish(w);
    return 0;
  }
  std::string payload;
  for (int n = 0; n < 8 && in.at < in.size; ++n) {
    struct tote_entry *e = tote_entry_new();
    const uint8_t kind = in.byte();
    tote_entry_set_filetype(e, kTypes[kind & 7]);
    tote_entry_set_perm(e, static_cast<mode_t>(in.bytes(2) & 07777));
    tote_entry_set_uid(e, static_cast<int32_t>(in.bytes(4)));
    tote_entry_set_gid(e, static_cast<int32_t>(in.bytes(4)));
    const int64_t mtime = static_cast<int64_t>(in.bytes(8));
    tote_entry_set_mtime(e, mtime, static_cast<long>(in.bytes(4) % 2000000000));
    const int64_t declared = static_cast<int64_t>(in.bytes(2));
    tote_entry_set_size(e, declared);
    tote_entry_set_rdevmajor(e, in.byte());
    tote_entry_set_rdevminor(e, in.byte());
    const std::string path = in.text();
    const std::string link = in.text();
    const std::string uname = in.text();
    const std::string gname = in.text();
    tote_entry_copy_pathname(e, path.c_str());
    if ((kind & 7) == 2) tote_entry_copy_symlink(e, link.c_str());
    else if (kind & 0x08) tote_entry_copy_hardlink(e, link.c_str());
    if (!uname.empty()) tote_entry_set_uname(e, uname.c_str());
    if (!gname.empty()) tote_entry_set_gname(e, gname.c_str());
    if (kind & 0x10) tote_entry_set_nlink(e, in.byte());
    if (kind & 0x20) {
      const uint8_t acl = in.byte();
      tote_entry_acl_add_entry(e, (acl & 1) ? TOTE_ENTRY_ACL_TYPE_DEFAULT : TOTE_ENTRY_ACL_TYPE_ACCESS,
                               (acl >> 1) & 7, TOTE_ENTRY_ACL_USER, acl >> 4, uname.c_str());
    }
    if (kind & 0x40) {
      const std::string name = in.text();
      const std::string value = in.text();
      tote_entry_xattr_add_entry(e, name.c_str(), value.data(), value.size());
    }
    if (kind & 0x80) {
      const int64_t offset = static_cast<int64_t>(in.bytes(2));
      tote_entry_sparse_add_entry(e, offset, static_cast<int64_t>(in.bytes(2)));
    }
    int r = tote_write_header(w, e);
    if (r == TOTE_FATAL) {
      tote_entry_free(e);
      break;
    }
    if (r >= TOTE_WARN && declared > 0) {
      // The data: as many input bytes as the entry declares (zeros past the end).
      payload.assign(static_cast<size_t>(declared), '\0');
      for (char &c : payload) c = static_cast<char>(in.byte());
      if (tote_write_data(w, payload.data(), payload.size()) < 0 &&
          tote_write_finish_entry(w) == TOTE_FATAL) {
        tote_entry_free(e);
        break;
      }
    }
    tote_entry_free(e);
  }
  int closed = tote_write_close(w);
  tote_write_finish(w);
  if (closed != TOTE_OK && closed != TOTE_WARN) return 0;

  struct tote *r = tote_read_new();
  tote_read_support_compression_all(r);
  tote_read_support_format_all(r);
  if (tote_read_open_memory(r, archive.data(), used) == TOTE_OK) {
    fuzz_read_setup setup{};
    setup.max_entries = 64;
    fuzz_walk_entries(r, setup, false);
  }
  tote_read_finish(r);
  return 0;
}
