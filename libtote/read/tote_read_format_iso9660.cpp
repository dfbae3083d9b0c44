/*
 * ISO 9660 reader: CD-ROM images read as a stream, with the Joliet tree
 * as an alternative to the primary one.  Rock Ridge, relocation and zisofs
 * live in tote_read_format_iso9660_rr.cpp.  The volume walk, the directory
 * records and the ordering of files by their place on the medium stay
 * together here because each depends on the others' bookkeeping; that is
 * why this file is a little over the usual size.
 *
 * Volume descriptors are 2048-byte sectors from byte 32768 on:
 *      0   1 type (0 boot, 1 primary, 2 supplementary/enhanced,
 *                  3 partition, 255 terminator)
 *      1   5 "CD001"          6 1 version
 *     80   8 volume space size (both-endian; little half used)
 *     88  32 escape sequences (Joliet: 25 2F 40/43/45)
 *    128   4 logical block size (both-endian)
 *    140   4 little-endian path table   148 4 big-endian path table
 *    156  34 root directory record      881 1 file structure version
 *
 * Directory record, inside one logical block:
 *      0 1 length             2 8 extent location (both-endian)
 *     10 8 data length       18 7 recording time
 *     25 1 flags (0x02 directory, 0x80 more extents follow)
 *     32 1 identifier length n, 33 n identifier, a pad byte when n is
 *          even, then the system use area up to the record's end.
 *
 * The reader reads every directory it can reach before the first file's
 * data, returns the directories, then the files in the order their data
 * lies on the medium; records sharing an extent become hard links.
 */
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/tote_endian.h"
#include "read/tote_read_format_iso9660_private.h"
#include "read/tote_read_name.h"

