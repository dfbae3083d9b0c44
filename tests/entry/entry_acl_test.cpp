// ACLs (adding, merging, iteration, text form and parser), file-flag
// text and extended attributes.
#include <linux/fs.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tote_entry_private.h"
#include "entry_test_util.h"
#include "tote.h"
#include "tote_entry.h"

using namespace entry_test;

namespace {

constexpr int kAccess = TOTE_ENTRY_ACL_TYPE_ACCESS;
constexpr int kDefault = TOTE_ENTRY_ACL_TYPE_DEFAULT;
// Selects both lists at once in the calls that take a set of types, such as the count and the
// text.
constexpr int kBoth = kAccess | kDefault;
// The most explicit text style: ids are appended and default entries carry a "default:" prefix, so
// one string can hold both lists and still be parsed back without mixing them.
constexpr int kFull = kBoth | TOTE_ENTRY_ACL_STYLE_EXTRA_ID | TOTE_ENTRY_ACL_STYLE_MARK_DEFAULT;

// The result is a copy, so the texts of two calls can be held and compared side by side. Tests
// that expect no text at all compare the raw pointer with nullptr instead.
std::wstring text_of(tote_entry *e, int flags) { return wstr(tote_entry_acl_text_w(e, flags)); }

// One entry as tote_entry_acl_next reports it. The defaulted comparison lets whole vectors be
// compared in one EXPECT_EQ, so the order of entries is checked along with their fields.
struct Item {
  int type, permset, tag, id;
  std::string name;
  bool operator==(const Item &) const = default;
};

// Collects what one pass over the wanted types yields. It resets the iterator itself and leaves it
// run out, which IterationOrderAndProtocol relies on afterwards. A null name becomes "", so
// nameless entries can be written plainly in expected lists.
std::vector<Item> items(tote_entry *e, int want) {
  std::vector<Item> out;
  tote_entry_acl_reset(e, want);
  int type, permset, tag, id;
  const char *name;
  // Anything but TOTE_OK ends the loop, so a warning stops it just as the end of the list does.
  while (tote_entry_acl_next(e, want, &type, &permset, &tag, &id, &name) == TOTE_OK)
    out.push_back({type, permset, tag, id, name ? name : ""});
  return out;
}

}  // namespace

// Owner, group and other permissions are kept in the mode, not as ACL nodes. With nothing beyond
// them the entry has no extended ACL, so the count is 0 and there is no text.
TEST(EntryAcl, ModeEntriesLiveInTheModeBits) {
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFREG | 0640);
  EXPECT_EQ(tote_entry_acl_count(e.get(), kAccess), 0);
  EXPECT_EQ(tote_entry_acl_text_w(e.get(), kAccess), nullptr);

  // Each call below replaces one digit of 0740: the owner 7 becomes 6, the group 4 becomes 5, and
  // 0xff is cut to its low three bits, giving 7 for others. The file type is left alone, hence
  // 0657.
  tote_entry_set_mode(e.get(), AE_IFREG | 0740);
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kAccess, 5, TOTE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kAccess, 0xff, TOTE_ENTRY_ACL_OTHER, -1, nullptr);
  EXPECT_EQ(tote_entry_mode(e.get()), AE_IFREG | 0657);
  EXPECT_EQ(tote_entry_acl_count(e.get(), kAccess), 0);
  // Unknown types are ignored.
  tote_entry_acl_add_entry(e.get(), 0x1000, 7, TOTE_ENTRY_ACL_USER, 5, "x");
  // All type bits are asked for, so a node stored under the unknown type would show up in the
  // count.
  EXPECT_EQ(tote_entry_acl_count(e.get(), ~0), 0);
}

