// Byte-level checks of the ustar and pax writers: name splitting, numeric
// fields and their limits, typeflags, and the pax records written.
#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <string>
#include <utility>

#include "write/tote_write_private.h"
#include "write_test_util.h"

using namespace write_test;

namespace {

// Pax records in order; checks that every length prefix is right.
std::vector<std::pair<std::string, std::string>> pax_records(const std::string& text) {
  // Each record reads "length key=value\n", and the length counts the whole record, its own digits
  // and the newline included. "22 mtime=1234567890.5\n" is 2 digits, a space, 6 bytes of "mtime=",
  // 12 of value and a newline: 22. A wrong length lands the next round in the middle of a record,
  // where the newline check below shows it.
  std::vector<std::pair<std::string, std::string>> records;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    EXPECT_NE(std::string::npos, space);
    // EXPECT only notes the failure and goes on, so the loop has to be left by hand here: with no
    // space there is no length to step by.
    if (space == std::string::npos) break;
    size_t length = std::stoul(text.substr(pos, space - pos));
    std::string record = text.substr(pos, length);
    EXPECT_EQ('\n', record.back()) << record;
    // The first "=" ends the key, so a key must not hold one itself; the value may. For the
    // 22-byte mtime record the space is at 2 and "=" at 8, giving a key of 5 bytes and a value of
    // 22 - 8 - 2 = 12, without the newline.
    size_t eq = record.find('=');
    records.emplace_back(record.substr(space - pos + 1, eq - (space - pos + 1)),
                         record.substr(eq + 1, record.size() - eq - 2));
    pos += length;
  }
  return records;
}

// Loses the order of the records, and a repeated key keeps its last value. Tests that care about
// order or repeats must use pax_records. Looking up an absent key with [] yields an empty string,
// so absence is checked with count().
std::map<std::string, std::string> pax_map(const std::string& text) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : pax_records(text)) m[k] = v;
  return m;
}

// What one header call left behind, copied out so that it outlives the handle. pax_raw stays empty
// when the output does not begin with an extended header, which is how the tests tell a plain
// ustar entry from a pax one.
struct Written {
  int status;
  std::string error;
  std::string bytes;
  std::vector<Member> members;
  std::string pax_raw;  // the "x" header record itself
};

// Writes the entry with no data and closes. Members are parsed after the close, when all output
// has reached the capture. The result of closing is not reported; status and error belong to the
// header call.
Written write_one(int format, tote_entry* entry) {
  Capture capture;
  Handle a = open_capture(capture, format);
  Written w;
  w.status = tote_write_header(a.get(), entry);
  // Taken before the close, which could replace the message with one of its own.
  w.error = tote_error_string(a.get());
  tote_write_close(a.get());
  w.bytes = capture.bytes;
  w.members = parse_tar(w.bytes);
  // Byte 156 of a tar record is the typeflag. The size test comes first so that output shorter
  // than a record is never indexed.
  if (w.bytes.size() >= 512 && w.bytes[156] == 'x') w.pax_raw = w.bytes.substr(0, 512);
  return w;
}

// Fills one record directly through the shared header routine.
struct Record {
  int status;
  std::string raw;
  std::string error;
};

// Nothing is opened or written here: the routine fills a local buffer, so a refused entry can be
// examined too. The buffer is copied whole whatever the status, which lets a test read the fields
// of a record that was refused. The -1 leaves the typeflag to be chosen from the entry's file
// type.
Record fill(tote_entry* entry, bool strict) {
  Handle a(tote_write_new());
  char record[512];
  tote_clear_error(a.get());
  // The last argument selects strict mode, where a value too big for its normal field is an error;
  // otherwise the field is widened.
  int status = __tote_write_format_header_ustar(tote_write_cast(a.get()), record, entry, -1,
                                                strict ? 1 : 0);
  return {status, std::string(record, 512), tote_error_string(a.get())};
}

// Switches the locale of the whole process for one scope. The old name is held as a string of its
// own because setlocale may reuse the storage it returns, and it has to be read before the switch,
// which the initializer list ensures.
class Utf8Locale {
 public:
  Utf8Locale() : saved_(setlocale(LC_ALL, nullptr)) { setlocale(LC_ALL, "C.UTF-8"); }
  ~Utf8Locale() { setlocale(LC_ALL, saved_.c_str()); }
 private:
  std::string saved_;
};

}  // namespace