namespace iso9660 {

namespace {

constexpr int64_t kSystemAreaSize = 32768;
constexpr size_t kDescriptorSize = 2048;
constexpr size_t kBidWindow = 48 * 1024;
constexpr size_t kMinimumRecordLength = 34;
constexpr size_t kJolietNameBytes = 206;

bool all_zero(const unsigned char *p, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (p[i] != 0) return false;
  return true;
}

// ---- Volume descriptors -----------------------------------------------------

bool path_tables_valid(const unsigned char *h, uint32_t volume_blocks) {
  uint32_t little = tote_le32dec(h + 140);
  uint32_t big = tote_be32dec(h + 148);
  return little > 18 && little < volume_blocks && big > 18 && big < volume_blocks;
}

bool is_boot_record(const unsigned char *h) { return h[0] == 0 && h[6] == 1; }

bool is_volume_partition(const iso9660_state &st, const unsigned char *h) {
  if (h[0] != 3 || h[6] != 1 || h[7] != 0) return false;
  uint32_t location = tote_le32dec(h + 72);
  if (location <= 16 || static_cast<int64_t>(location) >= st.volume_blocks) return false;
  return location == tote_be32dec(h + 76);
}

/* Shared by the supplementary and Joliet tests. */
bool supplementary_fields_valid(const unsigned char *h, bool check_escape_zero) {
  if (h[0] != 2) return false;
  if (!all_zero(h + 72, 8)) return false;
  if (check_escape_zero && !all_zero(h + 88, 32)) return false;
  if (h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  if (h[881] != 1) return false;
  if (tote_le16dec(h + 128) == 0) return false;
  uint32_t volume_blocks = tote_le32dec(h + 80);
  if (volume_blocks <= 20) return false;
  if (!path_tables_valid(h, volume_blocks)) return false;
  return h[156] == 34;
}

bool is_supplementary(const unsigned char *h) { return supplementary_fields_valid(h, false); }

bool is_joliet(iso9660_state &st, const unsigned char *h) {
  if (!supplementary_fields_valid(h, false)) return false;
  if (h[88] != 0x25 || h[89] != 0x2f) return false;
  int level;
  switch (h[90]) {
    case 0x40: level = 1; break;
    case 0x43: level = 2; break;
    case 0x45: level = 3; break;
    default: return false;
  }
  st.joliet_level = level;
  st.logical_block_size = tote_le16dec(h + 128);
  st.volume_blocks = tote_le32dec(h + 80);
  st.volume_size = st.volume_blocks * st.logical_block_size;
  st.joliet_root_location = tote_le32dec(h + 158);
  st.joliet_root_size = tote_le32dec(h + 166);
  return true;
}

bool is_enhanced(const unsigned char *h) {
  if (h[0] != 2 || h[6] != 2 || h[7] != 0) return false;
  if (!all_zero(h + 72, 8) || !all_zero(h + 88, 32)) return false;
  if (tote_le16dec(h + 128) == 0) return false;
  uint32_t volume_blocks = tote_le32dec(h + 80);
  if (volume_blocks <= 20) return false;
  if (h[881] != 2 || !path_tables_valid(h, volume_blocks)) return false;
  if (h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  return h[156] == 34;
}

bool is_primary(iso9660_state &st, const unsigned char *h) {
  if (h[0] != 1 || h[6] != 1 || h[7] != 0) return false;
  if (!all_zero(h + 72, 8) || !all_zero(h + 88, 32)) return false;
  uint32_t block_size = tote_le16dec(h + 128);
  if (block_size == 0) return false;
  uint32_t volume_blocks = tote_le32dec(h + 80);
  if (volume_blocks <= 20) return false;
  if (h[881] != 1 || !path_tables_valid(h, volume_blocks)) return false;
  if (h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  if (h[156] != 34) return false;
  st.logical_block_size = block_size;
  st.volume_blocks = volume_blocks;
  st.volume_size = st.volume_blocks * block_size;
  st.primary_root_location = tote_le32dec(h + 158);
  st.primary_root_size = tote_le32dec(h + 166);
  return true;
}

bool is_terminator(const unsigned char *h) {
  return h[0] == 255 && h[6] == 1 && all_zero(h + 7, 2048 - 7);
}

int iso9660_bid(struct tote_read *a) {
  iso9660_state &st = state_of(a);
  ssize_t avail = 0;
  const unsigned char *p = static_cast<const unsigned char *>(__tote_read_ahead(a, kBidWindow, &avail));
  if (p == nullptr) return -1;
  bool reached_terminator = false;
  bool seen_joliet = false;
  for (size_t offset = kSystemAreaSize; kBidWindow - offset > kDescriptorSize; offset += kDescriptorSize) {
    const unsigned char *h = p + offset;
    if ((h[0] >= 4 && h[0] <= 254) || std::memcmp(h + 1, "CD001", 5) != 0) return 0;
    if (!st.seen_primary && is_primary(st, h)) {
      st.seen_primary = true;
      continue;
    }
    if (!seen_joliet && is_joliet(st, h)) {
      seen_joliet = true;
      continue;
    }
    if (is_boot_record(h) || is_enhanced(h) || is_supplementary(h) || is_volume_partition(st, h))
      continue;
    if (is_terminator(h)) {
      reached_terminator = true;
      break;
    }
    return 0;
  }
  if (reached_terminator && st.primary_root_location > 16) return 48;
  return 0;
}

int iso9660_options(struct tote_read *a, const char *key, const char *value) {
  iso9660_state &st = state_of(a);
  if (std::strcmp(key, "joliet") == 0) {
    st.option_joliet = !(value == nullptr || std::strcmp(value, "off") == 0 ||
                         std::strcmp(value, "ignore") == 0 ||
                         std::strcmp(value, "disable") == 0 || std::strcmp(value, "0") == 0);
    return TOTE_OK;
  }
  if (std::strcmp(key, "rockridge") == 0 || std::strcmp(key, "Rockridge") == 0) {
    st.option_rockridge = value != nullptr;
    st.rockridge_active = st.option_rockridge;
    return TOTE_OK;
  }
  return TOTE_WARN;
}

// ---- Names ------------------------------------------------------------------

void append_utf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

/* Big-endian UCS-2 (surrogate pairs joined) to UTF-8, up to a NUL. */
std::string joliet_name(const unsigned char *p, size_t length) {
  if (length > kJolietNameBytes) length = kJolietNameBytes;
  length &= ~static_cast<size_t>(1);
  std::string out;
  for (size_t i = 0; i < length; i += 2) {
    uint32_t c = tote_be16dec(p + i);
    if (c == 0) break;
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < length) {
      uint32_t low = tote_be16dec(p + i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      } else {
        c = 0xfffd;
      }
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    append_utf8(out, c);
  }
  return out;
}

/* Drops a version suffix ";1" and then one trailing ".". */
void trim_version(std::string &name) {
  if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
}

// ---- Directory records -----------------------------------------------------

/* Parses one directory record (`length` bytes, already known to lie in the
 * buffer) into a new file record.  *status: TOTE_OK; TOTE_WARN with the
 * error set when the record is unusable (null: the caller skips it) or
 * one of its continuation areas was refused (the record is kept);
 * TOTE_FATAL (null) when the reader cannot go on. */
file_info *parse_file_info(struct tote_read *a, iso9660_state &st, file_info *parent,
                           const unsigned char *record, size_t length, bool decode_joliet,
                           int *status) {
  *status = TOTE_OK;
  if (length < kMinimumRecordLength) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid length of directory record");
    *status = TOTE_WARN;
    return nullptr;
  }
  size_t name_length = record[32];
  if (name_length == 0 || name_length > length - 33) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid length of file identifier");
    *status = TOTE_WARN;
    return nullptr;
  }
  uint32_t location = tote_le32dec(record + 2);
  /* Only an extent that holds data must lie on the medium: writers put
   * the extent of an empty file anywhere, the end of the volume included. */
  if (tote_le32dec(record + 10) != 0 && static_cast<int64_t>(location) >= st.volume_blocks) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid location of extent of file");
    *status = TOTE_WARN;
    return nullptr;
  }
  if (st.all_files.size() >= kMaxFileRecords) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Too many directory records in the image");
    *status = TOTE_FATAL;
    return nullptr;
  }
  st.all_files.push_back(std::make_unique<file_info>());
  file_info *f = st.all_files.back().get();
  f->id = st.all_files.size();
  f->parent = parent;
  f->offset = static_cast<int64_t>(location) * st.logical_block_size;
  f->size = tote_le32dec(record + 10);
  f->mtime = f->atime = f->ctime = isodate7(record + 18);

