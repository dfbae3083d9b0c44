/*
 * Shared between the two halves of the xar reader: the archive reader
 * (tote_read_format_xar.cpp: header, heap, decoders, checksums, entries)
 * and the table-of-contents parser (tote_read_format_xar_toc.cpp).
 *
 * Archive layout:
 *
 *   header, 28 bytes, big-endian:
 *     0 4 magic "xar!"          8 8 TOC compressed length
 *     4 2 header size (28)     16 8 TOC uncompressed length
 *     6 2 version (1)          24 4 TOC checksum algorithm (0 none,
 *                                   1 SHA-1, 2 MD5)
 *   TOC: a zlib stream (RFC 1950) of the compressed length, holding an
 *        XML document that describes every file;
 *   heap: file data, extended-attribute values and the TOC checksum.
 *        Every offset in the TOC counts from the first heap byte.
 */
#ifndef TOTE_READ_FORMAT_XAR_PRIVATE_H_INCLUDED
#define TOTE_READ_FORMAT_XAR_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct tote_read;

namespace xar_reader {

inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kOutputBufferSize = 32768;
inline constexpr size_t kMaxDigestLength = 20;

/* A declared TOC larger than this is refused before anything is inflated. */
inline constexpr uint64_t kMaxTocSize = UINT64_C(512) << 20;
/* Memory the parsed records may take (structures and their strings); a
 * small TOC that nests or repeats elements cannot make more than this. */
inline constexpr uint64_t kMaxRecordMemory = UINT64_C(1) << 30;
/* Decoded extended-attribute bytes accepted for one entry. */
inline constexpr uint64_t kMaxEntryXattrBytes = UINT64_C(16) << 20;
/* Bytes of one file's name element text. */
inline constexpr size_t kMaxNameLength = 65536;

enum class encoding { none = 0, zlib = 1, bzip2 = 2, lzma = 3, xz = 4 };

enum : int { kSumNone = 0, kSumSha1 = 1, kSumMd5 = 2 };

/* Which kinds of element text a file element held. */
enum : unsigned {
  kHasData = 1u << 0,
  kHasName = 1u << 1,
  kHasLink = 1u << 2,
  kHasTime = 1u << 3,
  kHasUser = 1u << 4,
  kHasGroup = 1u << 5,
  kHasMode = 1u << 6,
  kHasType = 1u << 7,
  kHasDeviceNumber = 1u << 8,
  kHasDeviceMajor = 1u << 9,
  kHasDeviceMinor = 1u << 10,
  kHasInode = 1u << 11,
  kHasFileFlags = 1u << 12,
  kHasXattr = 1u << 13,
  kHasAcl = 1u << 14,
};

/* A digest the TOC promises: algorithm, and the bytes given for it.  The
 * length is -1 after a text that was not hexadecimal. */
struct expected_sum {
  int algorithm = kSumNone;
  int64_t length = 0;
  unsigned char digest[kMaxDigestLength] = {};
};

struct xattr_record {
  uint64_t id = 0;
  uint64_t length = 0;  /* stored bytes in the heap */
  uint64_t offset = 0;  /* from the heap start */
  uint64_t size = 0;    /* bytes after decoding */
  encoding enc = encoding::none;
  expected_sum archived;
  expected_sum extracted;
  std::string name;
  std::string fstype;  /* kept, not used */
};

struct file_record {
  /* Enclosing file element; only followed while the TOC is parsed. */
  file_record *parent = nullptr;
  uint32_t subdirectories = 0;
  unsigned has = 0;
  uint64_t id = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  encoding enc = encoding::none;
  expected_sum archived;
  expected_sum extracted;
  std::string name;      /* this file's own name, as the TOC gives it */
  bool name_unsafe = false;   /* pieces of it were dropped */
  bool name_dropped = false;  /* nothing of it was left */
  std::string pathname;  /* the safe pieces under the parent's pathname */
  std::string symlink;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  std::string uname;
  uint64_t uid = 0;
  std::string gname;
  uint64_t gid = 0;
  uint32_t mode = 0100777;  /* permissions without a mode element: 0644, 0755 for a directory */
  uint64_t device_number = 0;
  uint64_t device_major = 0;
  uint64_t device_minor = 0;
  uint64_t inode = 0;
  std::string fflags;
  uint64_t link_id = 0;
  uint32_t nlink = 1;
  std::string hardlink;
  /* Ordered by id; equal ids keep document order. */
  std::multimap<uint64_t, xattr_record> xattrs;
  /* Guards against a record joining a link list twice. */
  bool is_original = false;
  bool in_link_group = false;
};

/* Binary min-heap of file records keyed on the file id. */
class file_queue {
 public:
  void add(std::unique_ptr<file_record> record);
  /* The record with the smallest id, or null when empty. */
  std::unique_ptr<file_record> pop();
  bool empty() const { return records_.empty(); }
  void clear() { records_.clear(); }

 private:
  std::vector<std::unique_ptr<file_record>> records_;
};

/* What the TOC parse leaves for the archive reader. */
struct toc_result {
  file_queue files;
  /* Records whose type element said link="original", in document order. */
  std::vector<file_record *> originals;
  /* Members of each hard-link group, by the original's id. */
  std::unordered_map<uint64_t, std::vector<file_record *>> link_groups;
  uint64_t checksum_offset = 0;
  uint64_t checksum_size = 0;
};

/* Parses the whole TOC, pulling its text through `pull` (bytes placed in
 * the buffer, 0 at the end, a negative status on failure; the error is
 * then already set on the handle).  TOTE_OK or TOTE_FATAL. */
using toc_pull = int (*)(struct tote_read *, char *buffer, int size);
int xml2_read_toc(struct tote_read *, toc_pull pull, toc_result &out);

/* Conversions of element texts, exposed for the reader and its tests. */
uint64_t atol10(const char *text, size_t length);
uint64_t atol8(const char *text, size_t length);
/* Hex pairs into out; bytes made, or -1 on a character that is neither a
 * digit nor a letter. */
int64_t atohex(unsigned char *out, size_t capacity, const char *text, size_t length);
/* "YYYY-MM-DDThh:mm:ssZ" (UTC) to seconds since the Epoch; 0 when malformed. */
int64_t parse_time(const char *text, size_t length);

}  // namespace xar_reader

#endif
