// Hard-link resolver: each strategy on three-link groups, pass-through
// rules, held entries and the end-of-archive flush, table growth, and
// ownership of everything handed in and out (checked by the sanitizers).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tote_entry_private.h"
#include "entry_test_util.h"
#include "tote.h"
#include "tote_entry.h"

using namespace entry_test;

namespace {

using ResolverPtr = tote_test::LinkResolver;

ResolverPtr make_resolver(int format) {
  ResolverPtr r(tote_entry_linkresolver_new());
  // An ASSERT would not compile here, because it returns without a value and this function has to
  // return one.
  EXPECT_NE(r, nullptr);
  tote_entry_linkresolver_set_strategy(r.get(), format);
  return r;
}

// Device and inode together identify a file, and nlink tells the resolver how many names to
// expect. The size is always set, so that describe() shows whether the resolver removed it.
EntryPtr file(const char *path, int64_t ino, unsigned nlink, mode_t mode = AE_IFREG | 0644,
              dev_t dev = 7) {
  EntryPtr e = make_entry();
  tote_entry_copy_pathname(e.get(), path);
  tote_entry_set_mode(e.get(), mode);
  tote_entry_set_dev(e.get(), dev);
  tote_entry_set_ino64(e.get(), ino);
  tote_entry_set_nlink(e.get(), nlink);
  tote_entry_set_size(e.get(), 100);
  return e;
}

// What the writer would emit after feeding one entry (or none to flush),
// in order, each owned by the test.
std::vector<EntryPtr> feed(tote_entry_linkresolver *r, EntryPtr in) {
  tote_entry *original = in.release();
  tote_entry *entry = original;
  tote_entry *spare = nullptr;
  // Both pointers may be changed by the call. A null entry afterwards means that the resolver is
  // holding it, and spare receives a second entry when two come out at once.
  tote_entry_linkify(r, &entry, &spare);
  std::vector<EntryPtr> out;
  if (entry) out.emplace_back(entry);
  if (spare) out.emplace_back(spare);
  return out;
}

// An entry that carries data prints its size, and a link prints "->" and its target. The expected
// lines can thus show both what was emitted and in which form.
std::string describe(tote_entry *e) {
  std::string text = str(tote_entry_pathname(e));
  if (tote_entry_size_is_set(e)) text += " size=" + std::to_string(tote_entry_size(e));
  if (tote_entry_hardlink(e)) text += " ->" + std::string(tote_entry_hardlink(e));
  return text;
}

std::vector<std::string> describe(const std::vector<EntryPtr> &entries) {
  std::vector<std::string> out;
  for (const EntryPtr &e : entries) out.push_back(describe(e.get()));
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LinkResolver, StrategyFromFormatCode) {
  struct Case {
    int format;
    int strategy;
  };
  // The mtree row with extra low bits gives the same strategy as the plain code, whereas within
  // cpio the exact variant decides: the two SVR4 codes hold links back and the others do not.
  const Case cases[] = {
      {TOTE_FORMAT_TAR_USTAR, TOTE_ENTRY_LINKIFY_LIKE_TAR},
      {TOTE_FORMAT_TAR_PAX_RESTRICTED, TOTE_ENTRY_LINKIFY_LIKE_TAR},
      {TOTE_FORMAT_ZIP, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},  // no hard links in zip
      {TOTE_FORMAT_SHAR_BASE, TOTE_ENTRY_LINKIFY_LIKE_TAR},
      {TOTE_FORMAT_AR_GNU, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},  // nor in ar
      {TOTE_FORMAT_AR_BSD, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},
      {TOTE_FORMAT_MTREE, TOTE_ENTRY_LINKIFY_LIKE_MTREE},
      {TOTE_FORMAT_MTREE | 3, TOTE_ENTRY_LINKIFY_LIKE_MTREE},
      {TOTE_FORMAT_CPIO_POSIX, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},
      {TOTE_FORMAT_CPIO_BIN_LE, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},
      {TOTE_FORMAT_CPIO, TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO},
      {TOTE_FORMAT_CPIO_SVR4_NOCRC, TOTE_ENTRY_LINKIFY_LIKE_NEW_CPIO},
      {TOTE_FORMAT_CPIO_SVR4_CRC, TOTE_ENTRY_LINKIFY_LIKE_NEW_CPIO},
  };
  // A resolver whose strategy was never set behaves like tar and starts with 1024 buckets, the
  // figure that TableGrowsPastTwoGroupsPerBucket builds on.
  ResolverPtr r(tote_entry_linkresolver_new());
  EXPECT_EQ(r->strategy, TOTE_ENTRY_LINKIFY_LIKE_TAR);
  EXPECT_EQ(r->buckets.size(), 1024u);
  for (const Case &c : cases) {
    tote_entry_linkresolver_set_strategy(r.get(), c.format);
    EXPECT_EQ(r->strategy, c.strategy) << std::hex << c.format;
  }
  // Freeing a null resolver is allowed.
  tote_entry_linkresolver_free(nullptr);
}

TEST(LinkResolver, TarThreeLinks) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_TAR_PAX_RESTRICTED);
  EXPECT_EQ(describe(feed(r.get(), file("A", 10, 3))), Lines{"A size=100"});
  EXPECT_EQ(r->number_entries, 1u);
  // Later names lose their size and refer to the first one, so the data is stored once.
  EXPECT_EQ(describe(feed(r.get(), file("B", 10, 3))), Lines{"B ->A"});
  EXPECT_EQ(describe(feed(r.get(), file("C", 10, 3))), Lines{"C ->A"});
  EXPECT_EQ(r->number_entries, 0u);  // retired after the last link
  // A fourth name for the same inode starts over with its data.
  EXPECT_EQ(describe(feed(r.get(), file("D", 10, 3))), Lines{"D size=100"});
  // Same inode on another device is another file.
  EXPECT_EQ(describe(feed(r.get(), file("E", 10, 3, AE_IFREG | 0644, 8))), Lines{"E size=100"});
  // The groups of D and E are still open, but tar keeps no entries back, so the flush has nothing
  // to return.
  EXPECT_TRUE(feed(r.get(), nullptr).empty());
}

