// A tiny ISO 9660 image composer for tests: volume descriptors, directory
// extents packed from hand-made records, file data and SUSP entries, so
// that each test can build exactly the layout (or the damage) it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iso_test {

// Block numbers become byte offsets by multiplying with this, so block 24 starts at byte 49152.
constexpr size_t kBlock = 2048;

// The put helpers overwrite bytes in place and never grow the string, so it must already reach
// past the last byte written (`at + 3` here).
inline void put_le32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void put_be32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + 3 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Both-endian field of eight bytes, little-endian half first: 0x01020304 is stored as 04 03 02 01
// 01 02 03 04.
inline void put_both32(std::string &s, size_t at, uint32_t v) {
  put_le32(s, at, v);
  put_be32(s, at + 4, v);
}
// The same pairing in four bytes: 2048 (0x0800) is stored as 00 08 08 00.
inline void put_both16(std::string &s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v & 0xff);
}
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put_le32(s, 0, v);
  return s;
}
inline std::string both32(uint32_t v) {
  std::string s(8, '\0');
  put_both32(s, 0, v);
  return s;
}

// Seven-byte recording time: 2001-02-03 04:05:06 UTC by default.
inline std::string date7(int year = 101, int month = 2, int day = 3, int hour = 4, int minute = 5,
                         int second = 6, int offset = 0) {
  // The year byte counts from 1900, so 101 means 2001. The last byte is a signed offset from UTC
  // in quarter hours, so 22 stands for +5:30.
  std::string d(7, '\0');
  d[0] = static_cast<char>(year);
  d[1] = static_cast<char>(month);
  d[2] = static_cast<char>(day);
  d[3] = static_cast<char>(hour);
  d[4] = static_cast<char>(minute);
  d[5] = static_cast<char>(second);
  d[6] = static_cast<char>(static_cast<signed char>(offset));
  return d;
}

constexpr unsigned kFlagDirectory = 0x02;
constexpr unsigned kFlagMultiExtent = 0x80;

// One directory record.  `identifier` is the raw identifier bytes.
inline std::string dir_record(uint32_t location, uint32_t size, unsigned flags,
                              const std::string &identifier, const std::string &system_use = "",
                              const std::string &date = date7()) {
  // The fixed part takes 33 bytes and the identifier starts right after it. Fields not set below
  // stay zero.
  std::string r(33, '\0');
  put_both32(r, 2, location);
  put_both32(r, 10, size);
  r.replace(18, 7, date);
  r[25] = static_cast<char>(flags);
  put_both16(r, 28, 1);
  r[32] = static_cast<char>(identifier.size());
  r += identifier;
  // System use data must start at an even offset. A one-byte identifier ends at 34 and needs no
  // pad; a two-byte one ends at 35 and gets one zero byte.
  if (identifier.size() % 2 == 0) r += '\0';
  r += system_use;
  if (r.size() % 2) r += '\0';
  // Filled in last because the length covers both pads and the system use data. It is a single
  // byte and the total is even, so callers must keep a record to at most 254 bytes.
  r[0] = static_cast<char>(r.size());
  return r;
}

// SUSP entries.
inline std::string susp(const char sig[3], const std::string &data, int version = 1) {
  // The length byte counts the four header bytes as well as the data, so three bytes of data give
  // 7. Data must therefore stay within 251 bytes.
  std::string e;
  e += sig[0];
  e += sig[1];
  e += static_cast<char>(4 + data.size());
  e += static_cast<char>(version);
  return e + data;
}
inline std::string sp_entry(int skip = 0) {
  return susp("SP", std::string("\xbe\xef", 2) + static_cast<char>(skip));
}
inline std::string px_entry(uint32_t mode, uint32_t nlink = 1, uint32_t uid = 0, uint32_t gid = 0) {
  // Four both-endian fields make 32 data bytes and an entry length of 36; the variant with a
  // serial number comes to 44.
  return susp("PX", both32(mode) + both32(nlink) + both32(uid) + both32(gid));
}
inline std::string px_entry_serial(uint32_t mode, uint32_t nlink, uint32_t uid, uint32_t gid,
                                   uint32_t serial) {
  return susp("PX", both32(mode) + both32(nlink) + both32(uid) + both32(gid) + both32(serial));
}
inline std::string nm_entry(const std::string &name, int flags = 0) {
  return susp("NM", std::string(1, static_cast<char>(flags)) + name);
}
// Components: (flags, text) pairs.
inline std::string sl_entry(const std::vector<std::pair<int, std::string>> &components, int flags = 0) {
  // One flag byte for the whole entry, then for each component its own flag byte, a length byte
  // and the text: (0, "lib") adds the five bytes 00 03 l i b.
  std::string data(1, static_cast<char>(flags));
  for (const auto &c : components) {
    data += static_cast<char>(c.first);
    data += static_cast<char>(c.second.size());
    data += c.second;
  }
  return susp("SL", data);
}
inline std::string ce_entry(uint32_t location, uint32_t offset, uint32_t size) {
  return susp("CE", both32(location) + both32(offset) + both32(size));
}
inline std::string cl_entry(uint32_t location) { return susp("CL", both32(location)); }
inline std::string re_entry() { return susp("RE", ""); }
inline std::string zf_entry(uint32_t uncompressed, int log2_block = 15) {
  std::string data = "pz";
  data += static_cast<char>(4);
  data += static_cast<char>(log2_block);
  data += both32(uncompressed);
  return susp("ZF", data);
}