  const unsigned char *identifier = record + 33;
  if (decode_joliet) {
    f->name = joliet_name(identifier, name_length);
    trim_version(f->name);
  } else {
    f->name.assign(reinterpret_cast<const char *>(identifier), name_length);
    trim_version(f->name);
    size_t nul = f->name.find('\0');
    if (nul != std::string::npos) f->name.resize(nul);
  }

  unsigned flags = record[25];
  f->mode = (flags & 0x02) ? 040700U : 0100400U;
  f->multi_extent = (flags & 0x80) != 0;
  f->number = f->size != 0 ? static_cast<int64_t>(location) : -1;

  if (st.rockridge_active) {
    size_t area_start = 33 + name_length + ((name_length & 1) == 0 ? 1 : 0);
    const unsigned char *area = record + (area_start < length ? area_start : length);
    size_t area_length = area_start < length ? length - area_start : 0;
    int r = parse_system_use(a, st, f, area, area_length, parent == nullptr);
    if (r == TOTE_FATAL) {
      *status = TOTE_FATAL;
      return nullptr;
    }
    *status = r;
  }

  if (is_directory(f) && parent != nullptr && f->relocation_target == 0) ++parent->subdirectories;
  return f;
}

// ---- Reading the directories ------------------------------------------------

int read_children(struct tote_read *a, iso9660_state &st, file_info *dir) {
  if (st.position > dir->offset) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Ignoring out-of-order directory (%s) %jd > %jd",
                   dir->name.c_str(), static_cast<intmax_t>(st.position),
                   static_cast<intmax_t>(dir->offset));
    return TOTE_WARN;
  }
  if (dir->offset + dir->size > st.volume_size) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Directory is beyond end-of-media: %s", dir->name.c_str());
    return TOTE_WARN;
  }
  int status = read_continuations(a, st, dir->offset);
  if (status == TOTE_FATAL) return TOTE_FATAL;
  if (skip_to(a, st, dir->offset) != TOTE_OK) return TOTE_FATAL;

  const size_t block_size = st.logical_block_size;
  const int64_t blocks = (dir->size + static_cast<int64_t>(block_size) - 1) / static_cast<int64_t>(block_size);
  /* Continuation areas inside the extent would be read as directory
   * records; they must lie beyond it. */
  st.continuation_floor = dir->offset + blocks * static_cast<int64_t>(block_size);
  file_info *multi = nullptr;
  for (int64_t block = 0; block < blocks; ++block) {
    ssize_t avail = 0;
    const unsigned char *p = static_cast<const unsigned char *>(__tote_read_ahead(a, block_size, &avail));
    if (p == nullptr) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Failed to read full block when scanning ISO9660 directory list");
      return TOTE_FATAL;
    }
    size_t at = 0;
    while (p[0] != 0 && at < block_size && p[at] != 0 && p[at] <= block_size - at) {
      const unsigned char *record = p + at;
      size_t length = record[0];
      at += length;
      /* The "." and ".." records. */
      if (length >= kMinimumRecordLength && record[32] == 1 && (record[33] == 0 || record[33] == 1))
        continue;
      int r = TOTE_OK;
      file_info *child = parse_file_info(a, st, dir, record, length, st.names_utf8, &r);
      if (r == TOTE_FATAL) return TOTE_FATAL;
      /* A bad record is left out; its neighbours are kept. */
      status = __tote_worse(status, r);
      if (child == nullptr) continue;
      if (child->relocation_target != 0 && st.seen_rockridge) {
        st.placeholders.push(child->relocation_target, child);
      } else if (multi != nullptr) {
        multi->pieces.push_back({child->offset, child->size});
        multi->size += child->size;
        if (!child->multi_extent) multi = nullptr;
      } else if (child->multi_extent) {
        multi = child;
        child->pieces.push_back({child->offset, child->size});
        st.pending.push(child->offset, child);
      } else {
        st.pending.push(child->offset, child);
      }
    }
    __tote_read_consume(a, static_cast<int64_t>(block_size));
    st.position += static_cast<int64_t>(block_size);
  }
  st.continuation_floor = 0;

  int64_t limit = st.pending.empty() ? INT64_MAX : st.pending.top().key;
  if (limit <= st.position) limit = st.position + 1;
  int r = read_continuations(a, st, limit);
  if (r == TOTE_FATAL) return TOTE_FATAL;
  return __tote_worse(status, r);
}