// One named entry is enough to make the ACL extended. From then on the three entries derived from
// the mode are written and counted as well, ahead of the named one.
TEST(EntryAcl, NamedEntryTextAndCount) {
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFREG | 0750);
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  EXPECT_EQ(text_of(e.get(), kAccess), L"user::rwx,group::r-x,other::---,user:bob:rw-");
  EXPECT_EQ(text_of(e.get(), kAccess | TOTE_ENTRY_ACL_STYLE_EXTRA_ID),
            L"user::rwx,group::r-x,other::---,user:bob:rw-:1000");
  // Three entries from mode 0750 (rwx, r-x, ---) plus bob.
  EXPECT_EQ(tote_entry_acl_count(e.get(), kAccess), 4);
  // The mode entries belong to the access list only, so they add nothing here.
  EXPECT_EQ(tote_entry_acl_count(e.get(), kDefault), 0);

  // Same (type, tag, id): one node, the later permissions.
  tote_entry_acl_add_entry(e.get(), kAccess, 4, TOTE_ENTRY_ACL_USER, 1000, "bob");
  EXPECT_EQ(tote_entry_acl_count(e.get(), kAccess), 4);
  EXPECT_EQ(text_of(e.get(), kAccess), L"user::rwx,group::r-x,other::---,user:bob:r--");
}

// Entries identified only by a name merge only when the names agree.
TEST(EntryAcl, IdlessNamedEntriesMergeByName) {
  EntryPtr e = make_entry();
  // All ids here are -1, so a match on tag and id alone would fold alice into bob.
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER, -1, "bob");
  tote_entry_acl_add_entry_w(e.get(), kAccess, 4, TOTE_ENTRY_ACL_USER, -1, L"alice");
  // The wide "bob" matches the one added as a narrow string. Its permissions change from rw- to
  // rwx in place, so bob stays ahead of alice.
  tote_entry_acl_add_entry_w(e.get(), kAccess, 7, TOTE_ENTRY_ACL_USER, -1, L"bob");
  // The same name under another tag is a separate entry.
  tote_entry_acl_add_entry(e.get(), kAccess, 1, TOTE_ENTRY_ACL_GROUP, -1, "bob");
  EXPECT_EQ(text_of(e.get(), kAccess),
            L"user::---,group::---,other::---,user:bob:rwx,user:alice:r--,group:bob:--x");
}

TEST(EntryAcl, IterationOrderAndProtocol) {
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFDIR | 0751);
  int type, permset, tag, id;
  const char *name;
  // Without a reset there is no iteration to continue, which is reported as TOTE_WARN and not as
  // TOTE_EOF.
  EXPECT_EQ(tote_entry_acl_next(e.get(), kAccess, &type, &permset, &tag, &id, &name), TOTE_WARN);

  // Added first, to show that a pass over the access entries skips default nodes wherever they
  // stand.
  tote_entry_acl_add_entry(e.get(), kDefault, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  tote_entry_acl_add_entry(e.get(), kAccess, 4, TOTE_ENTRY_ACL_MASK, -1, nullptr);
  // Mode 0751 supplies the first three entries, 7, 5 and 1. The nodes follow in the order they
  // were added, and an id of -1 means that the entry has none.
  const std::vector<Item> expected = {
      {kAccess, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, ""},
      {kAccess, 5, TOTE_ENTRY_ACL_GROUP_OBJ, -1, ""},
      {kAccess, 1, TOTE_ENTRY_ACL_OTHER, -1, ""},
      {kAccess, 6, TOTE_ENTRY_ACL_USER, 1000, "bob"},
      {kAccess, 4, TOTE_ENTRY_ACL_MASK, -1, ""},
  };
  // The reset returns how many entries the pass will give: three from the mode plus bob and the
  // mask.
  EXPECT_EQ(tote_entry_acl_reset(e.get(), kAccess), 5);
  EXPECT_EQ(items(e.get(), kAccess), expected);
  // The loop above stopped at TOTE_EOF; without a new reset: TOTE_WARN.
  EXPECT_EQ(tote_entry_acl_next(e.get(), kAccess, &type, &permset, &tag, &id, &name), TOTE_WARN);

  // Default entries are not preceded by entries from the mode: the owner entry here is a node of
  // its own.
  EXPECT_EQ(items(e.get(), kDefault),
            (std::vector<Item>{{kDefault, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, ""}}));
  tote_entry_acl_reset(e.get(), kDefault);
  ASSERT_EQ(tote_entry_acl_next(e.get(), kDefault, &type, &permset, &tag, &id, &name), TOTE_OK);
  // The list holds a single default entry, so the second call already reaches the end. The caller
  // then finds an id of -1 and a null name, not details of a further entry.
  EXPECT_EQ(tote_entry_acl_next(e.get(), kDefault, &type, &permset, &tag, &id, &name), TOTE_EOF);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(name, nullptr);

  // The mode is still set after the clear, but with no nodes left its three entries are no longer
  // counted.
  tote_entry_acl_clear(e.get());
  EXPECT_EQ(tote_entry_acl_count(e.get(), kBoth), 0);
}

