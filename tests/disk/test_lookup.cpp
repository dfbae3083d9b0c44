// Standard user and group lookups: the name hash, the name-to-ID cache
// used by extraction and the ID-to-name cache used when reading from disk.
#include <gtest/gtest.h>

#include <string>

#include "disk/tote_disk_lookup.h"
#include "disk_test_util.h"

namespace {

TEST(DiskLookup, NameHashTable) {
  // Worked by hand from the shift-add-fold definition.
  struct Case {
    const char *name;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0x61},
      {"ab", 0x672},               // 0x61 << 4 + 0x62
      {"root", 0x79664},           // ((('r'<<4)+'o')<<4+'o')<<4+'t'
      {"abcdefgh", 0x89abaa8},     // folds the top nibble back in
      {"\xff", 0x0fffff0fU},       // characters are signed bytes: -1, then folded
  };
  for (const auto &c : cases) EXPECT_EQ(__tote_disk_name_hash(c.name), c.hash) << c.name;
}

TEST(DiskLookup, NameToIdCache) {
  void *cache = __tote_disk_id_cache_new();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(__tote_disk_lookup_uid(cache, "root", 999), 0);
  EXPECT_EQ(__tote_disk_lookup_uid(cache, "root", 999), 0);
  EXPECT_EQ(__tote_disk_id_cache_queries(cache), 1);  // the second came from the cache
  EXPECT_EQ(__tote_disk_lookup_uid(cache, "", 42), 42);
  EXPECT_EQ(__tote_disk_lookup_uid(cache, nullptr, 43), 43);
  EXPECT_EQ(__tote_disk_lookup_uid(cache, "no-such-user-for-tote-tests", 44), 44);
  EXPECT_EQ(__tote_disk_lookup_uid(cache, "no-such-user-for-tote-tests", 44), 44);
  EXPECT_EQ(__tote_disk_id_cache_queries(cache), 2);  // unknown names are cached too
  __tote_disk_id_cache_free(cache);

  void *groups = __tote_disk_id_cache_new();
  EXPECT_EQ(__tote_disk_lookup_gid(groups, "root", 5), 0);
  EXPECT_EQ(__tote_disk_lookup_gid(groups, "no-such-group-for-tote-tests", 777), 777);
  __tote_disk_id_cache_free(groups);
}

TEST(DiskLookup, CollidingNamesAlternateInOneBucket) {
  // Two names in one bucket: the second lookup of a name queries again
  // only because the other took the bucket in between.
  std::string first = "ga", second;
  const uint32_t bucket = __tote_disk_name_hash(first.c_str()) % 127;
  for (char c1 = 'a'; c1 <= 'z' && second.empty(); ++c1)
    for (char c2 = 'a'; c2 <= 'z' && second.empty(); ++c2) {
      std::string candidate = std::string("g") + c1 + c2;
      if (__tote_disk_name_hash(candidate.c_str()) % 127 == bucket) second = candidate;
    }
  ASSERT_FALSE(second.empty());
  void *cache = __tote_disk_id_cache_new();
  __tote_disk_lookup_gid(cache, first.c_str(), 1);
  __tote_disk_lookup_gid(cache, second.c_str(), 2);
  __tote_disk_lookup_gid(cache, first.c_str(), 1);
  EXPECT_EQ(__tote_disk_id_cache_queries(cache), 3);
  __tote_disk_lookup_gid(cache, first.c_str(), 1);
  EXPECT_EQ(__tote_disk_id_cache_queries(cache), 3);
  __tote_disk_id_cache_free(cache);
}

TEST(DiskLookup, IdToNameCache) {
  tote_disk_name_cache *cache = __tote_disk_name_cache_new(nullptr);
  ASSERT_NE(cache, nullptr);
  EXPECT_STREQ(__tote_disk_lookup_uname(cache, 0), "root");
  EXPECT_STREQ(__tote_disk_lookup_uname(cache, 0), "root");
  EXPECT_EQ(__tote_disk_name_cache_probes(cache), 2);
  EXPECT_EQ(__tote_disk_name_cache_hits(cache), 1);
  // An ID without a name is remembered as such.
  EXPECT_EQ(__tote_disk_lookup_uname(cache, 1999999), nullptr);
  EXPECT_EQ(__tote_disk_lookup_uname(cache, 1999999), nullptr);
  EXPECT_EQ(__tote_disk_name_cache_hits(cache), 2);
  // 5 and 132 share a bucket: alternating lookups always query.
  __tote_disk_lookup_gname(cache, 5);
  __tote_disk_lookup_gname(cache, 132);
  __tote_disk_lookup_gname(cache, 5);
  EXPECT_EQ(__tote_disk_name_cache_hits(cache), 2);
  EXPECT_EQ(__tote_disk_lookup_gname(cache, -1), nullptr);
  __tote_disk_name_cache_free(cache);
}

struct CountingLookup {
  int calls = 0;
  int cleanups = 0;
};

int64_t add_thousand(void *data, const char *, int64_t id) {
  ++static_cast<CountingLookup *>(data)->calls;
  return id + 1000;
}
void count_cleanup(void *data) { ++static_cast<CountingLookup *>(data)->cleanups; }

class DiskLookupHandle : public disk_test::InTempDir {};

TEST_F(DiskLookupHandle, CallbacksAndTheirCleanup) {
  CountingLookup users, groups, replaced;
  {
    disk_test::Handle a = disk_test::make_disk(geteuid() == 0 ? TOTE_EXTRACT_OWNER : 0);
    tote_write_disk_set_user_lookup(a.get(), &replaced, add_thousand, count_cleanup);
    tote_write_disk_set_user_lookup(a.get(), &users, add_thousand, count_cleanup);
    EXPECT_EQ(replaced.cleanups, 1);  // replacing releases the old data
    tote_write_disk_set_group_lookup(a.get(), &groups, add_thousand, count_cleanup);
    disk_test::Entry f = disk_test::file_entry("f", 0644, "");
    tote_entry_set_uid(f.get(), 1);
    tote_entry_set_gid(f.get(), 2);
    EXPECT_EQ(disk_test::put(a.get(), f.get()).finish, TOTE_OK);
    if (geteuid() == 0) {
      EXPECT_EQ(users.calls, 1);
      EXPECT_EQ(disk_test::lstat_of("f").st_uid, 1001u);
      EXPECT_EQ(disk_test::lstat_of("f").st_gid, 1002u);
    }
    EXPECT_EQ(users.cleanups, 0);
  }
  EXPECT_EQ(users.cleanups, 1);
  EXPECT_EQ(groups.cleanups, 1);
  EXPECT_EQ(replaced.cleanups, 1);
}

}  // namespace