// A ustar path fits if it is at most 100 bytes, or if some "/" divides it into a prefix of at most
// 155 bytes and a name of at most 100. That slash is stored in neither field.
TEST(UstarWriter, PathSplitting) {
  const std::string p155(155, 'p');
  // The longest path that fits is 155 + 1 + 100 = 256 bytes. A 156-byte prefix is refused, as is
  // "/" with 150 bytes after it, whose one slash would leave all 150 in the name. With "/", 20
  // bytes, "/" and 90 bytes, the split is at the second slash and the prefix keeps the leading
  // one.
  struct Case {
    std::string path;
    bool ok;
    std::string prefix;
    std::string name;
  } cases[] = {
      {std::string(100, 'n'), true, "", std::string(100, 'n')},
      {"d/" + std::string(99, 'n'), true, "d", std::string(99, 'n')},
      {p155 + "/" + std::string(100, 'n'), true, p155, std::string(100, 'n')},
      {p155 + "p/" + std::string(99, 'n'), false, "", ""},
      {"/" + std::string(150, 'n'), false, "", ""},
      {"a/b/" + std::string(101, 'n'), false, "", ""},
      {"/" + std::string(20, 'd') + "/" + std::string(90, 'n'), true, "/" + std::string(20, 'd'),
       std::string(90, 'n')},
      {std::string(100, 'd') + "/", true, std::string(100, 'd'), ""},
  };
  for (const Case& c : cases) {
    Entry e = make_file(c.path);
    Record r = fill(e.get(), true);
    if (c.path.back() == '/') {
      // A trailing "/" cannot be a split point.
      EXPECT_EQ(TOTE_FAILED, r.status);
      continue;
    }
    if (!c.ok) {
      EXPECT_EQ(TOTE_FAILED, r.status) << c.path;
      EXPECT_EQ("Pathname too long", r.error) << c.path;
      continue;
    }
    EXPECT_EQ(TOTE_OK, r.status) << c.path;
    EXPECT_EQ(c.name, r.raw.substr(0, c.name.size()));
    // A name of exactly 100 bytes fills the field and has no terminating NUL; the byte after it
    // already belongs to the mode field.
    if (c.name.size() < 100) {
      EXPECT_EQ('\0', r.raw[c.name.size()]);
    }
    EXPECT_EQ(c.prefix, cstr_field(r.raw, 345, 155));
    EXPECT_TRUE(checksum_ok(r.raw));
  }
}

// Strict ids have six octal digits, a space and a NUL, so 262143 (octal 777777) is the last that
// fits. Lenient mode first gives up the space, then the NUL: 2097152 is octal 10000000, all eight
// bytes. Beyond that the field is big-endian binary with the top bit of its first byte set. Sizes
// have eleven digits and a space, up to 8589934591, and lenient mode can take the twelfth byte.
TEST(UstarWriter, NumericFieldsStrictAndLenient) {
  struct Case {
    const char* what;
    void (*set)(tote_entry*);
    size_t offset;
    size_t width;
    std::string strict_field;  // "" = refused in strict mode
    // Fields with a NUL inside are built with an explicit length; from a bare literal the string
    // would stop at the first NUL and the comparison would miss the terminator.
    std::string lenient_field;
    const char* message;
  } cases[] = {
      {"uid 262143", [](tote_entry* e) { tote_entry_set_uid(e, 262143); }, 108, 8,
       std::string("777777 \0", 8), std::string("777777 \0", 8), ""},
      {"uid 262144", [](tote_entry* e) { tote_entry_set_uid(e, 262144); }, 108, 8, "",
       std::string("1000000\0", 8), "Numeric user ID too large"},
      {"uid 2097151", [](tote_entry* e) { tote_entry_set_uid(e, 2097151); }, 108, 8, "",
       std::string("7777777\0", 8), "Numeric user ID too large"},
      {"uid 2097152", [](tote_entry* e) { tote_entry_set_uid(e, 2097152); }, 108, 8, "",
       "10000000", "Numeric user ID too large"},
      {"uid 4294967294", [](tote_entry* e) { tote_entry_set_uid(e, 4294967294LL); }, 108, 8, "",
       std::string("\x80\0\0\0\xff\xff\xff\xfe", 8), "Numeric user ID too large"},
      {"gid 4294967295", [](tote_entry* e) { tote_entry_set_gid(e, 4294967295LL); }, 116, 8, "",
       std::string("\x80\0\0\0\xff\xff\xff\xff", 8), "Numeric group ID too large"},
      {"size 8589934591", [](tote_entry* e) { tote_entry_set_size(e, 8589934591LL); }, 124, 12,
       "77777777777 ", "77777777777 ", ""},
      {"size 8589934592", [](tote_entry* e) { tote_entry_set_size(e, 8589934592LL); }, 124, 12, "",
       "100000000000", "File size out of range"},
      {"mtime -1", [](tote_entry* e) { tote_entry_set_mtime(e, -1, 0); }, 136, 12, "",
       std::string(11, '\xff') + " ", "File modification time too large"},
      {"mode", [](tote_entry* e) { tote_entry_set_perm(e, 07755); }, 100, 8,
       std::string("007755 \0", 8), std::string("007755 \0", 8), ""},
  };
  for (const Case& c : cases) {
    Entry e = make_file("f");
    c.set(e.get());
    Record strict = fill(e.get(), true);
    if (c.strict_field.empty()) {
      EXPECT_EQ(TOTE_FAILED, strict.status) << c.what;
      EXPECT_EQ(c.message, strict.error) << c.what;
    } else {
      EXPECT_EQ(TOTE_OK, strict.status) << c.what;
      EXPECT_EQ(c.strict_field, strict.raw.substr(c.offset, c.width)) << c.what;
    }
    // The same entry goes through again in lenient mode, where every row must succeed, including
    // those just refused.
    Record lenient = fill(e.get(), false);
    EXPECT_EQ(TOTE_OK, lenient.status) << c.what;
    EXPECT_EQ(c.lenient_field, lenient.raw.substr(c.offset, c.width)) << c.what;
    EXPECT_TRUE(checksum_ok(lenient.raw)) << c.what;
  }
}

