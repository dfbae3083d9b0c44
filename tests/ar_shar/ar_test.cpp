// Ar reader and writers: archives made by binutils ar are read exactly,
// archives we write are listed and extracted by binutils ar, hand-built
// members cover the long-name schemes and every malformed size, offset
// and table, and the writers' refusals are checked one by one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

using tote_test::TempDir;

namespace {

// ---- Reading --------------------------------------------------------------

struct ReadMember {
  // TOTE_OK or TOTE_WARN from the header call. A header that fails in another way ends the walk
  // and leaves no record here.
  int status = 0;
  std::string name;
  int64_t size = 0;
  unsigned mode = 0;
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  // Whatever tote_read_data delivered before it returned zero or an error, so it can be shorter
  // than size.
  std::string data;
  // Set only when the header call warns; the text of a failed data read goes to
  // ReadResult::final_error instead.
  std::string error;
};

// What one walk over an archive produced. When a data read fails, the member it belongs to is
// still the last element of members, holding the bytes that arrived first.
struct ReadResult {
  std::vector<ReadMember> members;
  int final_status = 0;  // the status that ended the loop
  std::string final_error;
  int format = 0;
  std::string format_name;
};

// Walks an in-memory archive to its end with only the ar reader enabled. The block argument is
// passed to the open call, so a tiny value forces headers, names and data to straddle reads.
ReadResult read_ar(const std::string& bytes, size_t block = 10240) {
  ReadResult out;
  struct tote* a = tote_read_new();
  tote_read_support_format_ar(a);
  EXPECT_EQ(TOTE_OK, tote_read_open_memory2(a, bytes.data(), bytes.size(), block));
  struct tote_entry* e = nullptr;
  for (;;) {
    int r = tote_read_next_header(a, &e);
    // A warning still comes with a usable entry, so the walk goes on. End of archive lands here
    // too and is kept apart from real failures by its empty error text.
    if (r != TOTE_OK && r != TOTE_WARN) {
      out.final_status = r;
      out.final_error = r == TOTE_EOF ? "" : tote_error_string(a);
      break;
    }
    ReadMember m;
    m.status = r;
    if (r == TOTE_WARN) m.error = tote_error_string(a);
    m.name = tote_entry_pathname(e) ? tote_entry_pathname(e) : "";
    m.size = tote_entry_size(e);
    m.mode = tote_entry_mode(e);
    m.mtime = tote_entry_mtime(e);
    m.uid = tote_entry_uid(e);
    m.gid = tote_entry_gid(e);
    // Data longer than 777 bytes takes several reads; the 2000-byte member in the binutils test
    // needs at least three.
    char buf[777];
    ssize_t n;
    while ((n = tote_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(n));
    // Stored before the error check below, so a member cut short is still visible to the test.
    out.members.push_back(m);
    if (n < 0) {
      out.final_status = static_cast<int>(n);
      out.final_error = tote_error_string(a);
      break;
    }
  }
  // Asked for after the walk, because the variant is only settled by the members: an archive of
  // nothing but the magic stays plain TOTE_FORMAT_AR.
  out.format = tote_format(a);
  out.format_name = tote_format_name(a) ? tote_format_name(a) : "";
  tote_read_finish(a);
  return out;
}

// Fills with spaces to the field width. It also cuts: resize drops the tail of a longer value
// without notice, so test values must fit their field.
std::string pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// One member: name field as given, data as given, size field = data size
// unless overridden.
std::string member(const std::string& name, const std::string& data, const std::string& size = "",
                   const std::string& mode = "100644", const std::string& fmag = "`\n") {
  // The widths 16, 12, 6, 6, 8, 10 and 2 add up to the 60-byte ar header. The last two bytes go in
  // unpadded and as given, so a test can plant a wrong signature.
  std::string h = pad(name, 16) + pad("1234567890", 12) + pad("1000", 6) + pad("100", 6) +
                  pad(mode, 8) + pad(size.empty() ? std::to_string(data.size()) : size, 10) + fmag;
  std::string out = h + data;
  // Members start at even offsets, so "hello" occupies 60 + 5 + 1 bytes. The newline follows the
  // real data length, not an overridden size, and the size field never counts it.
  if (data.size() % 2) out += '\n';
  return out;
}

// Eight bytes long, which is why the first member header sits at offset 8 in the offset checks
// further down.
const std::string kMagic = "!<arch>\n";

TEST(ArRead, GnuMembersNamesPaddingAndLongNames) {
  // The first record is 23 name bytes plus a slash and a newline, so the second starts at offset
  // 25, the number used by "/25". The whole table is 50 bytes, which leaves "/99" pointing outside
  // it.
  const std::string table = "averyveryverylongname.o/\nsecond_long_name_here.o/\n";
  const std::string archive = kMagic + member("/", "\0\0\0\0") + member("//", table) +
                              member("hello.c/", "hello") + member("/0", "long") +
                              member("/25", "second") + member("spaced  ", "x") +
                              member("/99", "lost");
  // Straddling blocks must not change anything.
  for (size_t block : {size_t{10240}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(block);
    ReadResult r = read_ar(archive, block);
    ASSERT_EQ(7u, r.members.size());
    EXPECT_EQ(TOTE_EOF, r.final_status);
    EXPECT_EQ(TOTE_FORMAT_AR_GNU, r.format);
    EXPECT_EQ("ar (GNU/SVR4)", r.format_name);
    EXPECT_EQ("/", r.members[0].name);
    EXPECT_EQ(AE_IFREG, r.members[0].mode & AE_IFMT);
    EXPECT_EQ("//", r.members[1].name);
    // The reader consumes the name table itself and presents it as a member without data.
    EXPECT_EQ(0, r.members[1].size);
    EXPECT_EQ("hello.c", r.members[2].name);
    EXPECT_EQ("hello", r.members[2].data);
    EXPECT_EQ(0100644u, r.members[2].mode);
    EXPECT_EQ(1234567890, r.members[2].mtime);
    EXPECT_EQ(1000, r.members[2].uid);
    EXPECT_EQ(100, r.members[2].gid);
    EXPECT_EQ("averyveryverylongname.o", r.members[3].name);
    EXPECT_EQ("long", r.members[3].data);
    EXPECT_EQ("second_long_name_here.o", r.members[4].name);
    // Without a closing slash the name ends where the padding begins, so the two spaces passed as
    // part of the name are gone as well.
    EXPECT_EQ("spaced", r.members[5].name);
    // An unresolved reference costs only the name: the raw "/99" is kept and the data is still
    // readable.
    EXPECT_EQ(TOTE_WARN, r.members[6].status);
    EXPECT_EQ("Can't find long filename for entry", r.members[6].error);
    EXPECT_EQ("/99", r.members[6].name);
    EXPECT_EQ("lost", r.members[6].data);
  }
}

TEST(ArRead, BsdLongNamesAndSymbolTable) {
  const std::string name20 = "abcdefghij_klmnop.qr";
  ASSERT_EQ(20u, name20.size());
  const std::string data(100, 'd');
  // Three name bytes and five NULs match the length in "#1/8". The size field then says 9, because
  // in this scheme it covers the stored name as well as the single data byte "z".
  std::string padded_name = "nul";
  padded_name += std::string(5, '\0');  // BSD pads names with NULs
  const std::string archive = kMagic + member("__.SYMDEF SORTED", "symbols") +
                              member("#1/20", name20 + data) + member("#1/8", padded_name + "z") +
                              member("short.o", "s");
  // With three-byte blocks neither the 60-byte headers nor the 20-byte name fits in one block.
  ReadResult r = read_ar(archive, 3);
  ASSERT_EQ(4u, r.members.size());
  EXPECT_EQ(TOTE_EOF, r.final_status);
  EXPECT_EQ(TOTE_FORMAT_AR_BSD, r.format);
  EXPECT_EQ("ar (BSD)", r.format_name);
  // These 16 characters fill the name field completely, so nothing marks the end of the name, and
  // the space inside it must not be taken for padding.
  EXPECT_EQ("__.SYMDEF SORTED", r.members[0].name);
  EXPECT_EQ(name20, r.members[1].name);
  // The header says 120; the reader takes the 20 name bytes off before reporting the size.
  EXPECT_EQ(100, r.members[1].size);
  EXPECT_EQ(data, r.members[1].data);
  EXPECT_EQ("nul", r.members[2].name);
  EXPECT_EQ("z", r.members[2].data);
  EXPECT_EQ("short.o", r.members[3].name);
  EXPECT_EQ("s", r.members[3].data);
}

TEST(ArRead, EmptyArchivesAndTrailingPadding) {
  ReadResult r = read_ar(kMagic);
  EXPECT_EQ(TOTE_EOF, r.final_status);
  EXPECT_TRUE(r.members.empty());
  // With no member to look at, neither the GNU nor the BSD variant can be reported.
  EXPECT_EQ(TOTE_FORMAT_AR, r.format);

  // Archives written in whole blocks end in zeros; a stray newline may
  // follow the last member.
  for (const std::string& tail : {std::string(10240 - 76, '\0'), std::string("\n"),
                                  std::string(30, '\0')}) {
    // The member takes 60 + 3 + 1 bytes, so the tail begins right where another header would be
    // expected. None of the tails may be reported as a broken header.
    ReadResult padded = read_ar(kMagic + member("a/", "odd") + tail);
    EXPECT_EQ(TOTE_EOF, padded.final_status) << padded.final_error;
    ASSERT_EQ(1u, padded.members.size());
    EXPECT_EQ("odd", padded.members[0].data);
  }
}

TEST(ArRead, DeterministicModeGetsRegularFileType) {
  // The mode field holds only permission bits here; the reader has to add the regular-file type to
  // reach 0100644.
  ReadResult r = read_ar(kMagic + member("x.o/", "ab", "", "644"));
  ASSERT_EQ(1u, r.members.size());
  EXPECT_EQ(0100644u, r.members[0].mode);
}

// One broken archive and the way the walk over it must end. The failing step may be a header call
// or a data read, since read_ar reports both through final_status.
struct HostileCase {
  const char* label;
  std::string archive;
  int status;           // status of the step that fails
  const char* message;  // error text then
};

TEST(ArRead, HostileInputIsRefused) {
  // The cuts are counted in bytes. Keeping 63 bytes of the first member leaves its 60-byte header
  // and three of six data bytes. In the two "#1/50" cases the 50-byte name is first larger than
  // the stated size of 5, then within a stated size of 60 but with no bytes behind the header. The
  // huge size has ten digits, the most its field can hold.
  const std::vector<HostileCase> cases = {
      {"data cut short", kMagic + member("a/", "abcdef").substr(0, 63), TOTE_FATAL,
       "Truncated ar archive"},
      {"header cut short", kMagic + member("a/", "ab") + "b/   1234", TOTE_FATAL,
       "Truncated ar archive"},
      {"bad signature", kMagic + member("a/", "ab", "", "100644", "xx"), TOTE_FATAL,
       "Incorrect file header signature"},
      {"bsd name longer than member", kMagic + member("#1/50", "short"), TOTE_FATAL,
       "Bad input file size"},
      {"bsd name beyond input", kMagic + member("#1/50", "", "60").substr(0, 8 + 60 + 10),
       TOTE_FATAL, "Truncated input file"},
      {"table cut short", kMagic + member("//", "", "1000"), TOTE_FATAL, "Truncated ar archive"},
      {"huge claimed size", kMagic + member("a/", "abc", "9999999999"), TOTE_FATAL,
       "Truncated ar archive"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = read_ar(c.archive);
    EXPECT_EQ(c.status, r.final_status);
    EXPECT_EQ(c.message, r.final_error);
  }
}

TEST(ArRead, BrokenStringTablesWarnAndReferencesFallBack) {
  // A record must end in a slash followed by a newline. The first table has a slash followed by
  // "x", the second stops inside "def", and the third has no record at all.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"no terminator", "abc/xdef/\n"},
      {"ends mid-name", "abc/\ndef"},
      {"empty", ""},
  };
  for (const auto& [label, table] : tables) {
    SCOPED_TRACE(label);
    // Offset 0 would be the start of a sound table. After a rejected one the reference must not be
    // looked up, so the member keeps its raw name and its data.
    ReadResult r = read_ar(kMagic + member("//", table) + member("/0", "data"));
    ASSERT_EQ(2u, r.members.size());
    EXPECT_EQ(TOTE_WARN, r.members[0].status);
    EXPECT_EQ("Invalid string table", r.members[0].error);
    EXPECT_EQ(TOTE_WARN, r.members[1].status);
    EXPECT_EQ("/0", r.members[1].name);
    EXPECT_EQ("data", r.members[1].data);
  }
  // Table padding by "`" is accepted; an offset at the very end is not.
  const std::string table = "longer_than_fifteen/\n`";
  // The table is 19 name bytes, a slash, a newline and the backquote, 22 in all, so the third
  // member refers to offset 21, the backquote itself. The last member repeats the table to provoke
  // the duplicate warning, and the walk must still reach the end.
  ReadResult r = read_ar(kMagic + member("//", table) + member("/0", "d") +
                         member("/" + std::to_string(table.size() - 1), "e") +
                         member("//", table));
  ASSERT_EQ(4u, r.members.size());
  EXPECT_EQ("longer_than_fifteen", r.members[1].name);
  EXPECT_EQ(TOTE_WARN, r.members[2].status);
  EXPECT_EQ("More than one string tables exist", r.members[3].error);
  EXPECT_EQ(TOTE_EOF, r.final_status);
}

TEST(ArRead, EmptyInputIsTheEmptyFormat) {
  // With every format enabled, zero bytes count as a valid empty archive, while a single byte that
  // no format recognises is fatal.
  for (const std::string& input : {std::string(), std::string("x")}) {
    struct tote* a = tote_read_new();
    tote_read_support_format_all(a);
    ASSERT_EQ(TOTE_OK, tote_read_open_memory(a, input.data(), input.size()));
    struct tote_entry* e = nullptr;
    int r = tote_read_next_header(a, &e);
    if (input.empty()) {
      EXPECT_EQ(TOTE_EOF, r);
      EXPECT_STREQ("Empty file", tote_format_name(a));
    } else {
      EXPECT_EQ(TOTE_FATAL, r);
    }
    tote_read_finish(a);
  }
}

// ---- Interoperability with binutils ar ------------------------------------

struct SourceFile {
  std::string name;
  std::string data;
};

TEST(ArInterop, ReadsBinutilsArchivesExactly) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  TempDir dir;
  // The names lie on both sides of the GNU limit: 15 characters plus the closing slash just fill
  // the 16-byte field, while the 17-character name and the longer one need the name table. Data of
  // odd and even length covers the padding byte.
  std::vector<SourceFile> files = {
      {"hello.c", "hello"},
      {"fifteen_chars.o", std::string(15, 'f')},
      {"sixteen_chars__.o", std::string(2000, 's')},
      {"a_much_longer_member_name_than_sixteen.bin", std::string("\0\1\2\3\n\xff", 6)},
      {"even", "ev"},
  };
  std::string names;
  for (const SourceFile& f : files) {
    tote_test::write_file(dir / f.name, f.data);
    names += " " + f.name;
  }
  // An unusual mode shows that the permissions come from the archive and not from a default.
  ASSERT_EQ(0, ::chmod((dir / "hello.c").c_str(), 0751));
  // A real object gives the archive a symbol table.
  tote_test::write_file(dir / "sym.c", "int exported_symbol(void) { return 42; }\n");
  // A compiler is optional. Without one the archive holds no object file, and the checks below
  // expect no symbol table and one member fewer.
  const bool have_cc = tote_test::sh("cd " + tote_test::shell_quote(dir.path()) +
                                     " && cc -c sym.c -o object_with_symbols.o")
                           .status == 0;
  if (have_cc) names += " object_with_symbols.o";
  // The U modifier turns off deterministic mode. With that mode on, ar stores zero times and
  // owners, and the comparison with stat below would fail.
  auto made = tote_test::sh("cd " + tote_test::shell_quote(dir.path()) + " && ar rcsU lib.a" +
                            names);
  ASSERT_EQ(0, made.status) << made.err;

  ReadResult r = read_ar(tote_test::read_file(dir / "lib.a"));
  EXPECT_EQ(TOTE_EOF, r.final_status) << r.final_error;
  EXPECT_EQ(TOTE_FORMAT_AR_GNU, r.format);
  // Separates the two bookkeeping members from the real files, which then line up by index with
  // the order on the ar command line.
  std::vector<ReadMember> real;
  bool saw_symbols = false, saw_table = false;
  for (const ReadMember& m : r.members) {
    EXPECT_EQ(TOTE_OK, m.status) << m.name << ": " << m.error;
    if (m.name == "/") saw_symbols = true;
    else if (m.name == "//") saw_table = true;
    else real.push_back(m);
  }
  EXPECT_EQ(have_cc, saw_symbols);
  EXPECT_TRUE(saw_table);
  ASSERT_EQ(files.size() + (have_cc ? 1 : 0), real.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / files[i].name).c_str(), &st));
    EXPECT_EQ(files[i].name, real[i].name);
    EXPECT_EQ(files[i].data, real[i].data);
    EXPECT_EQ(static_cast<int64_t>(files[i].data.size()), real[i].size);
    // Compares the complete st_mode, file type bits included, because ar stores them in the mode
    // field.
    EXPECT_EQ(st.st_mode, real[i].mode);
    EXPECT_EQ(st.st_mtime, real[i].mtime);
    EXPECT_EQ(static_cast<int64_t>(st.st_uid), real[i].uid);
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), real[i].gid);
  }
  if (have_cc) {
    EXPECT_EQ(tote_test::read_file(dir / "object_with_symbols.o"), real.back().data);
  }
}