/* Reads every directory that lies before the first file's data.  Files
 * that have no data to read here (empty ones, and those whose data lies
 * behind the current position) do not end the walk. */
int read_entries(struct tote_read *a, iso9660_state &st) {
  int status = TOTE_OK;
  std::vector<file_info *> passed;
  while (!st.pending.empty()) {
    file_info *f = st.pending.top().file;
    if (!is_directory(f)) {
      if (f->size != 0 && f->offset >= st.position) break;
      passed.push_back(st.pending.pop());
      continue;
    }
    st.pending.pop();
    int r = read_children(a, st, f);
    if (r == TOTE_FATAL) return r;
    /* A directory that cannot be read is still returned, without its
     * contents; the others are read as usual. */
    status = __tote_worse(status, r);
    if (!claim_directory(st, f)) entries_push_back(st, f);
  }
  for (file_info *f : passed) st.pending.push(f->offset, f);
  finish_relocations(st);
  return status;
}

int read_root(struct tote_read *a, iso9660_state &st, uint32_t location, file_info **root) {
  if (skip_to(a, st, static_cast<int64_t>(location) * st.logical_block_size) != TOTE_OK) return TOTE_FATAL;
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__tote_read_ahead(a, st.logical_block_size, &avail));
  if (p == nullptr) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Failed to read full block when scanning ISO9660 directory list");
    return TOTE_FATAL;
  }
  size_t length = p[0];
  if (length > st.logical_block_size) length = 0;  /* refused as too short */
  int status = TOTE_OK;
  *root = parse_file_info(a, st, nullptr, p, length, false, &status);
  /* Without its root the tree cannot be read at all. */
  if (*root == nullptr) return TOTE_FATAL;
  return status;
}