TEST(UstarWriter, TypeflagsLinksAndNames) {
  Entry dev = make_entry("dev", AE_IFCHR, 0600);
  tote_entry_set_rdevmajor(dev.get(), 8);
  tote_entry_set_rdevminor(dev.get(), 262143);
  Record r = fill(dev.get(), true);
  EXPECT_EQ('3', r.raw[156]);
  // The literal is in two pieces because "\0777777" would be read as the octal escape \077
  // followed by more digits. Major and minor numbers are eight bytes each: 8 is octal 10, and
  // 262143 is the largest six-digit value.
  EXPECT_EQ(std::string("000010 \0" "777777 \0", 16), r.raw.substr(329, 16));
  EXPECT_EQ("ustar", cstr_field(r.raw, 257, 6));
  EXPECT_EQ("00", r.raw.substr(263, 2));

  Entry link = make_file("link", 0);
  // One byte more than the 100-byte link field holds.
  tote_entry_copy_symlink(link.get(), std::string(101, 't').c_str());
  tote_entry_set_filetype(link.get(), AE_IFLNK);
  r = fill(link.get(), true);
  EXPECT_EQ("Link contents too long", r.error);
  EXPECT_EQ(TOTE_FAILED, r.status);

  Entry names = make_file("n");
  tote_entry_copy_uname(names.get(), std::string(32, 'u').c_str());
  tote_entry_copy_gname(names.get(), std::string(33, 'g').c_str());
  // The user name of 32 bytes fills its field with no NUL and is accepted; the group name is one
  // byte too long and gives the error. The user field can still be checked because the record is
  // copied out after a failure as well.
  r = fill(names.get(), true);
  EXPECT_EQ(std::string(32, 'u'), r.raw.substr(265, 32));
  EXPECT_EQ("Group name too long", r.error);

  struct {
    unsigned type;
    char flag;
  } types[] = {{AE_IFREG, '0'}, {AE_IFLNK, '2'}, {AE_IFBLK, '4'}, {AE_IFDIR, '5'}, {AE_IFIFO, '6'}};
  for (auto t : types) {
    Entry e = make_entry("t", t.type);
    EXPECT_EQ(t.flag, fill(e.get(), true).raw[156]);
  }
  // With a file type of zero there is no typeflag to choose, and the mode in the message is the
  // permission bits alone.
  Entry odd = make_entry("odd", 0);
  r = fill(odd.get(), true);
  EXPECT_EQ(TOTE_FAILED, r.status);
  EXPECT_EQ("tar format cannot archive this (mode=0755)", r.error);
}

TEST(UstarWriter, EntriesAsWritten) {
  // A directory gets a trailing "/" on the caller's entry and size 0.
  Entry dir = make_entry("d", AE_IFDIR);
  tote_entry_set_size(dir.get(), 4096);
  Written w = write_one(TOTE_FORMAT_TAR_USTAR, dir.get());
  ASSERT_EQ(TOTE_OK, w.status);
  EXPECT_STREQ("d/", tote_entry_pathname(dir.get()));
  EXPECT_EQ("d/", w.members.at(0).name);
  EXPECT_EQ(0u, octal_field(w.members[0].raw, 124, 12));

  // A hard link: typeflag "1", its target, size 0 whatever the entry said.
  Entry hard = make_file("h", 777);
  tote_entry_copy_hardlink(hard.get(), "target");
  w = write_one(TOTE_FORMAT_TAR_USTAR, hard.get());
  EXPECT_EQ('1', w.members.at(0).typeflag);
  EXPECT_EQ("target", w.members[0].linkname);
  EXPECT_EQ(0, tote_entry_size(hard.get()));
  // One header record and the two zero records that end the archive. Had the 777 bytes been kept
  // as a size, the data and its padding would make the output longer.
  EXPECT_EQ(1024u + 512, w.bytes.size());

  // Data beyond the declared size is dropped.
  Capture capture;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_USTAR);
  Entry f = make_file("f", 512);
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), f.get()));
  std::string data(600, 'q');
  // A short count is the answer to excess data, not an error: 512 of 600 bytes are taken, and the
  // next call takes none because the entry is already full.
  EXPECT_EQ(512, tote_write_data(a.get(), data.data(), data.size()));
  EXPECT_EQ(0, tote_write_data(a.get(), data.data(), data.size()));
  tote_write_close(a.get());
  // Header, data and the two end records. The data is an exact multiple of 512, so no padding
  // comes between.
  EXPECT_EQ(512u + 512 + 1024, capture.bytes.size());
}

