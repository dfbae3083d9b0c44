/*
 * ISO 9660 extensions: the System Use Sharing Protocol entries of each
 * directory record (Rock Ridge names, modes, owners, links, devices, time
 * stamps, symbolic links), continuation areas, Rock Ridge directory
 * relocation, and zisofs-compressed file data.
 *
 * A SUSP entry: two letters 'A'-'Z', a length byte (the whole entry, at
 * least 4), a version byte, then length - 4 data bytes.  The root's "."
 * record starts with "SP" 07 01 BE EF and a count of bytes to skip at the
 * start of every system use area.
 *
 * zisofs stored data:
 *      0 8 magic 37 E4 53 96 C9 DB D6 07
 *      8 4 uncompressed size (little-endian)
 *     12 1 header size in 4-byte units (4)   13 1 log2 of the block size
 *     16   (blocks + 1) little-endian 32-bit pointers from the start of
 *          the stored data; block i is the zlib stream between pointers
 *          i and i + 1, and equal pointers stand for a block of zeros.
 */
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/tote_endian.h"
#include "read/tote_read_format_iso9660_private.h"

namespace iso9660 {

namespace {

const unsigned char kZisofsMagic[8] = {0x37, 0xe4, 0x53, 0x96, 0xc9, 0xdb, 0xd6, 0x07};
constexpr unsigned kZisofsMinLog2 = 15;
constexpr unsigned kZisofsMaxLog2 = 17;

void append_limited(std::string &target, const char *text, size_t count, size_t limit) {
  if (target.size() >= limit) return;
  if (count > limit - target.size()) count = limit - target.size();
  target.append(text, count);
}

/* A device number split in two 32-bit halves.  Writers that keep major
 * and minor apart put the major in the high half; a zero high half holds
 * the whole local number. */
dev_t device_from_halves(uint32_t high, uint32_t low) {
  if (high == 0) return static_cast<dev_t>(low);
  return makedev(high, low);
}

int register_continuation(struct tote_read *a, iso9660_state &st, file_info *f, uint32_t location,
                          uint32_t offset, uint32_t size) {
  int64_t area = static_cast<int64_t>(location) * st.logical_block_size;
  int64_t floor = st.position > st.continuation_floor ? st.position : st.continuation_floor;
  /* An area may go on further into the block being read: forward only,
   * so that a chain always ends. */
  const bool forward_in_block = st.continuation_block >= 0 && area == st.continuation_block &&
                                offset > st.continuation_area_offset;
  if ((is_regular(f) && area >= f->offset) || (area < floor && !forward_in_block)) {
    /* The area is not read; the record keeps what it has. */
    next_message(a);
    tote_set_error(a, TOTE_ERRNO_MISC, "Invalid location in SUSP \"CE\" extension");
    return TOTE_WARN;
  }
  /* One continuation per area; a chain of them is bounded per record and
   * in total, so shared areas cannot multiply the work. */
  if (f->continuation_pending || f->continuations >= kMaxContinuationsPerRecord ||
      st.continuations_registered >= kMaxContinuations)
    return TOTE_OK;
  f->continuation_pending = true;
  ++f->continuations;
  ++st.continuations_registered;
  f->continuation_offset = offset;
  f->continuation_size = size;
  st.continuations.push(area, f);
  return TOTE_OK;
}

void parse_nm(file_info *f, const unsigned char *data, size_t length) {
  if (!f->name_continues) f->name.clear();
  f->name_continues = false;
  if (length == 0) return;
  switch (data[0]) {
    case 0:
      append_limited(f->name, reinterpret_cast<const char *>(data + 1), length - 1, kMaxNameLength);
      break;
    case 1:
      append_limited(f->name, reinterpret_cast<const char *>(data + 1), length - 1, kMaxNameLength);
      f->name_continues = true;
      break;
    case 2:
      append_limited(f->name, ".", 1, kMaxNameLength);
      break;
    case 4:
      append_limited(f->name, "..", 2, kMaxNameLength);
      break;
    default:
      break;
  }
}

void parse_sl(file_info *f, const unsigned char *data, size_t length) {
  bool continuing = f->symlink_continues && !f->symlink.empty();
  if (!continuing) f->symlink.clear();
  std::string separator = continuing ? f->symlink_separator : std::string();
  f->symlink_continues = false;
  if (length == 0) return;
  if (data[0] != 0 && data[0] != 1) return;
  if (data[0] == 1) f->symlink_continues = true;
  const unsigned char *p = data + 1;
  size_t remaining = length - 1;
  std::string &target = f->symlink;
  while (remaining >= 2) {
    unsigned flags = p[0];
    size_t text_length = p[1];
    p += 2;
    remaining -= 2;
    if (text_length > remaining) break;
    if (flags != 0 && flags != 1 && flags != 2 && flags != 4 && flags != 8 && flags != 16 && flags != 32)
      break;
    append_limited(target, separator.data(), separator.size(), kMaxSymlinkLength);
    const char *text = reinterpret_cast<const char *>(p);
    switch (flags) {
      case 0:
        append_limited(target, text, text_length, kMaxSymlinkLength);
        separator = "/";
        break;
      case 1:
        append_limited(target, text, text_length, kMaxSymlinkLength);
        separator.clear();
        break;
      case 2:
        append_limited(target, ".", 1, kMaxSymlinkLength);
        separator = "/";
        break;
      case 4:
        append_limited(target, "..", 2, kMaxSymlinkLength);
        separator = "/";
        break;
      case 8:
        append_limited(target, "/", 1, kMaxSymlinkLength);
        separator.clear();
        break;
      case 16:
        target.clear();
        append_limited(target, "ROOT", 4, kMaxSymlinkLength);
        separator = "/";
        break;
      case 32:
        append_limited(target, "hostname", 8, kMaxSymlinkLength);
        separator = "/";
        break;
    }
    p += text_length;
    remaining -= text_length;
  }
  f->symlink_separator = separator;
}

void parse_tf(file_info *f, const unsigned char *data, size_t length) {
  if (length == 0) return;
  unsigned flags = data[0];
  const size_t stamp = (flags & 0x80) ? 17 : 7;
  const unsigned char *p = data + 1;
  size_t remaining = length - 1;
  auto next = [&](int64_t &out) {
    if (remaining < stamp) return false;
    out = stamp == 17 ? isodate17(p) : isodate7(p);
    p += stamp;
    remaining -= stamp;
    return true;
  };
  if (flags & 1) {
    if (!next(f->birthtime)) return;
    f->have_birthtime = true;
  }
  if ((flags & 2) && !next(f->mtime)) return;
  if ((flags & 4) && !next(f->atime)) return;
  if ((flags & 8) && !next(f->ctime)) return;
}

/* Walks the entries of [p, end) into `f`.  Malformed entries end the walk
 * quietly; a refused continuation area is TOTE_WARN. */
int parse_rockridge(struct tote_read *a, iso9660_state &st, file_info *f, const unsigned char *p,
                    const unsigned char *end) {
  int status = TOTE_OK;
  while (end - p >= 4) {
    if (p[0] < 'A' || p[0] > 'Z' || p[1] < 'A' || p[1] > 'Z') break;
    size_t length = p[2];
    if (length < 4 || length > static_cast<size_t>(end - p)) break;
    unsigned version = p[3];
    const unsigned char *data = p + 4;
    size_t data_length = length - 4;
    unsigned signature = (static_cast<unsigned>(p[0]) << 8) | p[1];
    auto sig = [](char x, char y) { return (static_cast<unsigned>(x) << 8) | static_cast<unsigned>(y); };
    if (signature == sig('P', 'D')) {
      /* padding */
    } else if (version != 1) {
      /* unknown version: ignored */
    } else if (signature == sig('C', 'E')) {
      if (data_length == 24)
        status = __tote_worse(status, register_continuation(a, st, f, tote_le32dec(data),
                                                            tote_le32dec(data + 8),
                                                            tote_le32dec(data + 16)));
    } else if (signature == sig('C', 'L')) {
      if (data_length == 8) {
        f->relocation_target = static_cast<int64_t>(tote_le32dec(data)) * st.logical_block_size;
        st.seen_rockridge = true;
      }
    } else if (signature == sig('N', 'M')) {
      parse_nm(f, data, data_length);
      st.seen_rockridge = true;
    } else if (signature == sig('P', 'N')) {
      if (data_length == 16) {
        f->rdev = device_from_halves(tote_le32dec(data), tote_le32dec(data + 8));
        st.seen_rockridge = true;
      }
    } else if (signature == sig('P', 'X')) {
      if (data_length >= 8) f->mode = tote_le32dec(data);
      if (data_length >= 16) f->nlinks = tote_le32dec(data + 8);
      if (data_length >= 24) f->uid = tote_le32dec(data + 16);
      if (data_length >= 32) f->gid = tote_le32dec(data + 24);
      if (data_length >= 40) f->number = tote_le32dec(data + 32);
      st.seen_rockridge = true;
    } else if (signature == sig('R', 'E')) {
      f->relocated = true;
      st.seen_rockridge = true;
    } else if (signature == sig('S', 'L')) {
      parse_sl(f, data, data_length);
      st.seen_rockridge = true;
    } else if (signature == sig('S', 'T')) {
      /* Terminates this system use area only. */
      if (data_length == 0) break;
    } else if (signature == sig('T', 'F')) {
      parse_tf(f, data, data_length);
      st.seen_rockridge = true;
    } else if (signature == sig('Z', 'F')) {
      if (data_length == 12 && data[0] == 'p' && data[1] == 'z') {
        f->zisofs = true;
        f->zisofs_log2_block = data[3];
        f->zisofs_uncompressed_size = tote_le32dec(data + 4);
      }
    }
    p += length;
  }
  return status;
}

}  // namespace

int parse_system_use(struct tote_read *a, iso9660_state &st, file_info *f, const unsigned char *area,
                     size_t length, bool is_root) {
  const unsigned char *end = area + length;
  if (is_root) {
    st.seen_susp = false;
    if (length > 6 && area[0] == 'S' && area[1] == 'P' && area[2] == 7 && area[3] == 1 &&
        area[4] == 0xbe && area[5] == 0xef) {
      st.seen_susp = true;
      st.susp_skip = area[6];
      area += 7;
    }
  }
  if (!st.seen_susp) {
    st.rockridge_active = false;
    return TOTE_OK;
  }
  f->name_continues = false;
  f->symlink_continues = false;
  if (st.susp_skip > static_cast<size_t>(end - area)) return TOTE_OK;
  area += st.susp_skip;
  return parse_rockridge(a, st, f, area, end);
}

int read_continuations(struct tote_read *a, iso9660_state &st, int64_t limit) {
  const size_t block_size = st.logical_block_size;
  std::vector<file_info *> batch;
  int status = TOTE_OK;
  while (!st.continuations.empty()) {
    int64_t offset = st.continuations.top().key;
    if (offset < st.position) {
      /* Passed over by a directory extent: never to be read. */
      st.continuations.pop()->continuation_pending = false;
      continue;
    }
    if (offset >= limit) break;
    if (skip_to(a, st, offset) != TOTE_OK) return TOTE_FATAL;
    ssize_t avail = 0;
    const unsigned char *p = static_cast<const unsigned char *>(__tote_read_ahead(a, block_size, &avail));
    if (p == nullptr) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Failed to read full block when scanning ISO9660 directory list");
      return TOTE_FATAL;
    }
    /* Every record continued in this block, taken before any of them can
     * register another area: that lies further on, or further into this
     * block, which is then walked again before it is left. */
    st.continuation_floor = offset + static_cast<int64_t>(block_size);
    st.continuation_block = offset;
    while (!st.continuations.empty() && st.continuations.top().key == offset) {
      batch.clear();
      while (!st.continuations.empty() && st.continuations.top().key == offset)
        batch.push_back(st.continuations.pop());
      for (file_info *f : batch) {
        f->continuation_pending = false;
        size_t start = f->continuation_offset;
        if (start >= block_size) continue;
        size_t size = f->continuation_size;
        if (size > block_size - start) size = block_size - start;
        st.continuation_area_offset = f->continuation_offset;
        status = __tote_worse(status, parse_rockridge(a, st, f, p + start, p + start + size));
      }
    }
    st.continuation_block = -1;
    st.continuation_floor = 0;
    __tote_read_consume(a, static_cast<int64_t>(block_size));
    st.position += static_cast<int64_t>(block_size);
  }
  return status;
}

