/*
 * Hard-link resolver.  A writer feeds it every entry; entries that are
 * links to one file (same device and inode, link count above 1) are
 * rewritten to suit the archive format:
 *   tar:      the first link keeps the data, later ones become data-less
 *             hard links to it;
 *   mtree:    later links only note the target;
 *   old cpio: every link is stored in full;
 *   new cpio: every link but the last is stored without data, so entries
 *             are held back and handed out one step late, the last one
 *             carrying the data.
 * Groups are kept in a chained hash table on (dev XOR ino) that doubles
 * when it holds more than two groups per bucket.
 *
 * Ownership: the table owns each group's canonical clone and any held
 * entry; whatever is handed back through `entry` or `spare` belongs to the
 * caller and the table forgets it.
 */
#include <climits>

#include "core/tote_entry_private.h"
#include "core/tote_private.h"

namespace {

constexpr size_t initial_buckets = 1024;

int entry_hash(tote_entry *entry) {
  const uint64_t mixed =
      static_cast<uint64_t>(tote_entry_dev(entry)) ^ static_cast<uint64_t>(tote_entry_ino64(entry));
  return static_cast<int32_t>(static_cast<uint32_t>(mixed));
}

size_t bucket_index(int hash, size_t buckets) {
  return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(hash)) % buckets);
}

void grow(tote_entry_linkresolver *resolver) {
  std::vector<std::list<tote_links_entry>> bigger;
  try {
    bigger.resize(resolver->buckets.size() * 2);
  } catch (...) {
    return; /* keep the old table */
  }
  for (std::list<tote_links_entry> &bucket : resolver->buckets) {
    while (!bucket.empty()) {
      std::list<tote_links_entry> &target = bigger[bucket_index(bucket.front().hash, bigger.size())];
      target.splice(target.begin(), bucket, bucket.begin());
    }
  }
  resolver->buckets.swap(bigger);
  resolver->flush_cursor = 0;
}

/* Finds the entry's group and counts one link off it.  A group whose last
 * expected link has arrived leaves the table and becomes the spare, valid
 * until the next operation. */
tote_links_entry *find_entry(tote_entry_linkresolver *resolver, tote_entry *entry) {
  resolver->spare.clear();
  const int hash = entry_hash(entry);
  const dev_t dev = tote_entry_dev(entry);
  const int64_t ino = tote_entry_ino64(entry);
  std::list<tote_links_entry> &bucket = resolver->buckets[bucket_index(hash, resolver->buckets.size())];
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (it->hash != hash || tote_entry_dev(it->canonical.get()) != dev ||
        tote_entry_ino64(it->canonical.get()) != ino)
      continue;
    it->links--;
    if (it->links >= 1) return &*it;
    resolver->spare.splice(resolver->spare.begin(), bucket, it);
    resolver->number_entries--;
    return &resolver->spare.front();
  }
  return nullptr;
}

/* Starts a group with the entry as its first link; none when memory is
 * short (the entry is then treated as unlinked). */
tote_links_entry *insert_entry(tote_entry_linkresolver *resolver, tote_entry *entry) {
  tote_entry_ptr canonical(tote_entry_clone(entry));
  if (!canonical) return nullptr;
  if (resolver->number_entries > resolver->buckets.size() * 2) grow(resolver);
  const int hash = entry_hash(entry);
  std::list<tote_links_entry> &bucket = resolver->buckets[bucket_index(hash, resolver->buckets.size())];
  try {
    bucket.emplace_front();
  } catch (...) {
    return nullptr;
  }
  tote_links_entry &node = bucket.front();
  node.canonical = std::move(canonical);
  node.hash = hash;
  const unsigned int nlink = tote_entry_nlink(entry);
  node.links = nlink > static_cast<unsigned int>(INT_MAX) ? INT_MAX - 1 : static_cast<int>(nlink) - 1;
  resolver->number_entries++;
  resolver->flush_cursor = 0;
  return &node;
}

/* Turns an entry into a data-less link to the group's first name. */
void link_to_canonical(tote_entry *entry, tote_entry *canonical, bool keep_size) {
  if (!keep_size) tote_entry_unset_size(entry);
  entry->hardlink = canonical->pathname;
  if (entry->hardlink.aes_set != 0)
    entry->set_flags |= AE_SET_HARDLINK;
  else
    entry->set_flags &= ~AE_SET_HARDLINK;
}

/* End of archive: hands out one held entry, discarding groups that hold
 * none, until the table is empty. */