TEST(PaxWriter, FullPaxAlwaysWritesExtras) {
  Entry e = make_file("a", 0);
  tote_entry_set_ino64(e.get(), 77);
  tote_entry_set_nlink(e.get(), 2);
  Written w = write_one(TOTE_FORMAT_TAR_PAX_INTERCHANGE, e.get());
  ASSERT_EQ(TOTE_OK, w.status);
  ASSERT_FALSE(w.pax_raw.empty());
  EXPECT_EQ("PaxHeader/a", cstr_field(w.pax_raw, 0, 100));
  EXPECT_TRUE(checksum_ok(w.pax_raw));
  auto m = pax_map(w.members.at(0).pax);
  EXPECT_EQ("77", m["SCHILY.ino"]);
  EXPECT_EQ("2", m["SCHILY.nlink"]);
  // Only the presence of the device number is checked, since this test never sets one.
  EXPECT_EQ(1u, m.count("SCHILY.dev"));
  EXPECT_EQ(0u, m.count("mtime"));  // whole seconds fit the ustar field

  // Restricted pax keeps simple entries plain ustar, even with a fraction.
  tote_entry_set_mtime(e.get(), 1234567890, 5);
  // The same entry in the other format: inode, link count and a fraction of a second are not
  // enough on their own to call for an extended header. LongPathsInRestrictedPax shows them
  // written once something else does.
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, e.get());
  EXPECT_TRUE(w.pax_raw.empty());
  EXPECT_EQ(512u + 1024, w.bytes.size());
}

// A named ACL entry with no id whose name cannot be written safely is left
// out with a warning, never stored as id 0 (which would grant it to root).
TEST(PaxWriter, UnwritableAclEntryIsDroppedWithAWarning) {
  // The id -1 stands for "no id". A colon separates the fields of the ACL text, so this name would
  // be read back as two fields.
  Entry e = make_file("a", 0);
  tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, TOTE_ENTRY_ACL_READ,
                           TOTE_ENTRY_ACL_USER, -1, "bad:name");
  // A valid entry beside the bad one shows that the rest of the list survives.
  tote_entry_acl_add_entry(e.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, TOTE_ENTRY_ACL_READ,
                           TOTE_ENTRY_ACL_USER, 1001, "bob");
  Written w = write_one(TOTE_FORMAT_TAR_PAX_INTERCHANGE, e.get());
  EXPECT_EQ(TOTE_WARN, w.status);
  auto m = pax_map(w.members.at(0).pax);
  // This check also gives the next two their force: if the attribute were missing altogether, the
  // lookup would yield an empty string and both of them would pass.
  EXPECT_NE(std::string::npos, m["SCHILY.acl.access"].find("bob"));
  EXPECT_EQ(std::string::npos, m["SCHILY.acl.access"].find("bad"));
  EXPECT_EQ(std::string::npos, m["SCHILY.acl.access"].find(":0:"));
}