// ---- Relocation -------------------------------------------------------------

bool claim_directory(iso9660_state &st, file_info *f) {
  if (!st.seen_rockridge) return false;
  if (st.rr_moved == nullptr && f->parent != nullptr && f->parent->parent == nullptr &&
      (f->name == "rr_moved" || f->name == ".rr_moved")) {
    st.rr_moved = f;
    return true;
  }
  if (f->relocated) {
    st.relocated_directories.push(f->offset, f);
    return true;
  }
  return false;
}

namespace {
bool is_ancestor_or_self(const file_info *candidate, const file_info *f) {
  size_t depth = 0;
  for (const file_info *p = f; p != nullptr && depth <= kMaxPathDepth; p = p->parent, ++depth)
    if (p == candidate) return true;
  return false;
}
}  // namespace

void finish_relocations(iso9660_state &st) {
  file_heap &relocated = st.relocated_directories;
  if (st.rr_moved != nullptr) {
    std::vector<file_info *> kept;
    while (!st.placeholders.empty()) {
      file_info *placeholder = st.placeholders.pop();
      int64_t target = placeholder->relocation_target;
      while (!relocated.empty() && relocated.top().key < target) entries_push_back(st, relocated.pop());
      if (relocated.empty() || relocated.top().key != target) continue;
      file_info *dir = relocated.top().file;
      file_info *new_parent = placeholder->parent;
      /* Moving a directory under itself or its own descendant would make
       * the tree a loop: leave such a directory where it is. */
      if (new_parent == nullptr || is_ancestor_or_self(dir, new_parent)) {
        kept.push_back(relocated.pop());
        continue;
      }
      relocated.pop();
      if (dir->parent != nullptr) --dir->parent->subdirectories;
      dir->parent = new_parent;
      ++new_parent->subdirectories;
      entries_insert_after(st, new_parent, dir);
    }
    for (file_info *dir : kept) relocated.push(dir->offset, dir);
    if (st.rr_moved->subdirectories > 0) {
      entries_push_back(st, st.rr_moved);
    } else if (st.rr_moved->parent != nullptr) {
      --st.rr_moved->parent->subdirectories;
    }
  }
  while (!relocated.empty()) entries_push_back(st, relocated.pop());
}