// In the default list even the owner and other entries are nodes, so the text holds exactly what
// was added and nothing from mode 0755.
TEST(EntryAcl, TextWithDefaultEntries) {
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFDIR | 0755);
  tote_entry_acl_add_entry(e.get(), kDefault, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kDefault, 5, TOTE_ENTRY_ACL_GROUP, 50, "staff");
  tote_entry_acl_add_entry(e.get(), kDefault, 0, TOTE_ENTRY_ACL_OTHER, -1, nullptr);
  EXPECT_EQ(text_of(e.get(), kDefault), L"user::rwx,group:staff:r-x,other::---");
  // The prefix is repeated on each default entry, and only staff, which has an id, gets a suffix
  // (":50").
  EXPECT_EQ(text_of(e.get(), kDefault | TOTE_ENTRY_ACL_STYLE_MARK_DEFAULT | TOTE_ENTRY_ACL_STYLE_EXTRA_ID),
            L"default:user::rwx,default:group:staff:r-x:50,default:other::---");
  // No access nodes, but default ones match: the mode entries lead.
  EXPECT_EQ(text_of(e.get(), kBoth | TOTE_ENTRY_ACL_STYLE_MARK_DEFAULT),
            L"user::rwx,group::r-x,other::r-x,default:user::rwx,default:group:staff:r-x,default:other::---");
  // Asked for access entries alone, the default nodes do not count as a reason to write the mode
  // out, so there is no text.
  EXPECT_EQ(tote_entry_acl_text_w(e.get(), kAccess), nullptr);
  // Raw mode bits print like a permission set.
  tote_entry_acl_add_entry(e.get(), kDefault, 0640, TOTE_ENTRY_ACL_USER, 7, "raw");
  // The low three bits of 0640 are all clear, so the rw- shown for "raw" comes from the higher
  // digits.
  EXPECT_EQ(text_of(e.get(), kDefault), L"user::rwx,group:staff:r-x,other::---,user:raw:rw-");
}

// A named entry must never be written with an id it does not have: that
// would hand its rights to whoever owns the id (0 is root).
TEST(EntryAcl, NamelessAndIdlessEntriesAreNotWrittenAsRoot) {
  // In the C locale, bytes above ASCII do not convert to wide characters, which forces the
  // fallbacks checked below.
  ScopedLocale locale("C");
  EntryPtr e = make_entry();
  // UTF-8 bytes the C locale cannot widen: written from their UTF-8 reading.
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER, -1, "j\xc3\xbcrgen");
  // Undecodable name, no id: dropped and counted.
  tote_entry_acl_add_entry(e.get(), kAccess, 7, TOTE_ENTRY_ACL_USER, -1, "bad\xff");
  // Undecodable name with an id: the id stands in.
  tote_entry_acl_add_entry(e.get(), kAccess, 4, TOTE_ENTRY_ACL_GROUP, 321, "bad\xfe");
  // Neither name nor id.
  tote_entry_acl_add_entry(e.get(), kAccess, 7, TOTE_ENTRY_ACL_GROUP, -1, nullptr);
  // A name that would inject entries into the text is not written.
  tote_entry_acl_add_entry(e.get(), kAccess, 7, TOTE_ENTRY_ACL_USER, -1, "x:rwx,user:root");
  // With an id to fall back on, an unsuitable name does not cost the entry: it is written as
  // user:77.
  tote_entry_acl_add_entry(e.get(), kAccess, 5, TOTE_ENTRY_ACL_USER, 77, "y,user:root");
  // A name without an id gets no ":0" suffix.
  tote_entry_acl_add_entry(e.get(), kAccess, 2, TOTE_ENTRY_ACL_USER, -1, "bob");
  // An id that stands in for the name is not repeated as a suffix, so the text has "group:321:r--"
  // even though extra ids were asked for.
  EXPECT_EQ(text_of(e.get(), kAccess | TOTE_ENTRY_ACL_STYLE_EXTRA_ID),
            L"user::---,group::---,other::---,user:j\u00fcrgen:rw-,group:321:r--,user:77:r-x,user:bob:-w-");
  // The three are the undecodable user without an id, the group with neither name nor id, and the
  // user whose name contains separators. The entries written by id are not counted.
  EXPECT_EQ(__tote_entry_acl_text_dropped(e.get()), 3);
}