// ---- Writing --------------------------------------------------------------

struct WriteMember {
  // Tests fill these fields by position, so their order matters: {"a", "x", 0100644, 0, 1000000}
  // sets the time to 0 and the user ID to 1000000.
  std::string path;
  std::string data;
  unsigned mode = 0100644;
  int64_t mtime = 1234567890;
  int64_t uid = 1000;
  int64_t gid = 100;
  // A value of zero or more is declared in the header regardless of data, which lets a test
  // promise five bytes and deliver three.
  int64_t size = -1;  // -1: data.size()
};

// The four vectors run in parallel with the members passed in. A refused member has its elements
// too, so an index stays valid across refusals.
struct WriteResult {
  std::string bytes;
  std::vector<int> header_status;
  std::vector<std::string> header_error;
  std::vector<int> finish_status;
  std::vector<std::string> finish_error;
};

// Writes the members into a fixed one-mebibyte buffer and records every outcome instead of
// asserting on it, so the same helper serves the tests that expect refusals.
WriteResult write_ar(const char* format, const std::vector<WriteMember>& members) {
  WriteResult out;
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  struct tote* a = tote_write_new();
  EXPECT_EQ(TOTE_OK, tote_write_set_format_by_name(a, format));
  EXPECT_EQ(TOTE_OK, tote_write_open_memory(a, buffer.data(), buffer.size(), &used));
  for (const WriteMember& m : members) {
    struct tote_entry* e = tote_entry_new();
    tote_entry_copy_pathname(e, m.path.c_str());
    tote_entry_set_mode(e, m.mode);
    tote_entry_set_mtime(e, m.mtime, 0);
    tote_entry_set_uid(e, m.uid);
    tote_entry_set_gid(e, m.gid);
    tote_entry_set_size(e, m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size()));
    int r = tote_write_header(a, e);
    out.header_status.push_back(r);
    // Fetched straight after the call it describes, before the data and finish calls work on the
    // same handle.
    out.header_error.push_back(r == TOTE_OK ? "" : tote_error_string(a));
    // The result is not checked, because members whose header was refused come through here as
    // well. Tests judge them by the header status and the bytes produced.
    tote_write_data(a, m.data.data(), m.data.size());
    r = tote_write_finish_entry(a);
    out.finish_status.push_back(r);
    out.finish_error.push_back(r == TOTE_OK ? "" : tote_error_string(a));
    tote_entry_free(e);
  }
  EXPECT_EQ(TOTE_OK, tote_write_close(a));
  tote_write_finish(a);
  // Copied after close, since only then is everything written and the used count complete.
  out.bytes.assign(buffer.data(), used);
  return out;
}

