/*
 * The xar table of contents: an XML document read with libxml2's
 * streaming text reader, one event at a time, and turned into file and
 * extended-attribute records.
 *
 *   <xar><toc>
 *     <checksum style="sha1"><offset>0</offset><size>20</size></checksum>
 *     <file id="1">
 *       <name>dir</name><type>directory</type><mode>0755</mode>
 *       <file id="2">
 *         <name>a.txt</name><type>file</type>
 *         <data><length>..</length><offset>..</offset><size>..</size>
 *           <encoding style="application/x-gzip"/>
 *           <archived-checksum style="sha1">hex</archived-checksum>
 *           <extracted-checksum style="sha1">hex</extracted-checksum></data>
 *         <ea id="0"><name>user.x</name><length/><offset/><size/>..</ea>
 *       </file>
 *     </file>
 *   </toc></xar>
 *
 * Nested file elements build the pathname (dir/a.txt).  Hard links: the
 * first file's type element carries link="original", every other one
 * link="<id of the original>".  Elements this reader does not know are
 * skipped with everything inside them.
 *
 * The TOC is outside input: the document may not declare a DTD (so no
 * entity can be defined, let alone expanded), nothing is fetched from the
 * network, nesting is bounded by the XML reader, and the memory the
 * records take is bounded.
 */
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/tote_xml.h"

#include "read/tote_read_format_xar_private.h"
#include "read/tote_read_name.h"
#include "read/tote_read_private.h"

namespace xar_reader {

/* ---- File queue ----------------------------------------------------------- */

void file_queue::add(std::unique_ptr<file_record> record) {
  // Growth is done by hand: the first record reserves 1024 slots and a full array then doubles, so
  // adding stays cheap on average. A doubled capacity that wraps round, or exceeds what the vector
  // can hold, ends in the out-of-memory call.
  if (records_.size() == records_.capacity()) {
    size_t grown = records_.empty() ? 1024 : records_.capacity() * 2;
    if (grown < records_.capacity() || grown > records_.max_size()) __tote_errx(1, "Out of memory");
    records_.reserve(grown);
  }
  // The key is read before the move, because record is null afterwards. The heap is ordered on the
  // id, so a record's id must be final when it is added and must not change while it is queued.
  const uint64_t key = record->id;
  records_.push_back(std::move(record));
  size_t hole = records_.size() - 1;
  // Sifts the new record up until its parent's id is not larger. Adding id 1 to [2, 5, 4] puts it
  // at index 3; it swaps with 5 at index 1, then with 2 at index 0, giving [1, 2, 4, 5]. Equal ids
  // do not swap, but the heap promises no order among them.
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (records_[parent]->id <= key) break;
    std::swap(records_[parent], records_[hole]);
    hole = parent;
  }
}

std::unique_ptr<file_record> file_queue::pop() {
  if (records_.empty()) return nullptr;
  std::unique_ptr<file_record> root = std::move(records_.front());
  std::unique_ptr<file_record> last = std::move(records_.back());
  records_.pop_back();
  // With a single record, front and back are the same slot, so last is null here. Returning before
  // last->id is read is what makes that case work.
  if (records_.empty()) return root;
  const uint64_t key = last->id;
  size_t hole = 0;
  // Sifts the gap at the root down, pulling up the smaller child until last fits. Popping [1, 2,
  // 4, 5] takes out 1 and holds 5; 2 moves to index 0, the gap at index 1 has no child left, and 5
  // lands there, giving [2, 5, 4]. The gap itself holds a null pointer, so the loop reads ids from
  // its children and never from the gap.
  for (;;) {
    size_t child = hole * 2 + 1;
    if (child >= records_.size()) break;
    if (child + 1 < records_.size() && records_[child + 1]->id < records_[child]->id) ++child;
    if (records_[child]->id >= key) break;
    records_[hole] = std::move(records_[child]);
    hole = child;
  }
  records_[hole] = std::move(last);
  return root;
}

/* ---- Conversions ---------------------------------------------------------- */