TEST(PaxWriter, LongPathsInRestrictedPax) {
  // With no slash there is nowhere to split, so 120 bytes cannot fit the ustar fields and the path
  // needs a record.
  Entry e = make_file(std::string(120, 'x'), 0);
  tote_entry_set_mtime(e.get(), 1234567890, 500000000);
  Written w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, e.get());
  ASSERT_EQ(TOTE_OK, w.status);
  auto records = pax_records(w.members.at(0).pax);
  std::vector<std::string> keys;
  for (auto& r : records) keys.push_back(r.first);
  // The path forces the extended header. Once it exists, the fraction of the mtime and the SCHILY
  // values go along, in this order.
  EXPECT_EQ(std::vector<std::string>({"path", "mtime", "SCHILY.dev", "SCHILY.ino", "SCHILY.nlink"}),
            keys);
  EXPECT_EQ(std::string(120, 'x'), records[0].second);
  EXPECT_NE(std::string::npos, w.members[0].pax.find("22 mtime=1234567890.5\n"));
  // The ustar record holds a name cut to fit.
  EXPECT_EQ(std::string(99, 'x'), w.members[0].name);

  // A 300-byte path: the ustar record keeps the leading directories and
  // the start of the file name; the pax record has it all.
  std::string dirs;
  while (dirs.size() < 200) dirs += "directory" + std::to_string(dirs.size()) + "/";
  // The loop stops at 211 bytes of directories, so 89 bytes of "f" follow. At 300 bytes the path
  // is beyond the 256 that prefix and name can hold together.
  std::string path = dirs + std::string(300 - dirs.size(), 'f');
  Entry longer = make_file(path, 0);
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, longer.get());
  EXPECT_EQ(path, pax_map(w.members.at(0).pax)["path"]);
  std::string stored = w.members[0].name;
  EXPECT_LE(cstr_field(w.members[0].raw, 345, 155).size(), 155u);
  // rfind with position 0 is a "starts with" test: the stored prefix must be a leading part of the
  // real directories.
  EXPECT_EQ(0u, dirs.rfind(cstr_field(w.members[0].raw, 345, 155), 0));
  EXPECT_EQ('f', stored.back());
  std::string pax_name = cstr_field(w.pax_raw, 345, 155) + "/" + cstr_field(w.pax_raw, 0, 100);
  EXPECT_NE(std::string::npos, pax_name.find("/PaxHeader/fff"));
}

TEST(PaxWriter, RecordsAndValues) {
  // key + value of 95 bytes: 98 would need 2 digits, 100 needs 3.
  Entry rollover = make_file("r", 0);
  tote_entry_copy_uname(rollover.get(), std::string(90, 'u').c_str());
  Written w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, rollover.get());
  // "uname" and 90 bytes are 95; the space, "=" and newline make 98. Two digits would bring that
  // to 100, which takes three digits to write, so the length settles at 101.
  EXPECT_EQ(0u, w.members.at(0).pax.find("101 uname=" + std::string(90, 'u') + "\n"));
  // The record fields hold the first 32 bytes; the entry is written.
  EXPECT_EQ(TOTE_OK, w.status);
  EXPECT_EQ(std::string(32, 'u'), w.members[0].raw.substr(265, 32));
  EXPECT_EQ(std::string(32, 'u'), w.pax_raw.substr(265, 32));

  // The time is seconds plus a fraction that counts upwards, so -6 and 500000000 mean -5.5, and -1
  // with 999999999 is one nanosecond before zero. The text must carry the sign of the sum, not of
  // the seconds field, and drops trailing zeros. Whole seconds get a record as well when negative
  // or as late as 4102444800.
  struct TimeCase {
    int64_t seconds;
    long nanoseconds;
    const char* text;
  } times[] = {
      {1234567890, 500000000, "1234567890.5"}, {1234567890, 100, "1234567890.0000001"},
      {-6, 500000000, "-5.5"},                 {-1, 999999999, "-0.000000001"},
      {-1, 500000000, "-0.5"},                 {-7, 0, "-7"},
      {4102444800LL, 0, "4102444800"},
  };
  for (const TimeCase& t : times) {
    Entry e = make_file("t", 0);
    tote_entry_set_mtime(e.get(), t.seconds, t.nanoseconds);
    // Full pax is needed here: in the restricted format a fraction alone would not produce a
    // record.
    w = write_one(TOTE_FORMAT_TAR_PAX_INTERCHANGE, e.get());
    EXPECT_EQ(t.text, pax_map(w.members.at(0).pax)["mtime"]) << t.seconds;
  }

  // Ids too big for six octal digits go to the pax header as unsigned
  // decimals; the extended header's own record holds 262143.
  struct IdCase {
    int64_t id;
    const char* text;
    std::string field;
  } ids[] = {
      {262144, "262144", std::string("1000000\0", 8)},
      {2097152, "2097152", "10000000"},
      {4294967294LL, "4294967294", std::string("\x80\0\0\0\xff\xff\xff\xfe", 8)},
      {4294967295LL, "4294967295", std::string("\x80\0\0\0\xff\xff\xff\xff", 8)},
  };
  for (const IdCase& c : ids) {
    Entry e = make_file("i", 0);
    tote_entry_set_uid(e.get(), c.id);
    tote_entry_set_gid(e.get(), c.id);
    w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, e.get());
    auto m = pax_map(w.members.at(0).pax);
    EXPECT_EQ(c.text, m["uid"]);
    EXPECT_EQ(c.text, m["gid"]);
    // The main record is filled leniently, so the ids take the same widened forms as in
    // NumericFieldsStrictAndLenient. A reader without pax support can still find them there.
    EXPECT_EQ(c.field, w.members[0].raw.substr(108, 8));
    EXPECT_EQ(c.field, w.members[0].raw.substr(116, 8));
    EXPECT_EQ(std::string("777777 \0", 8), w.pax_raw.substr(108, 8));
  }

  // Sizes beyond eleven octal digits; unblocked output so the header
  // shows at once, then a failing writer so close does not emit 8 GiB.
  Entry big = make_file("big", 8589934592LL);
  Capture capture;
  Handle a = open_capture(capture, TOTE_FORMAT_TAR_PAX_RESTRICTED, 1, 0);
  ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), big.get()));
  // Set only after the header is out: every call so far has succeeded and the next one fails.
  // Closing would otherwise have to pad the missing data.
  capture.fail_after_calls = static_cast<int>(capture.calls.size());
  auto members = parse_tar(capture.bytes);
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ("8589934592", pax_map(members[0].pax)["size"]);
  EXPECT_EQ("100000000000", members[0].raw.substr(124, 12));
  EXPECT_EQ(TOTE_FATAL, tote_write_close(a.get()));
}

