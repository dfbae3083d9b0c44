/*
 * The standard user and group lookups (tote_disk_lookup.cpp): name to ID
 * for extraction (the write-to-disk handle), ID to name for reading
 * entries from disk (the read-from-disk handle).
 */
#ifndef TOTE_DISK_LOOKUP_H_INCLUDED
#define TOTE_DISK_LOOKUP_H_INCLUDED

#include <cstdint>

struct tote;

/* Name to ID, for extraction: a cache of 127 buckets keyed by the name's
 * hash.  An empty or missing name, or one the system database does not
 * know, yields the archived ID.  The new call returns null when out of
 * memory; the free call accepts null. */
void *__tote_disk_id_cache_new(void);
int64_t __tote_disk_lookup_uid(void *cache, const char *name, int64_t archived_id);
int64_t __tote_disk_lookup_gid(void *cache, const char *name, int64_t archived_id);
void __tote_disk_id_cache_free(void *cache);
/* Database queries made by a cache so far (tests use it to see hits). */
int __tote_disk_id_cache_queries(void *cache);
/* The hash that picks the bucket. */
uint32_t __tote_disk_name_hash(const char *name);

/* ID to name, for reading from disk: 127 buckets keyed by ID modulo 127.
 * Failures of the system database are reported on `handle` ("Can't
 * lookup user for id %d").  The name belongs to the cache. */
struct tote_disk_name_cache;
struct tote_disk_name_cache *__tote_disk_name_cache_new(struct tote *handle);
const char *__tote_disk_lookup_uname(void *cache, int64_t id);
const char *__tote_disk_lookup_gname(void *cache, int64_t id);
void __tote_disk_name_cache_free(void *cache);
int __tote_disk_name_cache_probes(const struct tote_disk_name_cache *);
int __tote_disk_name_cache_hits(const struct tote_disk_name_cache *);

#endif