TEST(ArWrite, ExactLayoutOfBothVariants) {
  const WriteMember hello{"dir/hello.c", "hello"};
  WriteResult gnu = write_ar("argnu", {hello});
  // The 32 bytes between the name and the size, shared by all the expected headers in this test.
  const std::string fields = pad("1234567890", 12) + pad("1000", 6) + pad("100", 6) +
                             pad("100644", 8);
  // The directory part is dropped and the GNU variant closes the name with a slash. Five data
  // bytes are odd, hence the extra newline that the size field does not count.
  EXPECT_EQ(kMagic + pad("hello.c/", 16) + fields + pad("5", 10) + "`\nhello\n", gnu.bytes);
  WriteResult bsd = write_ar("arbsd", {hello});
  EXPECT_EQ(kMagic + pad("hello.c", 16) + fields + pad("5", 10) + "`\nhello\n", bsd.bytes);

  // A BSD name of 16 bytes or more goes before the data: a name filling
  // its field is read as one cut short.
  const std::string name20 = "abcdefghij_klmnop.qr";
  // The 15-byte name stays in its field. The 16-byte name moves in front of the data, giving a
  // size of 16 + 1 = 17 and a padding newline; the 20-byte name gives 20 + 4 = 24, which is even
  // and needs none.
  WriteResult bsd_long = write_ar("ar", {{"fifteen_chars.a", "y"}, {"sixteen_chars.ab", "x"},
                                         {"d/" + name20, "data"}});
  EXPECT_EQ(kMagic + pad("fifteen_chars.a", 16) + fields + pad("1", 10) + "`\ny\n" +
                pad("#1/16", 16) + fields + pad("17", 10) + "`\nsixteen_chars.abx\n" +
                pad("#1/20", 16) + fields + pad("24", 10) + "`\n" + name20 + "data",
            bsd_long.bytes);
  ReadResult back = read_ar(bsd_long.bytes);
  ASSERT_EQ(3u, back.members.size());
  EXPECT_EQ("sixteen_chars.ab", back.members[1].name);
  EXPECT_EQ("x", back.members[1].data);
  EXPECT_EQ(name20, back.members[2].name);
  EXPECT_EQ("data", back.members[2].data);
  EXPECT_EQ(TOTE_FORMAT_AR_BSD, back.format);

  // A name with a space needs the long form too.
  WriteResult spaced = write_ar("arbsd", {{"a b", "1"}});
  // Offset 8 skips the magic, and the next 16 bytes are the name field of the first member. "a b"
  // is three bytes long, hence "#1/3".
  EXPECT_EQ(0, spaced.bytes.compare(8, 16, pad("#1/3", 16)));
  EXPECT_EQ("a b", read_ar(spaced.bytes).members.at(0).name);

  // Closing an archive without members must still emit the magic, or the result would not be an ar
  // archive.
  EXPECT_EQ(kMagic, write_ar("argnu", {}).bytes);
  EXPECT_EQ(kMagic, write_ar("arbsd", {}).bytes);
}