TEST(PaxWriter, LinksAttributesAndSpecialNames) {
  Entry sym = make_entry("s", AE_IFLNK, 0777);
  std::string target(150, 't');
  tote_entry_copy_symlink(sym.get(), target.c_str());
  Written w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, sym.get());
  EXPECT_EQ(target, pax_map(w.members.at(0).pax)["linkpath"]);
  // A target that does not fit the 100-byte field is replaced by a fixed placeholder, with another
  // one for hard links below; the real target is only in the linkpath record.
  EXPECT_EQ("././@LongSymLink", w.members[0].linkname);

  Entry hard = make_file("h", 99);
  tote_entry_copy_hardlink(hard.get(), target.c_str());
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, hard.get());
  EXPECT_EQ("././@LongHardLink", w.members.at(0).linkname);
  EXPECT_EQ('1', w.members[0].typeflag);
  EXPECT_EQ("h", w.members[0].name);
  EXPECT_EQ(0, tote_entry_size(hard.get()));

  Entry x = make_file("x", 0);
  // An "=" in an attribute name would end the record's key early, so it is written as %3D. Values
  // are base64 without the closing "=": "abc" fills four characters, while "ab" needs just three,
  // "YWI".
  tote_entry_xattr_add_entry(x.get(), "user.a=b", "abc", 3);
  tote_entry_xattr_add_entry(x.get(), "user.two", "ab", 2);
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, x.get());
  auto m = pax_map(w.members.at(0).pax);
  EXPECT_EQ("YWJj", m["LIBTOTE.xattr.user.a%3Db"]);
  EXPECT_EQ("YWI", m["LIBTOTE.xattr.user.two"]);

  Entry acl = make_file("acl", 0, 0750);
  // The permission 6 is read and write, shown as "rw-". The first three entries of the text come
  // from the mode 0750, and the numeric id follows a named user as a fourth field.
  tote_entry_acl_add_entry(acl.get(), TOTE_ENTRY_ACL_TYPE_ACCESS, 6, TOTE_ENTRY_ACL_USER, 1000,
                           "bob");
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, acl.get());
  EXPECT_EQ("user::rwx,group::r-x,other::---,user:bob:rw-:1000",
            pax_map(w.members.at(0).pax)["SCHILY.acl.access"]);

  // "PaxHeader" goes in as a directory before the last path component. Paths without a usable last
  // component, such as "///" and ".", get a fixed word in its place.
  struct {
    const char* path;
    unsigned type;
    const char* header_name;
  } names[] = {
      {"///", AE_IFDIR, "/PaxHeader/rootdir"},
      {".", AE_IFDIR, "PaxHeader/currentdir"},
      {"a/b/c.txt", AE_IFREG, "a/b/PaxHeader/c.txt"},
      {"dir", AE_IFDIR, "PaxHeader/dir"},
  };
  for (auto n : names) {
    Entry e = make_entry(n.path, n.type);
    w = write_one(TOTE_FORMAT_TAR_PAX_INTERCHANGE, e.get());
    ASSERT_FALSE(w.pax_raw.empty()) << n.path;
    std::string prefix = cstr_field(w.pax_raw, 345, 155);
    // The two fields are joined with the slash that splitting removed; with an empty prefix there
    // was no split and no slash to restore.
    EXPECT_EQ(n.header_name, (prefix.empty() ? "" : prefix + "/") + cstr_field(w.pax_raw, 0, 100));
  }

  // A socket is skipped with a warning rather than failed, and not even an extended header is left
  // in the output.
  Entry sock = make_entry("sock", AE_IFSOCK);
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, sock.get());
  EXPECT_EQ(TOTE_WARN, w.status);
  EXPECT_EQ("tar format cannot archive socket", w.error);
  EXPECT_TRUE(w.members.empty());
}

