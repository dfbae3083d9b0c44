/*
 * Inside of the entry record: the multi-form text fields, the ACL,
 * extended-attribute and sparse lists, the file-flag name table, and the
 * hard-link resolver's table.  Library-internal (C++ only).
 *
 * A text field keeps up to three forms (locale multibyte, UTF-8, wide);
 * the aes_set bits say which forms are current, and a form whose bit is
 * clear is stale even if its storage still holds text.
 */
#ifndef TOTE_ENTRY_PRIVATE_H_INCLUDED
#define TOTE_ENTRY_PRIVATE_H_INCLUDED

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tote.h"
#include "tote_entry.h"
#include "core/tote_string.h"

/* ---- Multi-form text --------------------------------------------------- */
#define AES_SET_MBS 1
#define AES_SET_UTF8 2
#define AES_SET_WCS 4

struct tote_entry_string {
  tote_string mbs{};
  tote_string utf8{};
  std::wstring wcs;  /* meaningful only while AES_SET_WCS is on */
  int aes_set = 0;

  tote_entry_string() = default;
  tote_entry_string(const tote_entry_string &);
  tote_entry_string &operator=(const tote_entry_string &);
  tote_entry_string(tote_entry_string &&) noexcept;
  tote_entry_string &operator=(tote_entry_string &&) noexcept;
  ~tote_entry_string();
};

void aes_clean(tote_entry_string *);
void aes_copy(tote_entry_string *destination, const tote_entry_string *source);
void aes_set_mbs(tote_entry_string *, const char *text);
void aes_copy_mbs(tote_entry_string *, const char *text);
void aes_copy_wcs(tote_entry_string *, const wchar_t *wide);
void aes_copy_wcs_len(tote_entry_string *, const wchar_t *wide, size_t count);
int aes_update_utf8(tote_entry_string *, const char *utf8);
/* Each returns none when the field is unset or the form cannot be made. */
const char *aes_get_mbs(tote_entry_string *);
const char *aes_get_utf8(tote_entry_string *);
const wchar_t *aes_get_wcs(tote_entry_string *);

/* ---- Entry ------------------------------------------------------------- */
#define AE_SET_HARDLINK 0x01
#define AE_SET_SYMLINK 0x02
#define AE_SET_ATIME 0x04
#define AE_SET_CTIME 0x08
#define AE_SET_MTIME 0x10
#define AE_SET_BIRTHTIME 0x20
#define AE_SET_SIZE 0x40

struct tote_acl_entry {
  int type = 0;
  int tag = 0;
  int permset = 0;
  int id = -1;
  tote_entry_string name;
};

struct tote_xattr {
  std::string name;
  std::vector<unsigned char> value;
  bool has_value = false;
};

struct tote_sparse_block {
  int64_t offset = 0;
  int64_t length = 0;
};

/* tote_entry_clear resets each field by name: a field added here must be
 * reset there too. */
struct tote_entry {
  std::unique_ptr<struct stat> stat_cache;
  int stat_valid = 0;

  int64_t atime = 0;
  long atime_nsec = 0;
  int64_t ctime = 0;
  long ctime_nsec = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  int64_t birthtime = 0;
  long birthtime_nsec = 0;
  /* Owner ids are kept wide enough for every unsigned platform id. */
  int64_t gid = 0;
  int64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  int64_t size = 0;
  int64_t uid = 0;
  int dev_is_broken_down = 0;
  dev_t dev = 0;
  dev_t devmajor = 0;
  dev_t devminor = 0;
  int rdev_is_broken_down = 0;
  dev_t rdev = 0;
  dev_t rdevmajor = 0;
  dev_t rdevminor = 0;
  int set_flags = 0;

  tote_entry_string fflags_text;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;

  tote_entry_string gname;
  tote_entry_string hardlink;
  tote_entry_string pathname;
  tote_entry_string symlink;
  tote_entry_string uname;
  tote_entry_string sourcepath;

  std::list<tote_acl_entry> acl;
  std::list<tote_acl_entry>::iterator acl_cursor{};
  int acl_state = 0;
  std::wstring acl_text;
  bool acl_text_valid = false;
  int acl_text_dropped = 0;

  std::vector<tote_xattr> xattrs;
  size_t xattr_cursor = 0;

  std::vector<tote_sparse_block> sparse;
  size_t sparse_cursor = 0;

  char strmode[12] = {};
};

/* Owning handle for an entry inside the library. */
struct tote_entry_deleter {
  void operator()(tote_entry *entry) const { tote_entry_free(entry); }
};
using tote_entry_ptr = std::unique_ptr<tote_entry, tote_entry_deleter>;

/* ---- ACL text parser ---------------------------------------------------- */
/* Parses the wide text form and adds each entry (entries without a
 * "default" marker get default_type).  TOTE_OK, or TOTE_WARN at the first
 * malformed entry (those before it stay added).  NULL or empty is OK. */
int __tote_entry_acl_parse_w(struct tote_entry *, const wchar_t *text, int default_type);
/* Named entries left out of the last tote_entry_acl_text_w result because
 * they had neither a usable name nor an id (the caller should warn). */
int __tote_entry_acl_text_dropped(struct tote_entry *);

/* ---- File flags --------------------------------------------------------- */
/* One row of the file-flag name table: the "no"-prefixed name (the plain
 * name is the same without its first two characters) and its bits. */
struct tote_fflag_name {
  const char *name;
  const wchar_t *wide_name;
  unsigned long set;
  unsigned long clear;
};

/* The platform's table (empty here: no file flags to name). */
std::span<const tote_fflag_name> __tote_fflag_table();

/* Comma-separated names of the bits; empty when no row matches. */
std::string ae_fflagstostr(unsigned long set, unsigned long clear,
                           std::span<const tote_fflag_name> table = __tote_fflag_table());
/* Parse names separated by spaces, tabs and commas; names must match a
 * table name exactly.  Returns the first unknown name (pointing into
 * text), or none.  Either output may be none. */
const char *ae_strtofflags(const char *text, unsigned long *set, unsigned long *clear,
                           std::span<const tote_fflag_name> table = __tote_fflag_table());
const wchar_t *ae_wcstofflags(const wchar_t *text, unsigned long *set, unsigned long *clear,
                              std::span<const tote_fflag_name> table = __tote_fflag_table());

/* ---- Hard-link resolver ------------------------------------------------- */
#define TOTE_ENTRY_LINKIFY_LIKE_TAR 0
#define TOTE_ENTRY_LINKIFY_LIKE_MTREE 1
#define TOTE_ENTRY_LINKIFY_LIKE_OLD_CPIO 2
#define TOTE_ENTRY_LINKIFY_LIKE_NEW_CPIO 3

struct tote_links_entry {
  int links = 0;           /* links still expected */
  int hash = 0;
  tote_entry_ptr canonical; /* clone of the first link seen */
  tote_entry_ptr entry;     /* held back (new cpio), or none */
};

struct tote_entry_linkresolver {
  std::vector<std::list<tote_links_entry>> buckets;
  std::list<tote_links_entry> spare; /* at most one node, released at the next lookup */
  size_t number_entries = 0;
  size_t flush_cursor = 0;           /* buckets before it are known empty while flushing */
  int strategy = TOTE_ENTRY_LINKIFY_LIKE_TAR;
};

#endif
