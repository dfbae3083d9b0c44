/*
 * Standard user and group lookups with their caches.
 *
 * Extraction maps the names stored in an archive to local IDs: 127
 * buckets hold (name, hash of the name, ID); a bucket keeps the last name
 * that hashed into it, found or not, so repeated names cost one query.
 * Reading from disk maps IDs to names: 127 buckets hold (ID, name) with a
 * marker for an ID known to have no name.
 *
 * The system databases are queried with the reentrant calls, whose
 * buffer grows by doubling while the answer is ERANGE.
 */
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <vector>

#include "core/tote_private.h"
#include "disk/tote_disk_lookup.h"

namespace {

constexpr size_t kBuckets = 127;
/* A database record larger than this is treated as absent. */
constexpr size_t kMaxQueryBuffer = 1U << 20;

enum class Database { Users, Groups };

/* ---- Name to ID --------------------------------------------------------- */

struct IdBucket {
  bool used = false;
  std::string name;
  uint32_t hash = 0;
  int64_t id = 0;
};

struct IdCache {
  IdBucket buckets[kBuckets];
  int queries = 0;
};

/* Looks `name` up; true with *id set when the database has it. */
bool query_id(Database database, const char *name, int64_t *id) {
  std::vector<char> buffer(128);
  for (;;) {
    int rc;
    bool found = false;
    if (database == Database::Users) {
      struct passwd record;
      struct passwd *result = nullptr;
      rc = getpwnam_r(name, &record, buffer.data(), buffer.size(), &result);
      if (rc == 0 && result != nullptr) {
        *id = static_cast<int64_t>(result->pw_uid);
        found = true;
      }
    } else {
      struct group record;
      struct group *result = nullptr;
      rc = getgrnam_r(name, &record, buffer.data(), buffer.size(), &result);
      if (rc == 0 && result != nullptr) {
        *id = static_cast<int64_t>(result->gr_gid);
        found = true;
      }
    }
    if (rc == EINTR) continue;
    if (rc != ERANGE) return found;
    if (buffer.size() >= kMaxQueryBuffer) return false;
    buffer.resize(buffer.size() * 2);
  }
}

int64_t lookup_id(void *private_data, Database database, const char *name,
                  int64_t archived_id) {
  if (private_data == nullptr || name == nullptr || name[0] == '\0') return archived_id;
  auto *cache = static_cast<IdCache *>(private_data);
  uint32_t h = __tote_disk_name_hash(name);
  IdBucket &bucket = cache->buckets[h % kBuckets];
  if (bucket.used && bucket.hash == h && bucket.name == name) return bucket.id;

  bucket.used = true;
  bucket.name = name;
  bucket.hash = h;
  int64_t id = archived_id;
  ++cache->queries;
  if (!query_id(database, name, &id)) id = archived_id;
  bucket.id = id;
  return id;
}

/* ---- ID to name --------------------------------------------------------- */

struct NameBucket {
  enum class Kind { Empty, Named, NoName } kind = Kind::Empty;
  int64_t id = 0;
  std::string name;
};

}  // namespace

struct tote_disk_name_cache {
  struct tote *handle = nullptr;  /* for error reports; not owned */
  std::vector<char> buffer;       /* grows on first use */
  int probes = 0;
  int hits = 0;
  NameBucket buckets[kBuckets];
};