TEST(PaxWriter, NonAsciiNames) {
  // Must be in force before the names are handled, as the locale decides how their bytes are
  // decoded.
  Utf8Locale utf8;
  Entry e = make_file("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", 0);
  tote_entry_copy_uname(e.get(), "j\xc3\xb6rg");
  Written w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, e.get());
  EXPECT_EQ(TOTE_OK, w.status);
  auto m = pax_map(w.members.at(0).pax);
  EXPECT_EQ("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", m["path"]);
  EXPECT_EQ("j\xc3\xb6rg", m["uname"]);
  EXPECT_EQ(0u, m.count("hdrcharset"));

  // Bytes the locale cannot decode are stored raw under hdrcharset=BINARY.
  Entry bad = make_file("bad\xff\xfe", 0);
  w = write_one(TOTE_FORMAT_TAR_PAX_RESTRICTED, bad.get());
  EXPECT_EQ(TOTE_WARN, w.status);
  EXPECT_EQ("Can't translate pathname 'bad\xff\xfe' to UTF-8", w.error);
  // The ordered list is used because position matters: hdrcharset has to come before the path
  // whose bytes it describes.
  auto records = pax_records(w.members.at(0).pax);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(std::make_pair(std::string("hdrcharset"), std::string("BINARY")), records[0]);
  EXPECT_EQ(std::make_pair(std::string("path"), std::string("bad\xff\xfe")), records[1]);
}