tote_entry *flush_one(tote_entry_linkresolver *resolver) {
  resolver->spare.clear();
  for (size_t i = resolver->flush_cursor; i < resolver->buckets.size(); i++) {
    std::list<tote_links_entry> &bucket = resolver->buckets[i];
    while (!bucket.empty()) {
      resolver->spare.splice(resolver->spare.begin(), bucket, bucket.begin());
      resolver->number_entries--;
      resolver->flush_cursor = i;
      tote_entry *held = resolver->spare.front().entry.release();
      if (held != nullptr) return held;
      resolver->spare.clear();
    }
  }
  resolver->flush_cursor = resolver->buckets.size();
  return nullptr;
}

}  // namespace

struct tote_entry_linkresolver *tote_entry_linkresolver_new(void) noexcept {
  return __tote_guarded<struct tote_entry_linkresolver *>(nullptr, nullptr, [&]() -> struct tote_entry_linkresolver * {
    auto resolver = std::make_unique<tote_entry_linkresolver>();
    resolver->buckets.resize(initial_buckets);
    return resolver.release();
  });
}

void tote_entry_linkresolver_set_strategy(struct tote_entry_linkresolver *resolver, int format_code) noexcept {
  __tote_guarded_void(nullptr, [&] {
    const int family = format_code & TOTE_FORMAT_BASE_MASK;
    if (family == TOTE_FORMAT_MTREE)
      resolver->strategy = TOTE_ENTRY_LINKIFY_LIKE_MTREE;
    else if (format_code == TOTE_FORMAT_CPIO_SVR4_NOCRC || format_code == TOTE_FORMAT_CPIO_SVR4_CRC)
      resolver->strategy = TOTE_ENTRY_LINKIFY_LIKE_NEW_CPIO;
    else if (family == TOTE_FORMAT_CPIO || family == TOTE_FORMAT_ZIP ||
             family == TOTE_FORMAT_AR)
      // Zip and ar have no hard-link entries: a data-less second name
      // would come back as an empty file, so every name carries the data.
      resolver->strategy = TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO;
    else
      resolver->strategy = TOTE_ENTRY_LINKIFY_LIKE_TAR;
  });
}

void tote_entry_linkify(struct tote_entry_linkresolver *resolver, struct tote_entry **e,
                        struct tote_entry **f) noexcept {
  __tote_guarded_void(nullptr, [&] {
    *f = nullptr;
    if (*e == nullptr) {
      *e = flush_one(resolver);
      return;
    }
    tote_entry *entry = *e;
    /* An unset link count (0) is not a link group: formats without inode
     * numbers would otherwise pair every member with the first. */
    if (tote_entry_nlink(entry) <= 1) return;
    const mode_t type = tote_entry_filetype(entry);
    if (type == AE_IFDIR || type == AE_IFBLK || type == AE_IFCHR) return;

    switch (resolver->strategy) {
      case TOTE_ENTRY_LINKIFY_LIKE_TAR:
      case TOTE_ENTRY_LINKIFY_LIKE_MTREE: {
        const bool keep_size = resolver->strategy == TOTE_ENTRY_LINKIFY_LIKE_MTREE;
        tote_links_entry *group = find_entry(resolver, entry);
        if (group != nullptr)
          link_to_canonical(entry, group->canonical.get(), keep_size);
        else
          insert_entry(resolver, entry);
        return;
      }
      case TOTE_ENTRY_LINKIFY_LIKE_NEW_CPIO: {
        tote_links_entry *group = find_entry(resolver, entry);
        if (group != nullptr) {
          tote_entry_ptr previous = std::move(group->entry);
          group->entry.reset(entry);
          if (previous) link_to_canonical(previous.get(), group->canonical.get(), false);
          *e = previous.release();
          /* The last link: the group is done and the entry just taken in
           * carries the data. */
          if (group->links < 1) *f = group->entry.release();
          return;
        }
        tote_links_entry *node = insert_entry(resolver, entry);
        if (node == nullptr) return; /* passes through unlinked */
        node->entry.reset(entry);
        *e = nullptr;
        return;
      }
      default: /* old cpio: every link in full */
        return;
    }
  });
}

void tote_entry_linkresolver_free(struct tote_entry_linkresolver *resolver) noexcept {
  __tote_guarded_void(nullptr, [&] {
    std::unique_ptr<tote_entry_linkresolver> owned(resolver);
  });
}
