/*
 * Shared between the two halves of the tar reader: the header parser
 * (tote_read_format_tar.cpp) and the interpreter of extended-header bodies
 * (tote_read_format_tar_pax.cpp: pax records, Solaris ACLs, sparse maps).
 *
 * Header block layout (512 bytes; text fields NUL-padded, not necessarily
 * NUL-terminated when full):
 *
 *   0 name[100]  100 mode[8]  108 uid[8]  116 gid[8]  124 size[12]
 *   136 mtime[12]  148 chksum[8]  156 typeflag  157 linkname[100]
 *   257 magic[6]  263 version[2]  265 uname[32]  297 gname[32]
 *   329 devmajor[8]  337 devminor[8]  345 prefix[155] (ustar)
 *
 * The GNU dialect reuses bytes 345-511: atime[12] ctime[12] offset[12]
 * longnames[4] unused[1] sparse[4][24] isextended[1] realsize[12].
 * A GNU sparse extension block holds 21 descriptors and an isextended byte
 * at 504.  Numbers are octal text, or base-256 when the first byte has its
 * high bit set.
 */
#ifndef TOTE_READ_FORMAT_TAR_PRIVATE_H_INCLUDED
#define TOTE_READ_FORMAT_TAR_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "read/tote_read_private.h"

struct tote_read;
struct tote_entry;

namespace tar_reader {

inline constexpr size_t kBlockSize = 512;
inline constexpr int64_t kSpecialHeaderLimit = 1048576;
inline constexpr int kMaxSpecialHeaders = 32;
inline constexpr int64_t kPaxRecordLimit = 999999;

// Field offsets within a header block.
inline constexpr size_t kName = 0, kNameSize = 100;
inline constexpr size_t kMode = 100, kModeSize = 8;
inline constexpr size_t kUid = 108, kUidSize = 8;
inline constexpr size_t kGid = 116, kGidSize = 8;
inline constexpr size_t kSize = 124, kSizeSize = 12;
inline constexpr size_t kMtime = 136, kMtimeSize = 12;
inline constexpr size_t kChecksum = 148, kChecksumSize = 8;
inline constexpr size_t kTypeflag = 156;
inline constexpr size_t kLinkname = 157, kLinknameSize = 100;
inline constexpr size_t kMagic = 257, kMagicSize = 6;
inline constexpr size_t kVersion = 263, kVersionSize = 2;
inline constexpr size_t kUname = 265, kUnameSize = 32;
inline constexpr size_t kGname = 297, kGnameSize = 32;
inline constexpr size_t kDevmajor = 329, kDevmajorSize = 8;
inline constexpr size_t kDevminor = 337, kDevminorSize = 8;
inline constexpr size_t kPrefix = 345, kPrefixSize = 155;
// GNU dialect.
inline constexpr size_t kGnuAtime = 345, kGnuAtimeSize = 12;
inline constexpr size_t kGnuCtime = 357, kGnuCtimeSize = 12;
inline constexpr size_t kGnuSparse = 386;
inline constexpr int kGnuSparseInHeader = 4;
inline constexpr size_t kGnuIsExtended = 482;
inline constexpr size_t kGnuRealsize = 483, kGnuRealsizeSize = 12;
// GNU sparse extension block.
inline constexpr int kGnuSparseInExtension = 21;
inline constexpr size_t kGnuExtensionIsExtended = 504;
inline constexpr size_t kSparseDescriptorSize = 24, kSparseNumberSize = 12;

// ---- Pure parsers (no handle, no entry) ---------------------------------

// Numeric header fields: base-256 when the first byte has its high bit set,
// otherwise octal.  Never reads outside [field, field + width).
int64_t tar_atol(const char *field, size_t width);
int64_t tar_atol8(const char *field, size_t width);
int64_t tar_atol256(const char *field, size_t width);
// Decimal, as used by pax values: optional blanks and '-', digits up to the
// first non-digit, saturating at INT64_MAX (or its negation).
int64_t tar_atol10(std::string_view text);
// The part tar_atol10 and pax times share: from position, blanks, an
// optional '-' (sets negative) and the digits, all consumed; the magnitude,
// saturating at INT64_MAX.
int64_t tar_decimal_prefix(std::string_view text, size_t &position, bool &negative);

// True if the chksum field matches the sum of the block taken over
// unsigned bytes or, failing that, over signed bytes.
bool tar_checksum_valid(const unsigned char *block);
bool tar_block_is_zero(const unsigned char *block);
// Bid on one 512-byte block: 10 for a zero block, 0 for no tar header,
// 50 for old tar, 106 for ustar or GNU.
int tar_bid_block(const unsigned char *block);

// Splits the next record off a pax extended-header body.  Returns 1 with
// key and value set, 0 when the body is used up, or -1 with `message` set
// for a malformed record (processing stops there).
int pax_next_record(std::string_view &rest, std::string_view &key,
                    std::string_view &value, const char *&message);

// Pax times: decimal seconds, optional '-', optional fraction of up to nine
// digits.  Negative values with a fraction borrow a second, so "-5.5" is
// -6 s + 500000000 ns.
void pax_time(std::string_view text, int64_t &seconds, long &nanoseconds);

// Standard Base64: characters outside the alphabet are skipped, '=' or '_'
// ends the data.
std::string pax_base64_decode(std::string_view text);

// Extended-attribute names in keys: "%hh" becomes that byte.  Returns false
// (and leaves `out` unspecified) when the name would contain a NUL.
bool pax_xattr_name_decode(std::string_view text, std::string &out);

// "offset,length,offset,length,...": appends every complete pair.  Returns
// false at the first element holding a non-digit (pairs before it stay).
bool pax_sparse_map_parse(std::string_view text,
                          std::vector<std::pair<int64_t, int64_t>> &pairs);

// UTF-8 to wide characters for ACL text.  Returns false on a malformed lead
// byte or a truncated sequence; a bad continuation byte or an out-of-range
// value yields '?'.  A NUL ends the text.  `out` is NUL-terminated.
bool pax_utf8_to_wide(std::string_view text, std::vector<wchar_t> &out);

// ---- Reader state ---------------------------------------------------------

struct sparse_node {
  int64_t offset;
  int64_t remaining;
};

struct tar_state final : tote_read_private_data {
  std::string acl_text;
  std::string entry_pathname;
  std::string pathname_override;  // from "GNU.sparse.name"
  std::string link_path;
  std::string uname;
  std::string gname;
  std::string longlink;
  std::string longname;
  std::string pax_header;
  std::string pax_global;
  std::string line;               // in-data sparse map line being gathered
  bool header_charset_binary = false;
  std::vector<wchar_t> wide;      // reusable conversion buffer
  int nesting = 0;
  // Extended attributes of this pax header by name (index in the entry's
  // list): one attribute in both our record and the SCHILY.xattr one is
  // stored once, with our value.
  std::unordered_map<std::string, size_t> xattr_index;

  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
  int64_t realsize = -1;
  bool realsize_from_keyword = false;  // set for this member by a pax record