namespace {

// The pax writer fills the ustar record from a private copy only when it
// has to change something; either way the caller's entry keeps its names,
// links and attribute cursor, and writing it again gives the same bytes.
TEST(PaxWriter, CallerEntryIsLeftAsItWas) {
  std::string dirs;
  while (dirs.size() < 200) dirs += "directory" + std::to_string(dirs.size()) + "/";
  // 211 bytes of directories and 90 of file name, too long for the ustar fields, and the link
  // target is over 100 bytes. Both fields must therefore be altered for the record, which is when
  // the caller's entry could be damaged.
  const std::string long_path = dirs + std::string(90, 'f');
  const std::string long_target = std::string(150, 't');

  Entry link = make_entry(long_path, AE_IFLNK, 0777);
  tote_entry_copy_symlink(link.get(), long_target.c_str());
  Entry dir = make_entry("plain/dir/", AE_IFDIR);
  tote_entry_set_size(dir.get(), 4096);
  Entry hard = make_file("hard", 0);
  tote_entry_copy_hardlink(hard.get(), long_target.c_str());
  tote_entry_set_size(hard.get(), 77);
  Entry attrs = make_file("with/attrs", 0);
  tote_entry_xattr_add_entry(attrs.get(), "user.one", "1", 1);
  tote_entry_xattr_add_entry(attrs.get(), "user.two", "22", 2);

  for (int format : {TOTE_FORMAT_TAR_PAX_RESTRICTED, TOTE_FORMAT_TAR_PAX_INTERCHANGE}) {
    SCOPED_TRACE(format);
    Written first = write_one(format, link.get());
    ASSERT_EQ(TOTE_OK, first.status) << first.error;
    EXPECT_EQ(long_path, tote_entry_pathname(link.get()));
    EXPECT_EQ(long_target, tote_entry_symlink(link.get()));
    // Equal bytes on a second writing also catch changes that the getters above do not show.
    EXPECT_EQ(first.bytes, write_one(format, link.get()).bytes);
    EXPECT_EQ(long_path, pax_map(first.members.at(0).pax)["path"]);
    EXPECT_EQ(long_target, pax_map(first.members.at(0).pax)["linkpath"]);

    // Sizes of entries without data are written, and reported back, as 0.
    Written d = write_one(format, dir.get());
    ASSERT_EQ(TOTE_OK, d.status) << d.error;
    EXPECT_EQ(0u, octal_field(d.members.at(0).raw, 124, 12));
    EXPECT_EQ(0, tote_entry_size(dir.get()));
    EXPECT_STREQ("plain/dir/", tote_entry_pathname(dir.get()));
    // The writer set the size to 0 on this entry. Without putting 4096 back, the pass for the
    // second format would start from 0 and prove nothing; the hard link is restored for the same
    // reason.
    tote_entry_set_size(dir.get(), 4096);

    Written h = write_one(format, hard.get());
    ASSERT_EQ(TOTE_OK, h.status) << h.error;
    EXPECT_EQ('1', h.members.at(0).typeflag);
    EXPECT_EQ(0u, octal_field(h.members.at(0).raw, 124, 12));
    EXPECT_EQ(long_target, tote_entry_hardlink(hard.get()));
    tote_entry_set_size(hard.get(), 77);

    // The writer walks the attributes without moving the caller's cursor.
    const char *name = nullptr;
    const void *value = nullptr;
    size_t size = 0;
    tote_entry_xattr_reset(attrs.get());
    // Moves the cursor past the first attribute. If the writer shared it, the call after the write
    // would not return "user.two".
    ASSERT_EQ(TOTE_OK, tote_entry_xattr_next(attrs.get(), &name, &value, &size));
    Written x = write_one(format, attrs.get());
    ASSERT_EQ(TOTE_OK, x.status) << x.error;
    EXPECT_EQ(1u, pax_map(x.members.at(0).pax).count("LIBTOTE.xattr.user.two"));
    ASSERT_EQ(TOTE_OK, tote_entry_xattr_next(attrs.get(), &name, &value, &size));
    EXPECT_STREQ("user.two", name);
  }
}

// An entry with a sparse map goes out as a GNU sparse 1.0 file: the real
// name and size in GNU.sparse records (no "path"), a stand-in name in the
// ustar record, whose size counts the map (padded to a record) and the
// blocks; the caller's data is the blocks' bytes.  A map whose blocks
// overlap or run past the size is refused.
TEST(PaxSparse, LayoutAndRefusedMaps) {
  for (int format : {TOTE_FORMAT_TAR_PAX_INTERCHANGE, TOTE_FORMAT_TAR_PAX_RESTRICTED}) {
    SCOPED_TRACE(format);
    Entry e = make_file("dir/holes", 1 << 20);
    // The first two blocks hold 3 and 2 bytes. The third has no bytes and sits at the file's end,
    // 1048576, so the map records how far the final hole reaches.
    tote_entry_sparse_add_entry(e.get(), 4096, 3);
    tote_entry_sparse_add_entry(e.get(), 65536, 2);
    tote_entry_sparse_add_entry(e.get(), 1 << 20, 0);
    Capture capture;
    Handle a = open_capture(capture, format);
    ASSERT_EQ(TOTE_OK, tote_write_header(a.get(), e.get())) << tote_error_string(a.get());
    EXPECT_EQ(3, tote_write_data(a.get(), "abc", 3));
    EXPECT_EQ(2, tote_write_data(a.get(), "de", 2));
    EXPECT_EQ(0, tote_write_data(a.get(), "f", 1));   // the blocks are full
    EXPECT_EQ(1 << 20, tote_entry_size(e.get()));     // the caller's size stays
    tote_write_close(a.get());

    std::vector<Member> members = parse_tar(capture.bytes);
    ASSERT_EQ(1u, members.size());
    const Member &m = members[0];
    EXPECT_EQ("dir/GNUSparseFile.0/holes", m.name);
    EXPECT_EQ('0', m.typeflag);
    // 512 bytes of padded map and 5 bytes of data, not the megabyte the caller declared.
    EXPECT_EQ(512u + 5u, octal_field(m.raw, 124, 12));
    auto records = pax_map(m.pax);
    EXPECT_EQ("1", records["GNU.sparse.major"]);
    EXPECT_EQ("0", records["GNU.sparse.minor"]);
    EXPECT_EQ("dir/holes", records["GNU.sparse.name"]);
    EXPECT_EQ("1048576", records["GNU.sparse.realsize"]);
    EXPECT_EQ(0u, records.count("path"));
    // The number of blocks, then offset and length of each, one decimal per line. This is 27
    // bytes, so 485 NULs fill the record before the data begins.
    const std::string map = "3\n4096\n3\n65536\n2\n1048576\n0\n";
    ASSERT_EQ(517u, m.data.size());
    EXPECT_EQ(map, m.data.substr(0, map.size()));
    EXPECT_EQ(std::string(512 - map.size(), '\0'), m.data.substr(map.size(), 512 - map.size()));
    EXPECT_EQ("abcde", m.data.substr(512));
  }

  // Each block must start at or after the end of the one before it and end within the file: 50
  // lies before 100, 100 before 210, and 1000 + 100 is past 1024.
  const std::vector<std::vector<std::pair<int64_t, int64_t>>> refused = {
      {{0, 100}, {50, 10}},        // overlapping
      {{200, 10}, {100, 10}},      // out of order
      {{1000, 100}},               // past the size
  };
  for (const auto &blocks : refused) {
    Entry e = make_file("bad", 1024);
    for (const auto &[offset, length] : blocks) tote_entry_sparse_add_entry(e.get(), offset, length);
    Capture capture;
    Handle a = open_capture(capture, TOTE_FORMAT_TAR_PAX_RESTRICTED);
    EXPECT_EQ(TOTE_FAILED, tote_write_header(a.get(), e.get()));
    EXPECT_STREQ("Invalid sparse map for bad", tote_error_string(a.get()));
  }
}

}  // namespace