namespace {

// Reads leading digits and stops at the first other character, so "12x" gives 12, and an empty
// text, a sign or a leading space gives 0. With base 8, "0755" runs through 0, 7, 61 and 493.
uint64_t atol_base(const char *text, size_t length, unsigned base) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    // The subtraction ends up unsigned, so a character below '0' wraps to a huge value and the one
    // comparison with base rejects characters on both sides of the digit range.
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit >= base) break;
    /* Saturates rather than wrapping: an absurd value stays absurd. */
    if (value > (UINT64_MAX - digit) / base) return UINT64_MAX;
    value = value * base + digit;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Days from 1970-01-01 to the given civil date (proleptic Gregorian);
 * out-of-range days roll into the next month, as a calendar would. */
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. 1970-01-01 thus becomes day 306 of year 1969.
  year -= month <= 2;
  // Rounds towards minus infinity, which plain division does not do for negative years. An era is
  // 400 years, or 146097 days, after which the Gregorian calendar repeats.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so
  // on. The month must be 1 to 12 and the day at least 1, which parse_time checks before it calls.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the day number of 1970-01-01 on this scale, so that date gives 0. For 2000-03-01 the
  // era is 5 and the day of era 0, hence 5 * 146097 - 719468 = 11017.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

uint64_t atol10(const char *text, size_t length) { return atol_base(text, length, 10); }
uint64_t atol8(const char *text, size_t length) { return atol_base(text, length, 8); }

// Works in whole pairs and ends when out is full or fewer than two characters remain, so "0aFf"
// makes 2 bytes and "abc" makes 1, its last digit ignored. A bad character gives -1, but pairs
// before it have already been written to out. Letters past f count as bad too.
int64_t atohex(unsigned char *out, size_t capacity, const char *text, size_t length) {
  size_t made = 0;
  while (made < capacity && length >= 2) {
    int high = hex_value(text[0]);
    int low = hex_value(text[1]);
    if (high < 0 || low < 0) return -1;
    out[made++] = static_cast<unsigned char>((high << 4) + low);
    text += 2;
    length -= 2;
  }
  return static_cast<int64_t>(made);
}