TEST(EntryAclParse, FormsTable) {
  struct Case {
    const wchar_t *text;
    // Type given to entries that carry no "default" prefix of their own. A prefixed entry becomes
    // a default one even when this is kAccess.
    int default_type;
    // TOTE_WARN does not mean that nothing was stored: entries ahead of the malformed one are
    // kept.
    int status;
    mode_t mode;              // resulting permission bits
    const wchar_t *expected;  // text with kFull, or none
  };
  // A number in the name field without a fourth field serves as both name and id, so user:1000:r--
  // comes back as user:1000:r--:1000. With an empty name, as in user::rw-:1000, only the id is
  // stored and it is written without a suffix. Ids past the int range are held at 2147483647.
  // Repeated mask entries merge and the last one, --x, wins. In the row with "bogus" in the
  // middle, parsing stops there: bob stays and carol is never added.
  const Case cases[] = {
      {L"user::rw-,group::r--,other::---", kAccess, TOTE_OK, 0640, nullptr},
      {L"u:bob:rw", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,user:bob:rw-"},
      {L"user:1000:r--", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,user:1000:r--:1000"},
      {L"user:bob:rw-:1000", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,user:bob:rw-:1000"},
      {L"user::rw-:1000", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,user:1000:rw-"},
      {L"user:bob:rw-,user:alice:r--", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,user:bob:rw-,user:alice:r--"},
      {L"g:staff:RWX,grou:12:x", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,group:staff:rwx,group:12:--x:12"},
      {L"mask:r--,mask::rw-,m::x", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,mask::--x"},
      {L"other:r--", kAccess, TOTE_OK, 04, nullptr},
      {L"o::-wx", kAccess, TOTE_OK, 03, nullptr},
      {L"  user : bob : rw- \n group::r-x\n", kAccess, TOTE_OK, 050,
       L"user::---,group::r-x,other::---,user:bob:rw-"},
      {L"default:user::rwx,default:group:staff:r-x", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,default:user::rwx,default:group:staff:r-x"},
      {L"defaultuser::rwx", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,default:user::rwx"},
      {L"user::rwx,mask::r-x", kDefault, TOTE_OK, 0,
       L"user::---,group::---,other::---,default:user::rwx,default:mask::r-x"},
      {L"user:2147483647:r--", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,user:2147483647:r--:2147483647"},
      {L"user:bob:r--:2147483648", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,user:bob:r--:2147483647"},
      {L"user:bob:r--:2147483649", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,user:bob:r--:2147483647"},
      {L"user:bob:r--:99999999999999999999", kAccess, TOTE_OK, 0,
       L"user::---,group::---,other::---,user:bob:r--:2147483647"},
      {L"", kAccess, TOTE_OK, 0, nullptr},
      {L"other:rw-:x", kAccess, TOTE_WARN, 0, nullptr},
      {L"other::", kAccess, TOTE_WARN, 0, nullptr},
      {L"mask:x:r--", kAccess, TOTE_WARN, 0, nullptr},
      {L"user:bob:rq-", kAccess, TOTE_WARN, 0, nullptr},
      {L"user:bob:", kAccess, TOTE_WARN, 0, nullptr},
      {L"user:bob", kAccess, TOTE_WARN, 0, nullptr},
      {L"bogus::rwx", kAccess, TOTE_WARN, 0, nullptr},
      {L":bob:rwx", kAccess, TOTE_WARN, 0, nullptr},
      {L"users::rwx", kAccess, TOTE_WARN, 0, nullptr},
      {L"default", kAccess, TOTE_WARN, 0, nullptr},
      {L"user:bob:rw-,bogus,user:carol:r--", kAccess, TOTE_WARN, 0,
       L"user::---,group::---,other::---,user:bob:rw-"},
      {L"user:bob:rw-,", kAccess, TOTE_OK, 0, L"user::---,group::---,other::---,user:bob:rw-"},
  };
  for (const Case &c : cases) {
    // Narrowing character by character loses nothing here, as the texts in the table are plain
    // ASCII.
    SCOPED_TRACE(testing::Message() << "text: " << std::string(c.text, c.text + wcslen(c.text)));
    // A new entry for each row starts with no permission bits, so both the mode and the text come
    // from that row alone.
    EntryPtr e = make_entry();
    EXPECT_EQ(__tote_entry_acl_parse_w(e.get(), c.text, c.default_type), c.status);
    EXPECT_EQ(tote_entry_mode(e.get()) & 0777, c.mode);
    const wchar_t *text = tote_entry_acl_text_w(e.get(), kFull);
    // Both sides go through wstr, so rows that expect no text are compared in the same way as the
    // others.
    EXPECT_EQ(wstr(text), wstr(c.expected));
  }
  // A null text is accepted like an empty one: there is nothing to parse, and that is not an
  // error.
  EntryPtr e = make_entry();
  EXPECT_EQ(__tote_entry_acl_parse_w(e.get(), nullptr, kAccess), TOTE_OK);
}

// Text we write parses back to the same entries, in every style.
TEST(EntryAclParse, RoundTripsBothWays) {
  // The last part compares a narrow name with its UTF-8 bytes, so it needs a locale that can
  // encode non-ASCII characters.
  ScopedLocale locale("C.UTF-8");
  EntryPtr e = make_entry();
  tote_entry_set_mode(e.get(), AE_IFDIR | 0750);
  tote_entry_acl_add_entry(e.get(), kAccess, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  // Alice has no id and is written without a suffix. She must come back with -1, since an id made
  // up on the way would show in the comparison of items.
  tote_entry_acl_add_entry(e.get(), kAccess, 4, TOTE_ENTRY_ACL_USER, -1, "alice");
  tote_entry_acl_add_entry(e.get(), kAccess, 7, TOTE_ENTRY_ACL_MASK, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kDefault, 7, TOTE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  tote_entry_acl_add_entry(e.get(), kDefault, 5, TOTE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  // Bob with id 1000 is in both lists with different neighbours; the type keeps the two entries
  // from merging.
  tote_entry_acl_add_entry(e.get(), kDefault, 6, TOTE_ENTRY_ACL_USER, 1000, "bob");
  tote_entry_acl_add_entry(e.get(), kDefault, 0, TOTE_ENTRY_ACL_OTHER, -1, nullptr);

  // Entries -> full text -> entries.
  const std::wstring full = text_of(e.get(), kFull);
  EntryPtr back = make_entry();
  // ACL text carries permissions but no file type, so the type is set by hand to let the whole
  // modes be compared below.
  tote_entry_set_mode(back.get(), AE_IFDIR);
  // kAccess applies to the unprefixed entries only; those marked "default:" still go to the
  // default list.
  ASSERT_EQ(__tote_entry_acl_parse_w(back.get(), full.c_str(), kAccess), TOTE_OK);
  EXPECT_EQ(tote_entry_mode(back.get()), tote_entry_mode(e.get()));
  EXPECT_EQ(items(back.get(), kAccess), items(e.get(), kAccess));
  EXPECT_EQ(items(back.get(), kDefault), items(e.get(), kDefault));

  // Separate access and default texts, each parsed with its own type.
  EntryPtr split = make_entry();
  tote_entry_set_mode(split.get(), AE_IFDIR);
  // Without the MARK_DEFAULT style neither text says which list it belongs to. The type passed to
  // the parser has to supply that, and a wrong one would put the entries in the other list.
  const std::wstring access = text_of(e.get(), kAccess | TOTE_ENTRY_ACL_STYLE_EXTRA_ID);
  const std::wstring deflt = text_of(e.get(), kDefault | TOTE_ENTRY_ACL_STYLE_EXTRA_ID);
  ASSERT_EQ(__tote_entry_acl_parse_w(split.get(), access.c_str(), kAccess), TOTE_OK);
  ASSERT_EQ(__tote_entry_acl_parse_w(split.get(), deflt.c_str(), kDefault), TOTE_OK);
  // Parsing the second text must add to the entry and not replace what the first one stored, or
  // the full text would lack the access part.
  EXPECT_EQ(text_of(split.get(), kFull), full);

  // Text -> entries -> the same text, including non-ASCII names.
  const std::wstring canonical =
      L"user::rw-,group::r--,other::---,user:j\u00fcrgen:rwx:1001,group:wheel:r-x:0,mask::rwx,"
      L"default:user::rwx,default:user:bob:r--:1000";
  EntryPtr parsed = make_entry();
  // The text includes group:wheel with id 0. A real 0 has to survive the trip, as opposed to a
  // missing id, which is never written as 0.
  ASSERT_EQ(__tote_entry_acl_parse_w(parsed.get(), canonical.c_str(), kAccess), TOTE_OK);
  EXPECT_EQ(text_of(parsed.get(), kFull), canonical);
  int type, permset, tag, id;
  const char *name;
  tote_entry_acl_reset(parsed.get(), kAccess);
  // The first three calls return the entries from the mode, so after the fourth the variables
  // describe the named user.
  for (int i = 0; i < 4; i++) tote_entry_acl_next(parsed.get(), kAccess, &type, &permset, &tag, &id, &name);
  EXPECT_EQ(str(name), "j\xc3\xbcrgen");
  EXPECT_EQ(id, 1001);
}

// ---- File flags ----------------------------------------------------------

// The Linux table: the BSD names where the meaning is the same, the
// lsattr words for the rest, and only flags that can be archived.
TEST(EntryFflags, LinuxTableNamesInodeFlags) {
  EntryPtr e = make_entry();
  const char *text = "nodump,uchg";
  EXPECT_EQ(tote_entry_copy_fflags_text(e.get(), text), nullptr);
  // Starting from nonzero values proves that both results are really written, including the zero
  // for clear.
  unsigned long set = 9, clear = 9;
  tote_entry_fflags(e.get(), &set, &clear);
  EXPECT_EQ(set, static_cast<unsigned long>(FS_NODUMP_FL | FS_IMMUTABLE_FL));
  EXPECT_EQ(clear, 0u);
  EXPECT_EQ(str(tote_entry_fflags_text(e.get())), "nodump,uchg");  // kept as given

  const wchar_t *wide = L"  sappnd,arch";
  // Two blanks and "sappnd," take nine characters, so the returned pointer is at "arch", the first
  // word the table does not know.
  EXPECT_EQ(tote_entry_copy_fflags_text_w(e.get(), wide), wide + 9);
  tote_entry_fflags(e.get(), &set, &clear);
  // The known word before the unknown one still takes effect, and the new text replaces the flags
  // from the earlier call.
  EXPECT_EQ(set, static_cast<unsigned long>(FS_APPEND_FL));

  // Each row goes from bits to text and back. A cleared flag is written as the opposite word:
  // "nosappnd" for append, but "dump" for nodump, whose name already starts with "no".
  struct {
    unsigned long set, clear;
    const char *text;
  } const cases[] = {
      {FS_APPEND_FL | FS_IMMUTABLE_FL | FS_NODUMP_FL | FS_NOATIME_FL, 0,
       "sappnd,schg,nodump,noatime"},
      {0, FS_APPEND_FL, "nosappnd"},
      {0, FS_NODUMP_FL, "dump"},
      {FS_SYNC_FL | FS_NOCOW_FL, 0, "synchronous_updates,no_cow"},
      {FS_EXTENT_FL | FS_INDEX_FL, 0, nullptr},  // managed by the file system
  };
  for (const auto &c : cases) {
    tote_entry_set_fflags(e.get(), c.set, c.clear);
    const char *written = tote_entry_fflags_text(e.get());
    EXPECT_EQ(str(written), str(c.text)) << c.set << "/" << c.clear;
    // Flags without a name give a null text, so there is nothing to parse back.
    if (written == nullptr) continue;
    unsigned long parsed_set = 0, parsed_clear = 0;
    EXPECT_EQ(ae_strtofflags(written, &parsed_set, &parsed_clear), nullptr);
    EXPECT_EQ(parsed_set, c.set);
    EXPECT_EQ(parsed_clear, c.clear);
  }
  tote_entry_set_fflags(e.get(), 0, 0);
  EXPECT_EQ(tote_entry_fflags_text(e.get()), nullptr);
  // Blanks, commas and tabs only separate words, so a text made of nothing else has no unknown
  // word to report.
  EXPECT_EQ(tote_entry_copy_fflags_text(e.get(), " ,\t"), nullptr);
}

namespace {
// Names are listed in their "no" form. The third field holds the bits that this form clears and
// the shorter word sets; the fourth holds the bits that this form sets. So "nouchg" clears 0x2 and
// "uchg" sets it, while "nodump" sets 0x1.
const tote_fflag_name test_table[] = {
    {"nouchg", L"nouchg", 0x2, 0},
    {"nodump", L"nodump", 0, 0x1},
    {"noarch", L"noarch", 0x4, 0},
};
}  // namespace

TEST(EntryFflags, NamesMatchExactlyAndRoundTrip) {
  unsigned long set = 0, clear = 0;
  // "uchg" gives 0x2 and "nodump" 0x1, together 0x3 to set; "noarch" gives 0x4 to clear. Mixed
  // commas, blanks and tabs count as one separator.
  EXPECT_EQ(ae_strtofflags("uchg,nodump \tnoarch", &set, &clear, test_table), nullptr);
  EXPECT_EQ(set, 0x3u);
  EXPECT_EQ(clear, 0x4u);
  EXPECT_EQ(ae_fflagstostr(set, clear, test_table), "uchg,nodump,noarch");
  EXPECT_EQ(ae_fflagstostr(0, 0x2, test_table), "nouchg");
  // A bit that no row covers is left out, and the result is an empty string.
  EXPECT_EQ(ae_fflagstostr(0x8, 0, test_table), "");

  // Prefixes and longer words are unknown; the first one is reported.
  struct Case {
    const char *text;
    size_t unknown_at;  // offset of the reported name, or npos
  };
  const Case cases[] = {
      {"no", 0}, {"uch", 0}, {"uchgx", 0}, {"nouchgextra", 0}, {"dump,n", 5},
      {"dump", std::string::npos}, {"uchg,,bogus,worse", 6},
  };
  for (const Case &c : cases) {
    // A null pointer is passed for the clear bits, as only the position of the unknown word
    // matters here.
    const char *failed = ae_strtofflags(c.text, &set, nullptr, test_table);
    if (c.unknown_at == std::string::npos)
      EXPECT_EQ(failed, nullptr) << c.text;
    else
      EXPECT_EQ(failed, c.text + c.unknown_at) << c.text;
  }
  const wchar_t *wide = L"nouchg dum";
  // "nouchg " takes seven characters, so "dum" is reported at offset 7, while the word before it
  // has already been applied.
  EXPECT_EQ(ae_wcstofflags(wide, &set, &clear, test_table), wide + 7);
  EXPECT_EQ(clear, 0x2u);
}

// ---- Extended attributes --------------------------------------------------

TEST(EntryXattr, InsertionOrderThenWarn) {
  EntryPtr e = make_entry();
  tote_entry_xattr_add_entry(e.get(), "a", "1", 1);
  // The value begins with a zero byte, so the length given must be used; treating it as a C string
  // would store nothing.
  tote_entry_xattr_add_entry(e.get(), "b", "\0\x01\x02", 3);
  // A null value with a nonzero size is stored as a null value of size 0, as checked below, so a
  // reader never gets a length without data.
  tote_entry_xattr_add_entry(e.get(), "c", nullptr, 9);
  // An empty value is kept apart from a null one: its size is 0 too, but the pointer read back is
  // not null.
  tote_entry_xattr_add_entry(e.get(), "d", "", 0);
  ASSERT_EQ(tote_entry_xattr_reset(e.get()), 4);
  const char *name;
  const void *value;
  size_t size;
  ASSERT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "a");
  ASSERT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(std::string(static_cast<const char *>(value), size), std::string("\0\x01\x02", 3));
  ASSERT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "c");
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_OK);
  EXPECT_STREQ(name, "d");
  EXPECT_NE(value, nullptr);
  EXPECT_EQ(size, 0u);
  // This iteration ends with TOTE_WARN, unlike the ACL one, which ends with TOTE_EOF. The outputs
  // are cleared as well, so values of the last attribute do not linger.
  EXPECT_EQ(tote_entry_xattr_next(e.get(), &name, &value, &size), TOTE_WARN);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
  tote_entry_xattr_clear(e.get());
  EXPECT_EQ(tote_entry_xattr_count(e.get()), 0);
}