  std::vector<sparse_node> sparse;     // map in file order
  size_t sparse_cursor = 0;            // first node not used up
  int64_t sparse_offset = -1;          // pending "GNU.sparse.offset"
  int64_t sparse_numbytes = -1;        // pending "GNU.sparse.numbytes"
  int sparse_gnu_major = 0;
  int sparse_gnu_minor = 0;
  bool sparse_gnu_pending = false;     // version 1.0 map at the start of data
  bool plain_data = false;             // no sparse map: one node from offset 0
};

// ---- Shared between the two source files ----------------------------------

// Appends a node.  Negative values or an offset + length overflow make it
// fail (returns false); zero-length nodes are kept and skipped when read.
bool gnu_add_sparse_entry(tar_state &state, int64_t offset, int64_t length);
void gnu_clear_sparse_list(tar_state &state);

// Applies a whole extended-header body to the entry: TOTE_OK, TOTE_WARN
// or TOTE_FATAL (the error record says why).
int pax_header(struct tote_read *a, tar_state &state, struct tote_entry *entry,
               std::string_view text);
// Applies one record.
int pax_attribute(struct tote_read *a, tar_state &state, struct tote_entry *entry,
                  std::string_view key, std::string_view value);
// Interprets the body of an 'A' header.
int solaris_acl_apply(struct tote_read *a, tar_state &state, struct tote_entry *entry,
                      std::string_view body);
// Descriptors of an old GNU sparse header and its extension blocks.
int gnu_sparse_old_read(struct tote_read *a, tar_state &state, const unsigned char *header);
// In-data map (version 1.0): bytes used (map plus padding) or TOTE_FATAL.
int64_t gnu_sparse_10_read(struct tote_read *a, tar_state &state);

}  // namespace tar_reader

#endif