int choose_volume(struct tote_read *a, iso9660_state &st) {
  if (a->format_code == 0) {
    a->format_code = TOTE_FORMAT_ISO9660;
    a->format_name = "ISO9660";
  }
  if (!st.option_joliet) st.joliet_level = 0;
  if (st.logical_block_size == 0) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Invalid logical block size");
    return TOTE_FATAL;
  }
  file_info *root = nullptr;
  bool joliet_first = st.joliet_level != 0 && st.joliet_root_location < st.primary_root_location;
  int status = read_root(a, st, joliet_first ? st.joliet_root_location : st.primary_root_location, &root);
  if (status == TOTE_FATAL) return TOTE_FATAL;
  if (!joliet_first) {
    if (st.seen_rockridge) {
      st.joliet_level = 0;  /* Rock Ridge names win */
    } else if (st.joliet_level != 0) {
      status = read_root(a, st, st.joliet_root_location, &root);
      if (status == TOTE_FATAL) return TOTE_FATAL;
    }
  }
  st.names_utf8 = st.joliet_level != 0;
  st.pending.push(root->offset, root);
  if (st.seen_rockridge) {
    a->format_code = TOTE_FORMAT_ISO9660_ROCKRIDGE;
    a->format_name = "ISO9660 with Rockridge extensions";
  }
  int r = read_entries(a, st);
  return r == TOTE_FATAL ? r : __tote_worse(status, r);
}

// ---- Choosing the next entry ------------------------------------------------

void entries_remove(iso9660_state &st, file_info *f) {
  st.entries.erase(f->entry_position);
  f->in_entries = false;
}

file_info *entries_pop_front(iso9660_state &st) {
  file_info *f = st.entries.front();
  entries_remove(st, f);
  return f;
}

void entries_push_front(iso9660_state &st, file_info *f) {
  st.entries.push_front(f);
  f->entry_position = st.entries.begin();
  f->in_entries = true;
}

/* Releases the records that wait for directories never returned. */
bool release_waiting(iso9660_state &st) {
  bool any = false;
  for (file_info *parent : st.parents_with_waiting) {
    for (file_info *child : parent->waiting_children) {
      child->ignore_exposure = true;
      entries_push_back(st, child);
      any = true;
    }
    parent->waiting_children.clear();
  }
  st.parents_with_waiting.clear();
  return any;
}

file_info *next_cache_entry(iso9660_state &st) {
  for (;;) {
    while (!st.entries.empty()) {
      file_info *f = entries_pop_front(st);
      /* A directory comes after its parent (relocation can queue it
       * earlier): hold it until the parent has been returned. */
      if (is_directory(f) && f->parent != nullptr && !f->parent->exposed && !f->ignore_exposure) {
        if (f->parent->waiting_children.empty()) st.parents_with_waiting.push_back(f->parent);
        f->parent->waiting_children.push_back(f);
        continue;
      }
      return f;
    }
    if (st.pending.empty()) {
      if (release_waiting(st)) continue;
      return nullptr;
    }
    file_info *f = st.pending.pop();
    if (!is_regular(f) || f->number == -1) return f;

    /* Group the records that share this file's number: hard links. */
    std::vector<file_info *> group{f};
    std::vector<file_info *> empty_files;
    while (!st.pending.empty()) {
      file_info *next = st.pending.top().file;
      if (next->number != -1 && next->number != f->number) break;
      st.pending.pop();
      if (next->number == -1)
        empty_files.push_back(next);
      else
        group.push_back(next);
    }
    if (group.size() > 1)
      for (file_info *member : group) member->nlinks = static_cast<unsigned>(group.size());
    for (file_info *member : group) entries_push_back(st, member);
    for (file_info *member : empty_files) entries_push_back(st, member);
    return entries_pop_front(st);
  }
}

/* TOTE_OK, TOTE_WARN (a continuation area on the way was refused) or
 * TOTE_FATAL. */
int next_entry_seek(struct tote_read *a, iso9660_state &st, file_info *f) {
  if (f->size == 0) f->offset = st.position;
  int status = TOTE_OK;
  if (f->offset > st.position) {
    status = read_continuations(a, st, f->offset);
    if (status == TOTE_FATAL) return TOTE_FATAL;
    if (skip_to(a, st, f->offset) != TOTE_OK) return TOTE_FATAL;
  }
  return status;
}