int64_t parse_time(const char *text, size_t length) {
  if (length != 20) return 0;
  // Yields -1 for a field with a non-digit, which the range tests below then reject, so the fields
  // need no separate error path. Checking every character first matters because atol10 would
  // quietly stop at a bad one.
  auto number = [text](size_t at, size_t width) {
    for (size_t i = at; i < at + width; ++i)
      if (text[i] < '0' || text[i] > '9') return -1L;
    return static_cast<long>(atol10(text + at, width));
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return 0;
  long year = number(0, 4), month = number(5, 2), day = number(8, 2);
  long hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is let through for leap seconds and simply counts into the next minute. The day is
  // checked against 31 whatever the month, so February 31 passes and rolls over into March.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return 0;
  /* The text is UTC: computed directly, independent of the local zone and
   * of the width of time_t. */
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

/* ---- The parse ------------------------------------------------------------ */

namespace {

// Names the element the parse is inside. xml_start uses it to decide which children are
// recognised, and xml_data to decide which field a text belongs to. A value without a case of its
// own in xml_start accepts no known children, so whatever is nested there is skipped.
enum class context {
  document, xar, toc, creation_time, toc_checksum, toc_checksum_offset, toc_checksum_size,
  file, data, data_length, data_offset, data_size, data_encoding, data_archived_sum,
  data_extracted_sum, content,
  ea, ea_length, ea_offset, ea_size, ea_archived_sum, ea_extracted_sum, ea_name, ea_fstype,
  ea_encoding,
  file_ctime, file_mtime, file_atime, file_group, file_gid, file_user, file_uid, file_mode,
  file_deviceno, file_inode, file_link, file_type, file_name,
  device, device_major, device_minor,
  acl, acl_leaf, flags, flags_leaf, ext2, ext2_leaf,
  unknown,
};

struct flag_name {
  const char *element;
  const char *flag;
};

// Maps child elements of flags to the flag words collected in fflags. The element's presence is
// what counts, as its text is ignored: UserNoDump followed by SystemAppend gives "nodump,sappend".
constexpr flag_name kFlagsTable[] = {
    {"UserNoDump", "nodump"},         {"UserImmutable", "uimmutable"},
    {"UserAppend", "uappend"},        {"UserOpaque", "opaque"},
    {"UserNoUnlink", "nouunlink"},    {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"},  {"SystemSnapshot", "snapshot"},
};

// The same mapping for children of ext2. Some words occur in both tables, and both append to the
// same fflags string, so a word can appear in it twice.
constexpr flag_name kExt2Table[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"},
    {"Compress", "compress"},             {"Synchronous", "sync"},
    {"Immutable", "simmutable"},          {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},                 {"NoAtime", "noatime"},
    {"CompDirty", "compdirty"},           {"CompBlock", "comprblk"},
    {"NoCompBlock", "nocomprblk"},        {"CompError", "comperr"},
    {"BTree", "btree"},                   {"HashIndexed", "hashidx"},
    {"iMagic", "imagic"},                 {"Journaled", "journal"},
    {"NoTail", "notail"},                 {"DirSync", "dirsync"},
    {"TopDir", "topdir"},                 {"Reserved", "reserved"},
};

// The match is exact and case-sensitive. Null means an element the table does not list, which
// xml_start then skips with its contents.
const char *lookup_flag(const flag_name *table, size_t count, std::string_view element) {
  for (size_t i = 0; i < count; ++i)
    if (element == table[i].element) return table[i].flag;
  return nullptr;
}

using attribute_list = std::vector<std::pair<std::string, std::string>>;

// Returns a pointer into the list, valid until the list changes; run_reader clears and refills it
// for the next element. When a name occurs twice, the first one is used.
const std::string *find_attribute(const attribute_list &attributes, std::string_view name) {
  for (const auto &[key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

// A missing style and an unrecognised one both come out as encoding::none, so the result alone
// cannot tell plain data from an encoding this reader does not know.
encoding getencoding(const attribute_list &attributes) {
  const std::string *style = find_attribute(attributes, "style");
  if (style == nullptr) return encoding::none;
  if (*style == "application/x-gzip") return encoding::zlib;
  if (*style == "application/x-bzip2") return encoding::bzip2;
  if (*style == "application/x-lzma") return encoding::lzma;
  if (*style == "application/x-xz") return encoding::xz;
  return encoding::none;
}

// Unlike the encoding styles, checksum names are compared without regard to case. An absent or
// unknown style gives kSumNone.
int getsumalgorithm(const attribute_list &attributes) {
  const std::string *style = find_attribute(attributes, "style");
  if (style == nullptr) return kSumNone;
  if (strcasecmp(style->c_str(), "sha1") == 0) return kSumSha1;
  if (strcasecmp(style->c_str(), "md5") == 0) return kSumMd5;
  return kSumNone;
}

/* Standard base64 alphabet; decoding stops at the first other character. */
void strappend_base64(std::string &out, const char *text, size_t length) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Four characters of 6 bits fill 24 bits, written out as three bytes. The casts to char keep the
  // low 8 bits of each shifted value.
  uint32_t bits = 0;
  int have = 0;
  for (size_t i = 0; i < length; ++i) {
    int v = value(text[i]);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      have = 0;
    }
  }
  // An unfinished group still holds whole bytes: two characters are 12 bits, or one byte and 4
  // spare bits, and three are 18 bits, or two bytes and 2 spare bits. For "YQ==", Y is 24 and Q is
  // 16, so bits is 1552, and 1552 >> 4 is 97, the letter a. A single leftover character has too
  // few bits and is dropped.
  if (have == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
}

void append_flag(std::string &text, const char *flag) {
  if (!text.empty()) text.push_back(',');
  text += flag;
}

// One open element that the parser recognises. The element name is kept so that xml_end can check
// that the tag being closed is the one on top.
struct frame {
  context ctx;
  std::string element;
};

// Turns the reader's start, text and end events into records in out. xml_start moves into a
// context and takes what the attributes say, xml_data stores text according to that context, and
// xml_end steps back out. Records belong to out.files from the moment they are created; the raw
// pointers here and in out refer to them, so nothing may be popped from the queue while parsing.
struct toc_parser {
  struct tote_read *archive;
  toc_pull pull;
  toc_result &out;

  // The document frame at the bottom is never popped, so ctx() can read the last frame without
  // testing for an empty stack.
  std::vector<frame> frames{{context::document, std::string()}};
  /* Names of the unknown elements being skipped, innermost last. */
  std::vector<std::string> unknown_stack;
  // The innermost open file element, null outside any. It is followed back through parent as
  // elements close.
  file_record *current_file = nullptr;
  xattr_record *current_xattr = nullptr;
  bool base64 = false;
  // Holds the nonzero ids met so far. Files without an id have 0 and are exempt from the duplicate
  // check.
  std::unordered_set<uint64_t> seen_ids;
  uint64_t memory_used = 0;

  /* Set when the parse must stop; the error is set on the handle. */
  bool failed = false;
  /* The first message of the XML reader, reported if the parse fails. */
  std::string xml_message;
  int xml_message_severity = 0;
  /* Last bytes handed to the XML reader, to find a declaration that
   * straddles two pulls. */
  std::string tail;

  toc_parser(struct tote_read *a, toc_pull p, toc_result &o) : archive(a), pull(p), out(o) {}

  context ctx() const { return frames.back().ctx; }

  // Keeps the first error, as later calls leave the message alone. It does not unwind: the current
  // event runs to its end and run_reader stops after it, so code following a call here must still
  // leave usable state.
  void fail(const char *message) {
    if (!failed) tote_set_error(archive, TOTE_ERRNO_MISC, "%s", message);
    failed = true;
  }

  // A running total that is never reduced, so it counts what was taken over the whole parse and
  // not what is held now. Setting a 10-byte string twice through replace charges 20.
  void charge(uint64_t bytes) {
    memory_used += bytes;
    if (memory_used > kMaxRecordMemory) fail("XML Parsing error: the TOC describes too much");
  }

  void enter(context next, std::string_view element) {
    frames.push_back({next, std::string(element)});
  }

  // Skipping uses one unknown frame however deep the subtree goes; the depth is tracked in
  // unknown_stack. For an unknown foo holding bar, the stack grows to foo, bar, shrinks as each
  // closes, and the frame goes when foo has closed and the stack is empty.
  void unknowntag_start(std::string_view element) {
    unknown_stack.emplace_back(element);
  }

  void unknowntag_end(std::string_view element) {
    if (!unknown_stack.empty() && unknown_stack.back() == element) unknown_stack.pop_back();
  }

  void file_new(const attribute_list &attributes) {
    auto record = std::make_unique<file_record>();
    charge(sizeof(file_record));
    // The link to the enclosing file must be taken before current_file is replaced below; set_name
    // needs it for the pathname and xml_end to find the way back.
    record->parent = current_file;
    if (const std::string *id = find_attribute(attributes, "id"))
      record->id = atol10(id->data(), id->size());
    // Hard-link groups are keyed by file id, so two files may not share a nonzero one. After a
    // duplicate the record is still queued, which keeps current_file valid until the event ends
    // and the parse stops.
    if (record->id != 0 && !seen_ids.insert(record->id).second) {
      if (!failed)
        tote_set_error(archive, TOTE_ERRNO_FILE_FORMAT, "Duplicate file id %" PRIu64 " in TOC",
                       record->id);
      failed = true;
    }
    // The raw pointer is taken before ownership moves into the queue. It stays good there because
    // the heap shifts the owning pointers about, while the records themselves stay in place.
    current_file = record.get();
    current_xattr = nullptr;
    out.files.add(std::move(record));
  }

  void xattr_new(const attribute_list &attributes) {
    xattr_record record;
    charge(sizeof(xattr_record) + 64);
    if (const std::string *id = find_attribute(attributes, "id"))
      record.id = atol10(id->data(), id->size());
    // Inserting into a multimap does not move the elements already in it, so the pointer kept here
    // remains valid. The caller is in a file context, so current_file is not null.
    auto where = current_file->xattrs.emplace(record.id, std::move(record));
    current_xattr = &where->second;
  }

  void type_link(const attribute_list &attributes) {
    for (const auto &[key, value] : attributes) {
      if (key != "link") continue;
      if (value == "original") {
        if (!current_file->is_original) {
          current_file->is_original = true;
          out.originals.push_back(current_file);
        }
        continue;
      }
      // Files a non-original under the id it names: file 5 with link="2" goes into link_groups[2].
      // Nothing here checks that file 2 exists, since it may come later in the document. Text that
      // is not a number reads as 0 and joins no group.
      current_file->link_id = atol10(value.data(), value.size());
      /* A record joins one group at most, and never its own. */
      if (current_file->link_id != 0 && current_file->link_id != current_file->id &&
          !current_file->in_link_group) {
        current_file->in_link_group = true;
        charge(sizeof(void *) * 2);
        out.link_groups[current_file->link_id].push_back(current_file);
      }
    }
  }

  void xml_start(std::string_view name, const attribute_list &attributes) {
    // Each start tag clears the flag, so a base64 name does not affect the next name that lacks
    // the attribute.
    base64 = false;
    if (ctx() == context::unknown) {
      unknowntag_start(name);
      return;
    }
    // Enters the context of a recognised element. The cases return its void result, which leaves
    // the method; a break instead leads to the skipping code at the end.
    auto leaf = [&](context next) { enter(next, name); };
    switch (ctx()) {
      case context::document:
        if (name == "xar") return leaf(context::xar);
        break;
      case context::xar:
        if (name == "toc") return leaf(context::toc);
        break;
      case context::toc:
        if (name == "creation-time") return leaf(context::creation_time);
        if (name == "checksum") return leaf(context::toc_checksum);
        if (name == "file") {
          file_new(attributes);
          return leaf(context::file);
        }
        break;
      case context::toc_checksum:
        if (name == "offset") return leaf(context::toc_checksum_offset);
        if (name == "size") return leaf(context::toc_checksum_size);
        break;
      case context::file:
        if (name == "file") {
          file_new(attributes);
          return leaf(context::file);
        }
        if (name == "data") return leaf(context::data);
        if (name == "ea") {
          xattr_new(attributes);
          return leaf(context::ea);
        }
        if (name == "ctime") return leaf(context::file_ctime);
        if (name == "mtime") return leaf(context::file_mtime);
        if (name == "atime") return leaf(context::file_atime);
        if (name == "group") return leaf(context::file_group);
        if (name == "gid") return leaf(context::file_gid);
        if (name == "user") return leaf(context::file_user);
        if (name == "uid") return leaf(context::file_uid);
        if (name == "mode") return leaf(context::file_mode);
        if (name == "deviceno") return leaf(context::file_deviceno);
        if (name == "inode") return leaf(context::file_inode);
        if (name == "link") return leaf(context::file_link);
        if (name == "device") return leaf(context::device);
        // The link attribute is handled at the start tag, and the text naming the type arrives
        // later through xml_data.
        if (name == "type") {
          type_link(attributes);
          return leaf(context::file_type);
        }
        if (name == "name") {
          const std::string *enctype = find_attribute(attributes, "enctype");
          if (enctype != nullptr && *enctype == "base64") base64 = true;
          return leaf(context::file_name);
        }
        if (name == "acl") return leaf(context::acl);
        if (name == "flags") return leaf(context::flags);
        if (name == "ext2") return leaf(context::ext2);
        break;
      case context::data:
        if (name == "length") return leaf(context::data_length);
        if (name == "offset") return leaf(context::data_offset);
        if (name == "size") return leaf(context::data_size);
        // The encoding is carried by an attribute, so it has to be taken here; an empty element
        // brings no text event. Checksums are split in two: the algorithm comes from the start
        // tag, the digest from the text.
        if (name == "encoding") {
          current_file->enc = getencoding(attributes);
          return leaf(context::data_encoding);
        }
        if (name == "archived-checksum") {
          current_file->archived.algorithm = getsumalgorithm(attributes);
          return leaf(context::data_archived_sum);
        }
        if (name == "extracted-checksum") {
          current_file->extracted.algorithm = getsumalgorithm(attributes);
          return leaf(context::data_extracted_sum);
        }
        if (name == "content") return leaf(context::content);
        break;
      case context::ea:
        if (name == "length") return leaf(context::ea_length);
        if (name == "offset") return leaf(context::ea_offset);
        if (name == "size") return leaf(context::ea_size);
        /* Attribute values are checked as file data is. */
        if (name == "archived-checksum") {
          current_xattr->archived.algorithm = getsumalgorithm(attributes);
          return leaf(context::ea_archived_sum);
        }
        if (name == "extracted-checksum") {
          current_xattr->extracted.algorithm = getsumalgorithm(attributes);
          return leaf(context::ea_extracted_sum);
        }
        if (name == "name") return leaf(context::ea_name);
        if (name == "fstype") return leaf(context::ea_fstype);
        if (name == "encoding") {
          current_xattr->enc = getencoding(attributes);
          return leaf(context::ea_encoding);
        }
        break;
      case context::device:
        if (name == "major") return leaf(context::device_major);
        if (name == "minor") return leaf(context::device_minor);
        break;
      case context::acl:
        if (name == "default" || name == "access" || name == "appleextended")
          return leaf(context::acl_leaf);
        break;
      case context::flags:
        if (const char *flag = lookup_flag(kFlagsTable, std::size(kFlagsTable), name)) {
          append_flag(current_file->fflags, flag);
          current_file->has |= kHasFileFlags;
          // The extra byte covers the comma that append_flag may add. Charging matters because a
          // repeated flag element lengthens fflags each time.
          charge(strlen(flag) + 1);
          return leaf(context::flags_leaf);
        }
        break;
      case context::ext2:
        if (const char *flag = lookup_flag(kExt2Table, std::size(kExt2Table), name)) {
          append_flag(current_file->fflags, flag);
          charge(strlen(flag) + 1);
          return leaf(context::ext2_leaf);
        }
        break;
      default:
        break;
    }
    /* Anything else, including every child of a leaf: skipped whole. */
    unknowntag_start(name);
    enter(context::unknown, name);
  }

  void xml_end(std::string_view name) {
    if (ctx() == context::unknown) {
      unknowntag_end(name);
      if (unknown_stack.empty()) frames.pop_back();
      return;
    }
    // An end tag that does not match the top frame is ignored, and the document frame is never
    // closed.
    if (frames.size() <= 1 || frames.back().element != name) return;
    context closing = ctx();
    frames.pop_back();
    if (closing == context::file) {
      file_record *parent = current_file->parent;
      // Counted when the child closes, because its type element has been read by then. A directory
      // holding two directories and one plain file ends with 2.
      if (parent != nullptr && (current_file->mode & 0170000) == 0040000) ++parent->subdirectories;
      current_file = parent;
      current_xattr = nullptr;
    } else if (closing == context::ea) {
      current_xattr = nullptr;
    }
  }

  /* Replaces a string by text up to its first NUL. */
  void replace(std::string &target, const char *text, size_t length) {
    target.assign(text, strnlen(text, length));
    charge(target.size());
  }

  void xml_data(const char *text, size_t length) {
    // The TOC checksum lies outside any file element, so these two must be handled before the test
    // for a current file. An empty element causes no text event, which leaves its field at the
    // default.
    switch (ctx()) {
      case context::toc_checksum_offset:
        out.checksum_offset = atol10(text, length);
        return;
      case context::toc_checksum_size:
        out.checksum_size = atol10(text, length);
        return;
      default:
        break;
    }
    file_record *f = current_file;
    if (f == nullptr) return;
    xattr_record *x = current_xattr;
    switch (ctx()) {
      case context::data_length: f->length = atol10(text, length); f->has |= kHasData; break;
      case context::data_offset: f->offset = atol10(text, length); f->has |= kHasData; break;
      case context::data_size: f->size = atol10(text, length); f->has |= kHasData; break;
      case context::data_archived_sum:
        f->archived.length = atohex(f->archived.digest, kMaxDigestLength, text, length);
        break;
      case context::data_extracted_sum:
        f->extracted.length = atohex(f->extracted.digest, kMaxDigestLength, text, length);
        break;
      case context::ea_length:
        if (x) x->length = atol10(text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_offset:
        if (x) x->offset = atol10(text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_size:
        if (x) x->size = atol10(text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_archived_sum:
        if (x) x->archived.length = atohex(x->archived.digest, kMaxDigestLength, text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_extracted_sum:
        if (x) x->extracted.length = atohex(x->extracted.digest, kMaxDigestLength, text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_name:
        if (x) replace(x->name, text, length);
        f->has |= kHasXattr;
        break;
      case context::ea_fstype:
        if (x) replace(x->fstype, text, length);
        f->has |= kHasXattr;
        break;
      case context::file_ctime: f->ctime = parse_time(text, length); f->has |= kHasTime; break;
      case context::file_mtime: f->mtime = parse_time(text, length); f->has |= kHasTime; break;
      case context::file_atime: f->atime = parse_time(text, length); f->has |= kHasTime; break;
      case context::file_group: replace(f->gname, text, length); f->has |= kHasGroup; break;
      case context::file_gid: f->gid = atol10(text, length); f->has |= kHasGroup; break;
      case context::file_user: replace(f->uname, text, length); f->has |= kHasUser; break;
      case context::file_uid: f->uid = atol10(text, length); f->has |= kHasUser; break;
      case context::file_mode:
        // Replaces the 12 permission bits and keeps the type bits, so mode and type may come in
        // either order. From the default 0100777, text "0755" gives 0100755, and a later
        // "directory" makes it 0040755. Type bits in the text are masked off: "100644" contributes
        // 0644.
        f->mode = (f->mode & 0170000) | static_cast<uint32_t>(atol8(text, length) & 07777);
        f->has |= kHasMode;
        break;
      case context::device_major: f->device_major = atol10(text, length); f->has |= kHasDeviceMajor; break;
      case context::device_minor: f->device_minor = atol10(text, length); f->has |= kHasDeviceMinor; break;
      case context::file_deviceno: f->device_number = atol10(text, length); f->has |= kHasDeviceNumber; break;
      case context::file_inode: f->inode = atol10(text, length); f->has |= kHasInode; break;
      case context::file_link: replace(f->symlink, text, length); f->has |= kHasLink; break;
      case context::file_type: set_type(*f, text, length); f->has |= kHasType; break;
      case context::file_name: set_name(*f, text, length); f->has |= kHasName; break;
      case context::acl_leaf: f->has |= kHasAcl; break;
      default: break;
    }
  }

  static void set_type(file_record &f, const char *text, size_t length) {
    // "hardlink" maps to a regular file, as the linking itself is recorded by type_link. Text that
    // matches no keyword leaves the type bits as they were. As an example of the matching, "fi"
    // fits both "file" and "fifo" and ends up as fifo.
    static const std::pair<const char *, uint32_t> kTypes[] = {
        {"file", 0100000},      {"hardlink", 0100000},          {"directory", 0040000},
        {"symlink", 0120000},   {"character special", 0020000}, {"block special", 0060000},
        {"socket", 0140000},    {"fifo", 0010000},
    };
    /* Compared over the text's own length, so a prefix of a keyword
     * counts as the keyword; a later match wins. */
    for (const auto &[keyword, type] : kTypes)
      if (strncmp(text, keyword, length) == 0) f.mode = (f.mode & ~0170000u) | type;
  }

  /* The name is one step below the parent's pathname (none at the top,
   * or under a parent without a name).  Pieces that are empty, "." or
   * "..", or hold a NUL, are dropped, and the record is marked for a
   * warning; a record whose name has nothing left keeps its parent's
   * pathname for its children and is returned without one. */
  void set_name(file_record &f, const char *text, size_t length) {
    // Text can arrive in several pieces, so the raw name is appended to and the pathname rebuilt
    // from the whole of it. The sizes before and after let the charge cover just the growth.
    const size_t before = f.name.size() + f.pathname.size();
    if (base64)
      strappend_base64(f.name, text, length);
    else
      f.name.append(text, strnlen(text, length));
    if (f.name.size() > kMaxNameLength) {
      fail("XML Parsing error: a file name is too long");
      return;
    }
    std::string safe;
    f.name_unsafe = __tote_safe_name_components(f.name, safe);
    f.name_dropped = safe.empty();
    f.pathname.clear();
    // Copies the parent's pathname as it stands now, so a parent's name reaches the children whose
    // own names are read after it.
    if (f.parent != nullptr) f.pathname = f.parent->pathname;
    if (!safe.empty()) {
      if (!f.pathname.empty()) f.pathname.push_back('/');
      f.pathname += safe;
    }
    const size_t after = f.name.size() + f.pathname.size();
    // The sizes are unsigned, and a rebuilt pathname can be shorter than the last one; without the
    // comparison the difference would wrap to a huge charge.
    charge(after > before ? after - before : 0);
  }
};

/* ---- libxml2 glue ----------------------------------------------------------- */

bool contains_doctype(std::string_view text) {
  return text.find("<!DOCTYPE") != std::string_view::npos;
}

// Feeds libxml2 from the pull function, returning the byte count, 0 at the end or -1 to stop. Once
// the parse has failed nothing more is pulled.
int xml2_read_cb_checked(toc_parser *parser, char *buffer, int size) {
  if (parser->failed) return -1;
  int produced = parser->pull(parser->archive, buffer, size);
  if (produced < 0) {
    parser->failed = true;  /* the pull has set the error */
    return -1;
  }
  /* A TOC never declares a DTD; refusing one keeps entity definitions,
   * and so entity expansion, out of the document. */
  std::string_view piece(buffer, static_cast<size_t>(produced));
  // The marker has 9 characters, so one split between pulls has at most 8 in the earlier bytes and
  // at most 8 in the new ones. The saved 8 plus the next 16 therefore cover any split, such as
  // "<!DOC" followed by "TYPE".
  std::string joint = parser->tail;
  joint.append(piece.substr(0, std::min<size_t>(piece.size(), 16)));
  if (contains_doctype(joint) || contains_doctype(piece)) {
    parser->fail("XML Parsing error: document type declarations are not allowed");
    return -1;
  }
  // Keeps the last 8 bytes seen. Short pulls are added to the old tail instead of replacing it, so
  // a marker arriving one byte at a time is still found.
  if (piece.size() >= 8) {
    parser->tail.assign(piece.substr(piece.size() - 8));
  } else {
    parser->tail.append(piece);
    if (parser->tail.size() > 8) parser->tail.erase(0, parser->tail.size() - 8);
  }
  return produced;
}

// libxml2 is C code, so an exception must not pass through its frames; it is caught here. No value
// is returned after the handler, so __tote_errx must not return.
int xml2_read_cb(void *context, char *buffer, int size) {
  try {
    return xml2_read_cb_checked(static_cast<toc_parser *>(context), buffer, size);
  } catch (const std::bad_alloc &) {
    __tote_errx(1, "Out of memory");
  }
}

int xml2_close_cb(void *) { return 0; }

void xml2_error_hdr(void *context, const char *message, xmlParserSeverities severity,
                    xmlTextReaderLocatorPtr) {
  auto *parser = static_cast<toc_parser *>(context);
  int rank;
  switch (severity) {
    case XML_PARSER_SEVERITY_VALIDITY_ERROR:
    case XML_PARSER_SEVERITY_ERROR: rank = 2; break;
    case XML_PARSER_SEVERITY_VALIDITY_WARNING:
    case XML_PARSER_SEVERITY_WARNING: rank = 1; break;
    default: return;
  }
  // Keeps the first message of the highest rank: a warning gives way to an error, but a second
  // error does not replace the first, which is usually nearest the cause.
  if (rank <= parser->xml_message_severity || message == nullptr) return;
  parser->xml_message_severity = rank;
  try {
    parser->xml_message = message;
  } catch (const std::bad_alloc &) {
    __tote_errx(1, "Out of memory");
  }
  // libxml2 ends its messages with a newline, which would otherwise end up inside the error text.
  while (!parser->xml_message.empty() &&
         (parser->xml_message.back() == '\n' || parser->xml_message.back() == ' '))
    parser->xml_message.pop_back();
}

const char *text_of(const xmlChar *text) {
  return text == nullptr ? "" : reinterpret_cast<const char *>(text);
}

/* 1 after a node, 0 at the end of the document, -1 on failure. */
int run_reader(xmlTextReaderPtr reader, toc_parser &parser) {
  int r;
  attribute_list attributes;
  while ((r = __tote_xmlTextReaderRead(reader)) == 1) {
    switch (__tote_xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT: {
        // This and the name are read before the walk over the attributes, because that walk moves
        // the reader off the element. The name is copied since the reader owns the string it
        // returns.
        const bool empty = __tote_xmlTextReaderIsEmptyElement(reader) == 1;
        std::string name = text_of(__tote_xmlTextReaderConstLocalName(reader));
        attributes.clear();
        int walk = __tote_xmlTextReaderMoveToFirstAttribute(reader);
        while (walk == 1) {
          attributes.emplace_back(text_of(__tote_xmlTextReaderConstLocalName(reader)),
                                  text_of(__tote_xmlTextReaderConstValue(reader)));
          walk = __tote_xmlTextReaderMoveToNextAttribute(reader);
        }
        if (walk < 0) return -1;
        parser.xml_start(name, attributes);
        // libxml2 reports no end event for an empty element such as <size/>, so the end is
        // supplied here; otherwise its frame would stay open.
        if (empty) parser.xml_end(name);
        break;
      }
      case XML_READER_TYPE_TEXT: {
        const char *text = text_of(__tote_xmlTextReaderConstValue(reader));
        parser.xml_data(text, strlen(text));
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        parser.xml_end(text_of(__tote_xmlTextReaderConstLocalName(reader)));
        break;
      // Refuses the declaration as a parsed node, in addition to the search of the raw bytes in
      // the read callback.
      case XML_READER_TYPE_DOCUMENT_TYPE:
        parser.fail("XML Parsing error: document type declarations are not allowed");
        break;
      default:
        break;
    }
    // The handlers return nothing, so an error they meet is picked up here after each event.
    if (parser.failed) return -1;
  }
  return r;
}

}  // namespace

int xml2_read_toc(struct tote_read *a, toc_pull pull, toc_result &out) {
  // The reader's callbacks hold a pointer to this object, so it has to outlive the reader, which
  // is freed before the function returns.
  toc_parser parser(a, pull, out);
  if (__tote_xml_require(a) != TOTE_OK) return TOTE_FATAL;
  __tote_xmlInitParser();
  /* No network, no DTD loading, no entity substitution. */
  xmlTextReaderPtr reader =
      __tote_xmlReaderForIO(xml2_read_cb, xml2_close_cb, &parser, nullptr, nullptr, XML_PARSE_NONET);
  if (reader == nullptr) {
    tote_set_error(a, ENOMEM, "Couldn't allocate memory for xml parser");
    return TOTE_FATAL;
  }
  __tote_xmlTextReaderSetErrorHandler(reader, xml2_error_hdr, &parser);
  int r;
  try {
    r = run_reader(reader, parser);
  } catch (const std::bad_alloc &) {
    __tote_errx(1, "Out of memory");
  }
  __tote_xmlFreeTextReader(reader);
  // Success needs both a clean end of the document and no failure noted by the handlers. On
  // TOTE_FATAL, out may still hold the records made before the error.
  if (r == 0 && !parser.failed) return TOTE_OK;
  // If the parser has failed, the handle already carries a specific error, which the reader's
  // general message must not overwrite.
  if (!parser.failed) {
    tote_set_error(a, TOTE_ERRNO_MISC, "XML Parsing error: %s",
                   parser.xml_message.empty() ? "malformed table of contents"
                                              : parser.xml_message.c_str());
  }
  return TOTE_FATAL;
}

}  // namespace xar_reader