TEST(LinkResolver, MtreeKeepsSizes) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_MTREE);
  EXPECT_EQ(describe(feed(r.get(), file("A", 10, 3))), Lines{"A size=100"});
  EXPECT_EQ(describe(feed(r.get(), file("B", 10, 3))), Lines{"B size=100 ->A"});
  EXPECT_EQ(describe(feed(r.get(), file("C", 10, 3))), Lines{"C size=100 ->A"});
}

TEST(LinkResolver, OldCpioPassesEveryLinkInFull) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_CPIO_POSIX);
  for (const char *name : {"A", "B", "C"})
    EXPECT_EQ(describe(feed(r.get(), file(name, 10, 3))), Lines{std::string(name) + " size=100"});
  // Nothing was recorded, since this strategy does not need to recognise earlier links.
  EXPECT_EQ(r->number_entries, 0u);
}

TEST(LinkResolver, NewCpioHoldsUntilTheLastLink) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_CPIO_SVR4_NOCRC);
  // The data must go with the last name, and the resolver cannot know yet whether this is it, so
  // the entry is held.
  EXPECT_TRUE(feed(r.get(), file("A", 10, 3)).empty());
  // B takes the held place and pushes A out. The link target is the first name of the group, so A
  // refers to itself and has no size.
  EXPECT_EQ(describe(feed(r.get(), file("B", 10, 3))), Lines{"A ->A"});
  // The third of three links completes the group, so the held B and C come out together and C
  // alone keeps the data.
  EXPECT_EQ(describe(feed(r.get(), file("C", 10, 3))), (Lines{"B ->A", "C size=100"}));
  EXPECT_EQ(r->number_entries, 0u);
  EXPECT_TRUE(feed(r.get(), nullptr).empty());
}

TEST(LinkResolver, NewCpioInterleavedGroups) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_CPIO_SVR4_CRC);
  EXPECT_TRUE(feed(r.get(), file("A1", 1, 2)).empty());
  EXPECT_TRUE(feed(r.get(), file("B1", 2, 2)).empty());
  // A file with one link passes straight through and does not disturb the two groups being held.
  EXPECT_EQ(describe(feed(r.get(), file("plain", 3, 1))), Lines{"plain size=100"});
  EXPECT_EQ(describe(feed(r.get(), file("A2", 1, 2))), (Lines{"A1 ->A1", "A2 size=100"}));
  EXPECT_EQ(describe(feed(r.get(), file("B2", 2, 2))), (Lines{"B1 ->B1", "B2 size=100"}));
}

// Links whose group never completes come out at the end, each with data.
TEST(LinkResolver, NewCpioFlushesIncompleteGroups) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_CPIO_SVR4_NOCRC);
  EXPECT_TRUE(feed(r.get(), file("lonely", 20, 2)).empty());
  EXPECT_TRUE(feed(r.get(), file("X", 30, 3)).empty());
  // Only the newest entry of a group is held, so Y replaces X here and is what the flush below
  // returns.
  EXPECT_EQ(describe(feed(r.get(), file("Y", 30, 3))), Lines{"X ->X"});
  Lines flushed;
  // Each flush call gives back at most one entry, so it has to be repeated until nothing comes
  // out.
  for (;;) {
    std::vector<EntryPtr> out = feed(r.get(), nullptr);
    if (out.empty()) break;
    ASSERT_EQ(out.size(), 1u);
    flushed.push_back(describe(out[0].get()));
  }
  // The flush order depends on where the groups sit in the table, so the names are sorted before
  // comparing.
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, (Lines{"Y size=100", "lonely size=100"}));
  EXPECT_EQ(r->number_entries, 0u);
  EXPECT_TRUE(feed(r.get(), nullptr).empty());
}