/* The names from the top down, joined by "/"; the root is "." unless it
 * has a name of its own.  Each name is one step: pieces that are empty,
 * "." or "..", or hold a NUL, are dropped (*unsafe is set when the
 * record's own name lost any), and a record below the root whose own
 * name has nothing left gets an empty pathname. */
int build_pathname(struct tote_read *a, const file_info *f, std::string &out, bool *unsafe) {
  std::vector<const file_info *> chain;
  for (const file_info *p = f; p != nullptr; p = p->parent) {
    if (chain.size() >= kMaxPathDepth) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Directory structure is too deep");
      return TOTE_FATAL;
    }
    chain.push_back(p);
  }
  out.clear();
  *unsafe = false;
  std::string piece;
  for (size_t k = chain.size(); k-- > 0;) {
    const file_info *node = chain[k];
    const bool is_root = node->parent == nullptr;
    const bool changed = __tote_safe_name_components(node->name, piece);
    if (k == 0) {
      if (is_root) {
        *unsafe = changed && !node->name.empty();
        out = piece.empty() ? std::string(".") : piece;
        return TOTE_OK;
      }
      *unsafe = changed;
      if (piece.empty()) {
        out.clear();
        return TOTE_OK;
      }
    }
    if (piece.empty()) continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return TOTE_OK;
}

bool beyond_media(const iso9660_state &st, const file_info *f) {
  if (f->pieces.empty()) return f->offset + f->size > st.volume_size;
  for (const extent_piece &piece : f->pieces)
    if (piece.offset + piece.size > st.volume_size) return true;
  return false;
}

void set_pathname(iso9660_state &st, struct tote_entry *entry, const std::string &path) {
  if (st.names_utf8)
    tote_entry_update_pathname_utf8(entry, path.c_str());
  else
    tote_entry_copy_pathname(entry, path.c_str());
}

int iso9660_read_header(struct tote_read *a, struct tote_entry *entry) {
  iso9660_state &st = state_of(a);
  int status = TOTE_OK;
  if (!st.first_header_done) {
    st.first_header_done = true;
    int r = choose_volume(a, st);
    if (r == TOTE_FATAL) return r;
    status = r;
  }

  st.current = nullptr;
  st.entry_bytes_remaining = 0;
  st.entry_data_offset = 0;
  st.entry_piece = 0;
  st.entry_pieces = false;
  st.zisofs.active = false;

  file_info *f = next_cache_entry(st);
  if (f == nullptr) return TOTE_EOF;
  int seek = next_entry_seek(a, st, f);
  if (seek == TOTE_FATAL) return TOTE_FATAL;
  status = __tote_worse(status, seek);
  st.current = f;

  bool data_allowed = true;
  if (beyond_media(st, f)) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "File is beyond end-of-media: %s", f->name.c_str());
    status = __tote_worse(status, TOTE_WARN);
    data_allowed = false;
  }

  tote_entry_set_mode(entry, static_cast<mode_t>(f->mode));
  tote_entry_set_uid(entry, f->uid);
  tote_entry_set_gid(entry, f->gid);
  tote_entry_set_nlink(entry, f->nlinks);
  if (f->have_birthtime)
    tote_entry_set_birthtime(entry, f->birthtime, 0);
  else
    tote_entry_unset_birthtime(entry);
  tote_entry_set_mtime(entry, f->mtime, 0);
  tote_entry_set_ctime(entry, f->ctime, 0);
  tote_entry_set_atime(entry, f->atime, 0);
  tote_entry_set_rdev(entry, f->rdev);
  tote_entry_set_size(entry, f->size);
  std::string path;
  bool unsafe_name = false;
  if (build_pathname(a, f, path, &unsafe_name) != TOTE_OK) return TOTE_FATAL;
  set_pathname(st, entry, path);
  if (unsafe_name) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Dropped unsafe components of name '%s'", f->name.c_str());
    status = __tote_worse(status, TOTE_WARN);
  }
  if (!f->symlink.empty()) tote_entry_copy_symlink(entry, f->symlink.c_str());

  /* Hard links join files only: a directory never takes part. */
  if (!is_directory(f) && f->number != -1 && st.have_previous && !st.previous_was_directory &&
      f->number == st.previous_number) {
    if (st.names_utf8)
      tote_entry_update_hardlink_utf8(entry, st.previous_pathname.c_str());
    else
      tote_entry_copy_hardlink(entry, st.previous_pathname.c_str());
    tote_entry_unset_size(entry);
    return status;
  }

  if (!is_directory(f) && f->offset < st.position) {
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Ignoring out-of-order file @%jx (%s) %jd < %jd",
                   static_cast<intmax_t>(f->id), path.c_str(), static_cast<intmax_t>(f->offset),
                   static_cast<intmax_t>(st.position));
    return __tote_worse(status, TOTE_WARN);
  }

  if (f->zisofs && is_regular(f)) {
    zisofs_setup(st, f);
    tote_entry_set_size(entry, f->zisofs_uncompressed_size);
  }
  st.previous_number = f->number;
  /* A record returned without a name cannot be linked to. */
  st.have_previous = !path.empty();
  st.previous_was_directory = is_directory(f);
  st.previous_pathname = path;
  if (data_allowed) {
    st.entry_bytes_remaining = f->pieces.empty() ? f->size : f->pieces[0].size;
    st.entry_pieces = !f->pieces.empty();
  }
  if (is_directory(f)) {
    int links = f->subdirectories + 2;
    tote_entry_set_nlink(entry, static_cast<unsigned>(links < 2 ? 2 : links));
    st.entry_bytes_remaining = 0;
    st.entry_pieces = false;
    st.zisofs.active = false;
    f->exposed = true;
    /* Directories held back until this one was returned come next. */
    for (size_t i = f->waiting_children.size(); i-- > 0;) entries_push_front(st, f->waiting_children[i]);
    f->waiting_children.clear();
  }
  if (!data_allowed) st.zisofs.active = false;
  return status;
}