TEST(ArWrite, GnuLongNamesComeFromTheTableAtRecordStarts) {
  // The second name is a tail of the first record; it must get its own.
  const std::string table = "xlong_member_name_17.o/\nlong_member_name_17.o/\n";
  WriteResult w = write_ar("arsvr4", {{"//", table, 0}, {"long_member_name_17.o", "body"}});
  EXPECT_EQ(TOTE_OK, w.header_status[1]) << w.header_error[1];
  EXPECT_EQ(0, w.bytes.compare(8, 16, pad("//", 16)));
  // Blank metadata fields in the table's header.
  EXPECT_EQ(0, w.bytes.compare(8 + 16, 32, std::string(32, ' ')));
  // Magic, table header, 47 bytes of table and one padding byte put the second member at offset
  // 116.
  const size_t second = 8 + 60 + table.size() + table.size() % 2;
  EXPECT_EQ(pad("/24", 16), w.bytes.substr(second, 16));
  ReadResult r = read_ar(w.bytes);
  ASSERT_EQ(2u, r.members.size());
  EXPECT_EQ("long_member_name_17.o", r.members[1].name);
  EXPECT_EQ("body", r.members[1].data);
}

TEST(ArWrite, RefusalsWriteNothingForTheEntry) {
  // A member that must be refused, the format it is written in, and the exact error text.
  struct Case {
    const char* label;
    const char* format;
    WriteMember m;
    const char* error;
  };
  // The numeric cases are one digit too long for their field or more: 1000000 has seven digits for
  // a six-byte ID field, and 10000000000 has eleven for the ten-byte size field. A time of -1 gets
  // the same message as one that is too large.
  const std::vector<Case> cases = {
      {"empty name", "argnu", {"", "x"}, "Invalid filename"},
      {"trailing slash", "argnu", {"dir/", "x"}, "Invalid filename"},
      {"no table", "argnu", {"twenty_byte_name.abc", "x"}, "Can't find string table"},
      {"directory", "arbsd", {"d", "", 040755}, "Regular file required for non-pseudo member"},
      {"negative mtime", "argnu", {"a", "x", 0100644, -1}, "File modification time too large"},
      {"uid too wide", "argnu", {"a", "x", 0100644, 0, 1000000}, "Numeric user ID too large"},
      {"gid too wide", "argnu", {"a", "x", 0100644, 0, 0, 1234567}, "Numeric group ID too large"},
      {"size too wide", "argnu", {"a", "", 0100644, 0, 0, 0, 10000000000}, "File size out of range"},
      {"symbolic link", "argnu", {"l", "", 0120777}, "Regular file required for non-pseudo member"},
      {"second name table", "argnu", {"//", "x/\n", 0}, "More than one string tables exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A good member follows the refused one, to show that the writer stays usable and that no
    // stray bytes were left in between.
    std::vector<WriteMember> members = {c.m, {"after", "ok"}};
    const bool second_table = std::string(c.label) == "second name table";
    // This refusal needs an accepted table before it, so the case has one member more than the
    // others. Its status is erased further down so that index 0 is again the refused member.
    if (second_table) members.insert(members.begin(), WriteMember{"//", "y/\n", 0});
    WriteResult w = write_ar(c.format, members);
    if (second_table) {
      w.header_status.erase(w.header_status.begin());
      w.header_error.erase(w.header_error.begin());
    }
    // Refused: the entry is lost, so this is a failure, not a warning.
    EXPECT_EQ(TOTE_FAILED, w.header_status[0]);
    EXPECT_EQ(c.error, w.header_error[0]);
    EXPECT_EQ(TOTE_OK, w.header_status[1]);
    // Only the global header precedes the next member.
    ReadResult r = read_ar(w.bytes);
    ASSERT_EQ(second_table ? 2u : 1u, r.members.size());
    EXPECT_EQ("after", r.members.back().name);
    EXPECT_EQ("ok", r.members.back().data);
  }
  // Pseudo members need not be regular files.
  WriteResult pseudo = write_ar("arbsd", {{"__.SYMDEF", "ab", 040755}, {"/", "cd", 0}});
  EXPECT_EQ(TOTE_OK, pseudo.header_status[0]);
  EXPECT_EQ(TOTE_OK, pseudo.header_status[1]);

}

// A short member must still occupy its declared size, or the next header would not be where a
// reader looks for it.
TEST(ArWrite, DataShortOfTheSizeIsFilledWithZerosAndReported) {
  for (const char* format : {"argnu", "arbsd"}) {
    SCOPED_TRACE(format);
    WriteResult w = write_ar(format, {{"a", "abc", 0100644, 0, 0, 0, 5},
                                      {"long_name_of_the_member.o", "de", 0100644, 0, 0, 0, 3},
                                      {"next", "ok"}});
    // Without a name table the GNU writer refuses the 25-character name, so this result is thrown
    // away. The table's own finish status is then erased so that both formats share the same
    // indexes.
    if (std::string(format) == "argnu") {
      // The long name needs the table: rewrite with it first.
      w = write_ar(format, {{"//", "long_name_of_the_member.o/\n", 0},
                            {"a", "abc", 0100644, 0, 0, 0, 5},
                            {"long_name_of_the_member.o", "de", 0100644, 0, 0, 0, 3},
                            {"next", "ok"}});
      w.finish_status.erase(w.finish_status.begin());
      w.finish_error.erase(w.finish_error.begin());
    }
    // The extra parentheses keep the macro from splitting the initialiser at its commas.
    EXPECT_EQ((std::vector<int>{TOTE_WARN, TOTE_WARN, TOTE_OK}), w.finish_status);
    EXPECT_EQ("Entry remaining bytes larger than 0", w.finish_error[0]);
    ReadResult r = read_ar(w.bytes);
    EXPECT_EQ(TOTE_EOF, r.final_status) << r.final_error;
    std::vector<ReadMember> real;
    for (const ReadMember& m : r.members)
      if (m.name != "//") real.push_back(m);
    ASSERT_EQ(3u, real.size());
    // Three bytes were supplied and five declared, so two zeros follow; the explicit length keeps
    // them in the expected string.
    EXPECT_EQ(std::string("abc\0\0", 5), real[0].data);
    EXPECT_EQ("long_name_of_the_member.o", real[1].name);
    EXPECT_EQ(std::string("de\0", 3), real[1].data);
    EXPECT_EQ("next", real[2].name);
    EXPECT_EQ("ok", real[2].data);
  }
}

TEST(ArWrite, OutputToAPipeIsNotPadded) {
  // Bytes after the last member make binutils ar reject the archive.
  int fds[2];
  // The whole archive is far smaller than a pipe's capacity, so one thread can write it all before
  // reading any of it.
  ASSERT_EQ(0, ::pipe(fds));
  struct tote* a = tote_write_new();
  tote_write_set_format_ar_svr4(a);
  ASSERT_EQ(TOTE_OK, tote_write_open_fd(a, fds[1]));
  struct tote_entry* e = tote_entry_new();
  tote_entry_copy_pathname(e, "p");
  tote_entry_set_mode(e, 0100644);
  tote_entry_set_size(e, 3);
  ASSERT_EQ(TOTE_OK, tote_write_header(a, e));
  ASSERT_EQ(3, tote_write_data(a, "abc", 3));
  EXPECT_EQ(TOTE_OK, tote_write_finish(a));
  tote_entry_free(e);
  ::close(fds[1]);
  // The write end is closed by now. If it stayed open, the loop would wait forever instead of
  // seeing the end of the data.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Magic, one header, and three data bytes with their padding newline: 72 bytes and nothing after
  // them.
  EXPECT_EQ(8u + 60u + 4u, got.size());
}

TEST(ArInterop, BinutilsListsAndExtractsWhatWeWrite) {
  TOTE_REQUIRE_PEER_OR_SKIP("ar");
  // The first member carries its own mode and time, checked in the verbose listing and after
  // extraction. The 4097 zeros have an odd length, so a padding byte stands before the next
  // header.
  std::vector<WriteMember> members = {
      {"src/hello.c", "hello", 0100640, 1000000000},
      {"fifteen_chars.o", std::string(15, 'f')},
      {"x/sixteen_chars__.o", std::string(4097, '\0')},
      {"a_much_longer_member_name_than_sixteen.bin", "\x01\x02\n"},
  };
  std::string table;
  for (const WriteMember& m : members) {
    // For a path without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path
    // is the base name.
    std::string base = m.path.substr(m.path.rfind('/') + 1);
    // Up to 15 characters fit the field beside the closing slash. Longer names need a record here,
    // and the table must be the first member so that the writer knows it before the names that use
    // it.
    if (base.size() > 15) table += base + "/\n";
  }
  members.insert(members.begin(), WriteMember{"//", table, 0});
  WriteResult w = write_ar("argnu", members);
  for (size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(TOTE_OK, w.header_status[i]) << members[i].path << ": " << w.header_error[i];

  TempDir dir;
  tote_test::write_file(dir / "out.a", w.bytes);
  auto listed = tote_test::sh("cd " + tote_test::shell_quote(dir.path()) + " && ar t out.a");
  ASSERT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ("hello.c\nfifteen_chars.o\nsixteen_chars__.o\na_much_longer_member_name_than_sixteen.bin\n",
            listed.out);
  auto verbose = tote_test::sh("cd " + tote_test::shell_quote(dir.path()) + " && ar tv out.a");
  // The mode 0640 of hello.c together with the default owner 1000 and group 100.
  EXPECT_NE(std::string::npos, verbose.out.find("rw-r----- 1000/100")) << verbose.out;
  ASSERT_EQ(0, ::mkdir((dir / "x").c_str(), 0755));
  // The o modifier restores the stored times, which the st_mtime comparison below relies on.
  // Extraction runs in a subdirectory to keep its files apart from out.a.
  auto extracted = tote_test::sh("cd " + tote_test::shell_quote(dir / "x") + " && ar xo ../out.a");
  ASSERT_EQ(0, extracted.status) << extracted.err;
  // Starts at 1 because index 0 is the name table, which ar does not extract.
  for (size_t i = 1; i < members.size(); ++i) {
    std::string base = members[i].path.substr(members[i].path.rfind('/') + 1);
    SCOPED_TRACE(base);
    EXPECT_EQ(members[i].data, tote_test::read_file(dir / ("x/" + base)));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / ("x/" + base)).c_str(), &st));
    EXPECT_EQ(members[i].mtime, st.st_mtime);
  }
}

}  // namespace