// Groups that hold nothing must not end the flush while held entries
// remain elsewhere in the table.
TEST(LinkResolver, FlushSkipsGroupsWithoutHeldEntries) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_TAR_USTAR);
  // These groups are recorded with no entry held, and the change of strategy below puts a held one
  // among them.
  for (int i = 0; i < 5; i++) feed(r.get(), file("tar-style", 100 + i, 2));
  tote_entry_linkresolver_set_strategy(r.get(), TOTE_FORMAT_CPIO_SVR4_NOCRC);
  EXPECT_TRUE(feed(r.get(), file("held", 2000, 2)).empty());
  std::vector<EntryPtr> out = feed(r.get(), nullptr);
  EXPECT_EQ(describe(out), Lines{"held size=100"});
  EXPECT_TRUE(feed(r.get(), nullptr).empty());
  // The flush has also discarded the five groups that held nothing.
  EXPECT_EQ(r->number_entries, 0u);
}

// Freeing a resolver that still holds entries releases them (the leak
// checker would report otherwise).
TEST(LinkResolver, FreeReleasesHeldEntries) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_CPIO_SVR4_NOCRC);
  EXPECT_TRUE(feed(r.get(), file("A", 1, 3)).empty());
  EXPECT_EQ(feed(r.get(), file("B", 1, 3)).size(), 1u);
  // When the resolver goes out of scope it still holds B, which replaced A, and C.
  EXPECT_TRUE(feed(r.get(), file("C", 2, 2)).empty());
}

TEST(LinkResolver, NonLinksPassUnchangedUnderEveryStrategy) {
  const int formats[] = {TOTE_FORMAT_TAR_USTAR, TOTE_FORMAT_MTREE, TOTE_FORMAT_CPIO_POSIX,
                         TOTE_FORMAT_CPIO_SVR4_NOCRC};
  struct Case {
    const char *name;
    mode_t mode;
    unsigned nlink;
  };
  const Case cases[] = {
      {"dir", AE_IFDIR | 0755, 5},
      {"chr", AE_IFCHR | 0600, 2},
      {"blk", AE_IFBLK | 0600, 2},
      {"single", AE_IFREG | 0644, 1},
      {"unset", AE_IFREG | 0644, 0},  // formats without link counts
  };
  for (int format : formats) {
    ResolverPtr r = make_resolver(format);
    // All rows share one device and inode. If the first round had recorded any of them, the second
    // would turn it into a link.
    for (int round = 0; round < 2; round++)
      for (const Case &c : cases)
        EXPECT_EQ(describe(feed(r.get(), file(c.name, 1, c.nlink, c.mode))),
                  Lines{std::string(c.name) + " size=100"})
            << std::hex << format;
    EXPECT_EQ(r->number_entries, 0u);
  }
}

TEST(LinkResolver, TableGrowsPastTwoGroupsPerBucket) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_TAR_USTAR);
  // Growth is checked against twice the bucket count, 2048. Group 2049 still goes into the old
  // table; the next one finds 2049 groups there, and the table doubles first.
  for (int i = 0; i < 2049; i++) feed(r.get(), file("first", i, 2));
  EXPECT_EQ(r->buckets.size(), 1024u);
  EXPECT_EQ(r->number_entries, 2049u);
  feed(r.get(), file("first", 2049, 2));
  EXPECT_EQ(r->buckets.size(), 2048u);
  EXPECT_EQ(r->number_entries, 2050u);
  // Every group is still found after the move.
  for (int i = 0; i < 2050; i++) {
    // This is the second of two links, so each match also retires its group and the count ends at
    // 0.
    std::vector<EntryPtr> out = feed(r.get(), file("second", i, 2));
    ASSERT_EQ(describe(out), Lines{"second ->first"}) << i;
  }
  EXPECT_EQ(r->number_entries, 0u);
}

// Hash collisions (dev XOR ino equal) do not merge different files.
TEST(LinkResolver, CollidingHashesStayApart) {
  ResolverPtr r = make_resolver(TOTE_FORMAT_TAR_USTAR);
  // 5 XOR 3 and 3 XOR 5 are both 6, so the two files share a hash. Both groups are open when A2
  // and B2 arrive, and only comparing device and inode themselves links each to the right one.
  EXPECT_EQ(describe(feed(r.get(), file("A", 0x5, 2, AE_IFREG | 0644, 0x3))), Lines{"A size=100"});
  EXPECT_EQ(describe(feed(r.get(), file("B", 0x3, 2, AE_IFREG | 0644, 0x5))), Lines{"B size=100"});
  EXPECT_EQ(describe(feed(r.get(), file("A2", 0x5, 2, AE_IFREG | 0644, 0x3))), Lines{"A2 ->A"});
  EXPECT_EQ(describe(feed(r.get(), file("B2", 0x3, 2, AE_IFREG | 0644, 0x5))), Lines{"B2 ->B"});
}