/* Moves to the next piece of a multi-extent file; TOTE_EOF when none. */
int next_piece(struct tote_read *a, iso9660_state &st) {
  file_info *f = st.current;
  while (f != nullptr && st.entry_piece + 1 < f->pieces.size()) {
    const extent_piece &piece = f->pieces[++st.entry_piece];
    if (piece.offset < st.position) {
      next_message(a);
      tote_set_error(a, TOTE_ERRNO_MISC, "Ignoring out-of-order file (%s) %jd < %jd",
                     f->name.c_str(), static_cast<intmax_t>(piece.offset),
                     static_cast<intmax_t>(st.position));
      /* The piece's bytes become a hole in the entry. */
      st.entry_data_offset += piece.size;
      return TOTE_WARN;
    }
    if (skip_to(a, st, piece.offset) != TOTE_OK) return TOTE_FATAL;
    st.entry_bytes_remaining = piece.size;
    if (piece.size > 0) return TOTE_OK;
  }
  return TOTE_EOF;
}

int iso9660_read_data(struct tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
  iso9660_state &st = state_of(a);
  *buffer = nullptr;
  *size = 0;
  *offset = st.entry_data_offset;
  /* Only an entry whose data is read has pieces: a hard link, an
   * out-of-order file or one past the end of the medium has none. */
  if (st.entry_bytes_remaining == 0 && st.entry_pieces && st.current != nullptr) {
    int r = next_piece(a, st);
    if (r == TOTE_WARN || r == TOTE_FATAL) {
      *offset = st.entry_data_offset;
      return r;
    }
  }
  if (st.zisofs.active) return zisofs_read_data(a, st, buffer, size, offset);
  if (st.entry_bytes_remaining == 0) return TOTE_EOF;

  ssize_t avail = 0;
  const void *p = __tote_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail == TOTE_FATAL) return TOTE_FATAL;
    tote_set_error(a, TOTE_ERRNO_MISC, "Truncated input file");
    return TOTE_FATAL;
  }
  int64_t count = avail;
  if (count > st.entry_bytes_remaining) count = st.entry_bytes_remaining;
  *buffer = p;
  *size = static_cast<size_t>(count);
  *offset = st.entry_data_offset;
  st.entry_data_offset += count;
  st.entry_bytes_remaining -= count;
  st.position += count;
  __tote_read_consume(a, count);
  return TOTE_OK;
}

/* Unread data is passed over by the next header's forward seek. */
int iso9660_read_data_skip(struct tote_read *) { return TOTE_OK; }