// Collects blocks in `image_` through put() and its wrappers, in any order, and leaves the
// descriptors to build(). The constructor only notes where the root is; the test must write that
// directory itself with directory().
class Image {
 public:
  // Sectors 0-15 system area, 16 primary, 17 terminator (or Joliet then
  // terminator), 19/20 path tables; the root directory is at `root`.
  explicit Image(uint32_t root = 24, uint32_t root_size = kBlock) : root_(root), root_size_(root_size) {}

  // Must be called before build(). A root of 0 means that no Joliet descriptor is written.
  void set_joliet(uint32_t root, uint32_t size) {
    joliet_root_ = root;
    joliet_size_ = size;
  }

  // Packs records into the directory's blocks ("." and ".." first); a
  // record never straddles a block.
  void directory(uint32_t location, uint32_t parent, const std::vector<std::string> &records,
                 const std::string &dot_system_use = "", uint32_t size = 0) {
    // The size in "." is not worked out from the records: 0 means one block. When the records
    // spill into a second block, pass 4096 here, and give the same size in whatever else describes
    // this directory.
    std::vector<std::string> all;
    all.push_back(dir_record(location, size ? size : kBlock, kFlagDirectory, std::string(1, '\0'),
                             dot_system_use));
    all.push_back(dir_record(parent, kBlock, kFlagDirectory, std::string(1, '\1')));
    all.insert(all.end(), records.begin(), records.end());
    size_t block = location;
    size_t at = 0;
    for (const std::string &r : all) {
      // A record that ends exactly at the block's end still fits: at 2000, 48 bytes stay, while 50
      // move to the next block and leave the gap unwritten.
      if (at + r.size() > kBlock) {
        ++block;
        at = 0;
      }
      put(block * kBlock + at, r);
      at += r.size();
    }
  }

  void put(size_t offset, const std::string &bytes) {
    // Grows the image with zeros when needed and never shrinks it. Where writes overlap the later
    // one wins, so a test can patch bytes it placed before.
    if (image_.size() < offset + bytes.size()) image_.resize(offset + bytes.size(), '\0');
    image_.replace(offset, bytes.size(), bytes);
  }
  void put_block(uint32_t block, const std::string &bytes) { put(size_t(block) * kBlock, bytes); }

  // The finished image, padded to whole blocks with `extra` spare ones.
  std::string build(uint32_t extra = 1) {
    // Rounds up to whole blocks before adding the spare ones: 5000 bytes need 3, plus 1 makes 4.
    // The floor of 32 then applies, which also guarantees room for the descriptors that are
    // replaced in place below.
    size_t blocks = (image_.size() + kBlock - 1) / kBlock + extra;
    if (blocks < 32) blocks = 32;
    // Works on a copy, so the collected blocks stay as they were and build() can be called again
    // after more changes. Anything put into the descriptor sectors is overwritten in the result.
    std::string out = image_;
    out.resize(blocks * kBlock, '\0');
    descriptor(out, 16, 1, root_, root_size_, static_cast<uint32_t>(blocks));
    // The terminator follows the last descriptor: sector 17 without Joliet, 18 with it.
    size_t next = 17;
    if (joliet_root_ != 0) descriptor(out, next++, 2, joliet_root_, joliet_size_, static_cast<uint32_t>(blocks));
    std::string terminator(kBlock, '\0');
    terminator[0] = static_cast<char>(255);
    terminator.replace(1, 5, "CD001");
    terminator[6] = 1;
    out.replace(next * kBlock, kBlock, terminator);
    return out;
  }

 private:
  static void descriptor(std::string &out, size_t sector, int type, uint32_t root, uint32_t root_size,
                         uint32_t blocks) {
    std::string d(kBlock, '\0');
    d[0] = static_cast<char>(type);
    d.replace(1, 5, "CD001");
    d[6] = 1;
    put_both32(d, 80, blocks);
    // This escape sequence is what marks a supplementary descriptor as Joliet.
    if (type == 2) d.replace(88, 3, "\x25\x2f\x45");
    put_both16(d, 120, 1);
    put_both16(d, 124, 1);
    put_both16(d, 128, kBlock);
    // Ten bytes is the size of a path table with only the root: eight fixed bytes, a one-byte
    // identifier and a pad. The two table locations below are each stored in one byte order only.
    put_both32(d, 132, 10);
    put_le32(d, 140, 19);
    put_be32(d, 148, 20);
    std::string rootrec = dir_record(root, root_size, kFlagDirectory, std::string(1, '\0'));
    // The descriptor has exactly 34 bytes for the root record, which fits 33 fixed bytes plus the
    // one-byte identifier with no system use data.
    d.replace(156, 34, rootrec.substr(0, 34));
    d[156] = 34;
    d[881] = 1;
    out.replace(sector * kBlock, kBlock, d);
  }

  uint32_t root_;
  uint32_t root_size_;
  uint32_t joliet_root_ = 0;
  uint32_t joliet_size_ = 0;
  std::string image_;
};

}  // namespace iso_test