// ---- zisofs -------------------------------------------------------------------

void zisofs_setup(iso9660_state &st, file_info *f) {
  zisofs_state &z = st.zisofs;
  z.active = true;
  z.log2_block = f->zisofs_log2_block;
  z.uncompressed_size = f->zisofs_uncompressed_size;
  z.initialised = false;
  z.header_fill = 0;
  z.header_checked = false;
  z.pointers_fill = 0;
  z.pointers_needed = 0;
  z.compressed_consumed = 0;
  z.block_open = false;
  z.block_draining = false;
  z.next_block = 0;
  z.block_count = 0;
}

namespace {

int zisofs_error(struct tote_read *a, int error_number, const char *message) {
  tote_set_error(a, error_number, "%s", message);
  return TOTE_FATAL;
}

/* Consumes `count` bytes of the entry's stored data. */
void zisofs_consume(struct tote_read *a, iso9660_state &st, int64_t count) {
  __tote_read_consume(a, count);
  st.position += count;
  st.entry_bytes_remaining -= count;
  st.zisofs.compressed_consumed += count;
}

/* Bytes of stored data visible now, at most what the entry has left. */
const unsigned char *zisofs_ahead(struct tote_read *a, iso9660_state &st, size_t *available) {
  ssize_t avail = 0;
  const void *p = st.entry_bytes_remaining > 0 ? __tote_read_ahead(a, 1, &avail) : nullptr;
  if (p == nullptr) {
    if (avail != TOTE_FATAL)
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
    return nullptr;
  }
  int64_t count = avail;
  if (count > st.entry_bytes_remaining) count = st.entry_bytes_remaining;
  *available = static_cast<size_t>(count);
  return static_cast<const unsigned char *>(p);
}

int zisofs_initialise(struct tote_read *a, iso9660_state &st) {
  zisofs_state &z = st.zisofs;
  if (z.log2_block < kZisofsMinLog2 || z.log2_block > kZisofsMaxLog2)
    return zisofs_error(a, TOTE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
  const uint64_t block_size = uint64_t(1) << z.log2_block;
  z.block_count = (static_cast<uint64_t>(z.uncompressed_size) + block_size - 1) / block_size;
  z.pointers_needed = static_cast<size_t>((z.block_count + 1) * 4);
  try {
    if (z.pointers.size() < z.pointers_needed) z.pointers.resize((z.pointers_needed / 1024 + 1) * 1024);
    if (z.block_buffer.size() < block_size) z.block_buffer.resize(block_size);
  } catch (const std::bad_alloc &) {
    return zisofs_error(a, ENOMEM, "No memory for zisofs decompression");
  }
  while (!z.initialised) {
    size_t available = 0;
    const unsigned char *p = zisofs_ahead(a, st, &available);
    if (p == nullptr) return TOTE_FATAL;
    size_t used = 0;
    if (z.header_fill < sizeof z.header) {
      size_t take = sizeof z.header - z.header_fill;
      if (take > available) take = available;
      std::memcpy(z.header + z.header_fill, p, take);
      z.header_fill += take;
      used += take;
    }
    if (z.header_fill == sizeof z.header && !z.header_checked) {
      if (std::memcmp(z.header, kZisofsMagic, sizeof kZisofsMagic) != 0 ||
          tote_le32dec(z.header + 8) != z.uncompressed_size || z.header[12] != 4 ||
          z.header[13] != z.log2_block)
        return zisofs_error(a, TOTE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
      z.header_checked = true;
    }
    if (z.header_checked && used < available) {
      size_t take = z.pointers_needed - z.pointers_fill;
      if (take > available - used) take = available - used;
      std::memcpy(z.pointers.data() + z.pointers_fill, p + used, take);
      z.pointers_fill += take;
      used += take;
    }
    zisofs_consume(a, st, static_cast<int64_t>(used));
    if (z.header_checked && z.pointers_fill == z.pointers_needed) {
      z.initialised = true;
      z.next_block = 0;
      z.block_open = false;
    }
  }
  return TOTE_OK;
}

int zisofs_open_block(struct tote_read *a, iso9660_state &st) {
  zisofs_state &z = st.zisofs;
  size_t at = static_cast<size_t>(z.next_block * 4);
  if (at + 4 >= z.pointers_needed)
    return zisofs_error(a, TOTE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
  uint32_t start = tote_le32dec(z.pointers.data() + at);
  uint32_t end = tote_le32dec(z.pointers.data() + at + 4);
  if (static_cast<int64_t>(start) != z.compressed_consumed)
    return zisofs_error(a, TOTE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers(cannot seek)");
  /* The block must lie inside the stored data. */
  const int64_t stored_size = st.current != nullptr ? st.current->size : 0;
  if (end < start || static_cast<int64_t>(end) > stored_size)
    return zisofs_error(a, TOTE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
  z.current_block = z.next_block++;
  z.block_compressed_left = end - start;
  z.block_output = 0;
  z.block_open = true;
  z.block_draining = false;
  if (z.decoder.start(tote_inflate_decoder::framing::zlib) != Z_OK)
    return zisofs_error(a, TOTE_ERRNO_MISC, "Can't initialize zisofs decompression.");
  return TOTE_OK;
}

}  // namespace

int zisofs_read_data(struct tote_read *a, iso9660_state &st, const void **buffer, size_t *size,
                     int64_t *offset) {
  zisofs_state &z = st.zisofs;
  *buffer = nullptr;
  *size = 0;
  if (!z.initialised && zisofs_initialise(a, st) != TOTE_OK) return TOTE_FATAL;
  const size_t block_size = size_t(1) << z.log2_block;

  if (!z.block_open) {
    if (z.next_block >= z.block_count) {
      *offset = z.uncompressed_size;
      return TOTE_EOF;
    }
    if (zisofs_open_block(a, st) != TOTE_OK) return TOTE_FATAL;
  }

  const int64_t block_start = static_cast<int64_t>(z.current_block) * static_cast<int64_t>(block_size);
  *offset = block_start + static_cast<int64_t>(z.block_output);
  /* The block's place in the file: a whole block, or what is left of the
   * file for the last one.  A stream must fill exactly that. */
  int64_t left_in_file = static_cast<int64_t>(z.uncompressed_size) - block_start;
  const size_t place = left_in_file < static_cast<int64_t>(block_size)
                           ? static_cast<size_t>(left_in_file < 0 ? 0 : left_in_file)
                           : block_size;

  if (z.block_compressed_left == 0) {
    /* Equal pointers: a block of zeros, cut at the end of the file. */
    std::memset(z.block_buffer.data(), 0, place);
    z.block_open = false;
    *buffer = z.block_buffer.data();
    *size = place;
    return TOTE_OK;
  }

  size_t available = 0;
  const unsigned char *p = zisofs_ahead(a, st, &available);
  if (p == nullptr) return TOTE_FATAL;
  if (static_cast<int64_t>(available) > z.block_compressed_left)
    available = static_cast<size_t>(z.block_compressed_left);

  if (z.block_draining) {
    /* The stream has ended: the rest of the block's bytes are padding. */
    zisofs_consume(a, st, static_cast<int64_t>(available));
    z.block_compressed_left -= static_cast<int64_t>(available);
    if (z.block_compressed_left == 0) z.block_open = false;
    return TOTE_OK;
  }

  auto wrong_size = [&](const char *how) {
    tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "zisofs block %ju decompresses to %s than its %ju bytes",
                   static_cast<uintmax_t>(z.current_block), how, static_cast<uintmax_t>(place));
    return TOTE_FATAL;
  };
  /* Once the block is full, one spare byte of room tells whether the
   * stream would give more. */
  unsigned char spare = 0;
  const size_t room = place - z.block_output;
  const std::span<unsigned char> out =
      room > 0 ? std::span<unsigned char>(z.block_buffer.data(), room) : std::span<unsigned char>(&spare, 1);
  tote_decode_step step = z.decoder.decode({p, available}, out);
  int r = step.library_code;
  if (r != Z_OK && r != Z_STREAM_END) {
    tote_set_error(a, TOTE_ERRNO_MISC, "zisofs decompression failed (%d)", r);
    return TOTE_FATAL;
  }
  size_t used = step.used;
  size_t produced = step.produced;
  if (used == 0 && produced == 0 && r != Z_STREAM_END) {
    tote_set_error(a, TOTE_ERRNO_MISC, "zisofs decompression failed (%d)", Z_BUF_ERROR);
    return TOTE_FATAL;
  }
  zisofs_consume(a, st, static_cast<int64_t>(used));
  z.block_compressed_left -= static_cast<int64_t>(used);
  if (room == 0 && produced > 0) return wrong_size("more");
  z.block_output += produced;
  if (r == Z_STREAM_END) {
    if (z.block_output != place) return wrong_size("fewer");
    z.block_draining = true;
  }
  if (z.block_compressed_left == 0) {
    if (!z.block_draining) {
      if (z.block_output != place) return wrong_size("fewer");
      /* Full, its bytes all used, the end not seen: output held back
       * by the decoder would be more than the block's place. */
      step = z.decoder.decode({}, std::span<unsigned char>(&spare, 1));
      if (step.produced > 0) return wrong_size("more");
    }
    z.block_open = false;
  }

  *buffer = z.block_buffer.data();
  *size = produced;
  return TOTE_OK;
}

int zisofs_cleanup(struct tote_read *a, iso9660_state &st) {
  if (!st.zisofs.decoder.active()) return TOTE_OK;
  if (st.zisofs.decoder.end() != Z_OK) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Failed to clean up zlib decompressor");
    return TOTE_FATAL;
  }
  return TOTE_OK;
}

}  // namespace iso9660