namespace {

/* The name for `id`, or false when there is none (or the query failed). */
bool query_name(tote_disk_name_cache *cache, Database database, int64_t id,
                std::string *name) {
  if (cache->buffer.empty()) cache->buffer.resize(256);
  for (;;) {
    int rc;
    const char *found = nullptr;
    struct passwd user;
    struct group group;
    if (database == Database::Users) {
      struct passwd *result = nullptr;
      rc = getpwuid_r(static_cast<uid_t>(id), &user, cache->buffer.data(),
                      cache->buffer.size(), &result);
      if (rc == 0 && result != nullptr) found = result->pw_name;
    } else {
      struct group *result = nullptr;
      rc = getgrgid_r(static_cast<gid_t>(id), &group, cache->buffer.data(),
                      cache->buffer.size(), &result);
      if (rc == 0 && result != nullptr) found = result->gr_name;
    }
    if (rc == EINTR) continue;
    if (rc == ERANGE && cache->buffer.size() < kMaxQueryBuffer) {
      cache->buffer.resize(cache->buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      if (cache->handle != nullptr) {
        tote_set_error(cache->handle, rc,
                       database == Database::Users ? "Can't lookup user for id %d"
                                                   : "Can't lookup group for id %d",
                       static_cast<int>(id));
      }
      return false;
    }
    if (found == nullptr) return false;
    *name = found;
    return true;
  }
}

const char *lookup_name(void *private_data, Database database, int64_t id) {
  if (private_data == nullptr) return nullptr;
  auto *cache = static_cast<tote_disk_name_cache *>(private_data);
  ++cache->probes;
  /* The ID as an unsigned number, so negative IDs land in a bucket too. */
  NameBucket &bucket = cache->buckets[static_cast<uint64_t>(id) % kBuckets];
  if (bucket.kind != NameBucket::Kind::Empty && bucket.id == id) {
    ++cache->hits;
    return bucket.kind == NameBucket::Kind::Named ? bucket.name.c_str() : nullptr;
  }
  bucket.kind = NameBucket::Kind::Empty;
  bucket.name.clear();

  std::string name;
  bucket.id = id;
  if (query_name(cache, database, id, &name)) {
    bucket.kind = NameBucket::Kind::Named;
    bucket.name = std::move(name);
    return bucket.name.c_str();
  }
  bucket.kind = NameBucket::Kind::NoName;
  return nullptr;
}

}  // namespace

/* System V ELF hash of the name, each character taken as a signed byte. */
uint32_t __tote_disk_name_hash(const char *name) {
  uint32_t h = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    uint32_t g = h & 0xF0000000U;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

void *__tote_disk_id_cache_new(void) {
  try {
    return std::make_unique<IdCache>().release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int64_t __tote_disk_lookup_uid(void *cache, const char *name, int64_t archived_id) {
  try {
    return lookup_id(cache, Database::Users, name, archived_id);
  } catch (const std::bad_alloc &) {
    return archived_id;
  }
}

int64_t __tote_disk_lookup_gid(void *cache, const char *name, int64_t archived_id) {
  try {
    return lookup_id(cache, Database::Groups, name, archived_id);
  } catch (const std::bad_alloc &) {
    return archived_id;
  }
}

void __tote_disk_id_cache_free(void *cache) {
  std::unique_ptr<IdCache> owned(static_cast<IdCache *>(cache));
}

int __tote_disk_id_cache_queries(void *cache) {
  return cache == nullptr ? 0 : static_cast<IdCache *>(cache)->queries;
}

struct tote_disk_name_cache *__tote_disk_name_cache_new(struct tote *handle) {
  try {
    auto cache = std::make_unique<tote_disk_name_cache>();
    cache->handle = handle;
    return cache.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

const char *__tote_disk_lookup_uname(void *cache, int64_t id) {
  try {
    return lookup_name(cache, Database::Users, id);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

const char *__tote_disk_lookup_gname(void *cache, int64_t id) {
  try {
    return lookup_name(cache, Database::Groups, id);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void __tote_disk_name_cache_free(void *cache) {
  std::unique_ptr<tote_disk_name_cache> owned(static_cast<tote_disk_name_cache *>(cache));
}

int __tote_disk_name_cache_probes(const struct tote_disk_name_cache *cache) {
  return cache == nullptr ? 0 : cache->probes;
}

int __tote_disk_name_cache_hits(const struct tote_disk_name_cache *cache) {
  return cache == nullptr ? 0 : cache->hits;
}