/* The record itself is released with the handle. */
int iso9660_cleanup(struct tote_read *a) {
  iso9660_state *st = __tote_read_state<iso9660_state>(a->format->state);
  return st != nullptr ? zisofs_cleanup(a, *st) : TOTE_OK;
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------

void file_heap::push(int64_t key, file_info *file) {
  items_.push_back({key, next_sequence_++, file});
  size_t i = items_.size() - 1;
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    const item &p = items_[parent];
    const item &c = items_[i];
    if (p.key < c.key || (p.key == c.key && p.sequence < c.sequence)) break;
    std::swap(items_[parent], items_[i]);
    i = parent;
  }
}

file_info *file_heap::pop() {
  file_info *result = items_.front().file;
  items_.front() = items_.back();
  items_.pop_back();
  size_t i = 0;
  const size_t n = items_.size();
  for (;;) {
    size_t smallest = i;
    for (size_t child : {2 * i + 1, 2 * i + 2}) {
      if (child >= n) continue;
      const item &c = items_[child];
      const item &s = items_[smallest];
      if (c.key < s.key || (c.key == s.key && c.sequence < s.sequence)) smallest = child;
    }
    if (smallest == i) break;
    std::swap(items_[i], items_[smallest]);
    i = smallest;
  }
  return result;
}

void entries_push_back(iso9660_state &st, file_info *f) {
  st.entries.push_back(f);
  f->entry_position = std::prev(st.entries.end());
  f->in_entries = true;
}

void entries_insert_after(iso9660_state &st, file_info *anchor, file_info *f) {
  if (anchor == nullptr || !anchor->in_entries) {
    entries_push_back(st, f);
    return;
  }
  f->entry_position = st.entries.insert(std::next(anchor->entry_position), f);
  f->in_entries = true;
}

int skip_to(struct tote_read *a, iso9660_state &st, int64_t offset) {
  if (offset <= st.position) return TOTE_OK;
  if (__tote_read_skip(a, offset - st.position) < 0) return TOTE_FATAL;
  st.position = offset;
  return TOTE_OK;
}

namespace {
/* Days from 1970-01-01 to the given civil date (proleptic Gregorian). */
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}
}  // namespace

int64_t iso_time(int year, int month, int day, int hour, int minute, int second, int offset) {
  /* Out-of-range fields carry over, as a normalising calendar would. */
  int64_t months = static_cast<int64_t>(year) * 12 + (month - 1);
  int64_t y = 1900 + (months >= 0 ? months / 12 : (months - 11) / 12);
  int64_t m = months - (y - 1900) * 12 + 1;
  int64_t t = (days_from_civil(y, m, 1) + (day - 1)) * 86400 + static_cast<int64_t>(hour) * 3600 +
              static_cast<int64_t>(minute) * 60 + second;
  if (offset >= -47 && offset <= 51) t -= static_cast<int64_t>(offset) * 15 * 60;
  return t;
}

int64_t isodate7(const unsigned char *p) {
  return iso_time(p[0], p[1], p[2], p[3], p[4], p[5], static_cast<signed char>(p[6]));
}

int64_t isodate17(const unsigned char *p) {
  auto digits = [p](int at, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      unsigned char c = p[at + i];
      value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
    }
    return value;
  };
  return iso_time(digits(0, 4) - 1900, digits(4, 2), digits(6, 2), digits(8, 2), digits(10, 2),
                  digits(12, 2), static_cast<signed char>(p[16]));
}

}  // namespace iso9660

extern "C" int tote_read_support_format_iso9660(struct tote *handle) noexcept {
  return __tote_guard(handle, [&] {
    __tote_check_magic(handle, TOTE_READ_MAGIC, TOTE_STATE_NEW,
                       "tote_read_support_format_iso9660");
    struct tote_read *a = static_cast<struct tote_read *>(handle);
    return __tote_read_register_format(
        a, std::make_unique<iso9660::iso9660_state>(), "iso9660", iso9660::iso9660_bid,
        iso9660::iso9660_options, iso9660::iso9660_read_header, iso9660::iso9660_read_data,
        iso9660::iso9660_read_data_skip, iso9660::iso9660_cleanup);
  });
}
