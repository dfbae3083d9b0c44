/*
 * libtote entry record: one archive member's metadata (names, type and
 * mode, owner, times, size, links, device numbers), its ACLs, file flags
 * and extended attributes, and the hard-link resolver.  Valid C and C++.
 */
#ifndef TOTE_ENTRY_H_INCLUDED
#define TOTE_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

/* Calls never throw: C++ callers see them as noexcept. */
#ifndef TOTE_NOEXCEPT
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TOTE_NOEXCEPT noexcept
#else
#define TOTE_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct tote;
struct tote_entry;
struct tote_entry_linkresolver;

/* ---- File types (the 0xF000 bits of the mode) ------------------------- */
#define TOTE_AE_IFMT 0170000U
#define TOTE_AE_IFREG 0100000U
#define TOTE_AE_IFLNK 0120000U
#define TOTE_AE_IFSOCK 0140000U
#define TOTE_AE_IFCHR 0020000U
#define TOTE_AE_IFBLK 0060000U
#define TOTE_AE_IFDIR 0040000U
#define TOTE_AE_IFIFO 0010000U
/* The unprefixed names stay for existing callers; define
 * TOTE_NO_SHORT_FILETYPE_NAMES to leave them out. */
#ifndef TOTE_NO_SHORT_FILETYPE_NAMES
#define AE_IFMT TOTE_AE_IFMT
#define AE_IFREG TOTE_AE_IFREG
#define AE_IFLNK TOTE_AE_IFLNK
#define AE_IFSOCK TOTE_AE_IFSOCK
#define AE_IFCHR TOTE_AE_IFCHR
#define AE_IFBLK TOTE_AE_IFBLK
#define AE_IFDIR TOTE_AE_IFDIR
#define AE_IFIFO TOTE_AE_IFIFO
#endif

/* ---- Lifecycle -------------------------------------------------------- */
/* An entry made here (or by tote_entry_clone) is the caller's until
 * tote_entry_free; the one tote_read_next_header returns belongs to the
 * read handle.  Entries are not shared between threads. */
/* A zero-filled entry (every field unset), or NULL when out of memory. */
struct tote_entry *tote_entry_new(void) TOTE_NOEXCEPT;
/* Releases every string, list and the stat cache, then zero-fills; returns
 * the entry (NULL in, NULL out). */
struct tote_entry *tote_entry_clear(struct tote_entry *) TOTE_NOEXCEPT;
/* Deep copy of everything except the stat cache; NULL on failure. */
struct tote_entry *tote_entry_clone(struct tote_entry *) TOTE_NOEXCEPT;
/* Clears and releases; accepts NULL. */
void tote_entry_free(struct tote_entry *) TOTE_NOEXCEPT;

/* ---- Text fields -------------------------------------------------------
 * Getters return pointers into the entry, valid until the field changes,
 * the entry is cleared or freed, or a later conversion of that field.
 * The multibyte getter falls back to the UTF-8 bytes when the locale
 * cannot represent the text.  hardlink/symlink getters return NULL unless
 * that field is set.  Setters copy; NULL unsets the field.  The
 * update_..._utf8 setters return 1 on full conversion, 0 if a conversion
 * to wide or multibyte failed (the UTF-8 form is kept). */
const char *tote_entry_gname(struct tote_entry *) TOTE_NOEXCEPT;
const char *tote_entry_gname_utf8(struct tote_entry *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_gname_w(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_gname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_gname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_gname_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_gname_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

const char *tote_entry_hardlink(struct tote_entry *) TOTE_NOEXCEPT;
const char *tote_entry_hardlink_utf8(struct tote_entry *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_hardlink_w(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_hardlink(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_hardlink(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_hardlink_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_hardlink_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

const char *tote_entry_pathname(struct tote_entry *) TOTE_NOEXCEPT;
const char *tote_entry_pathname_utf8(struct tote_entry *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_pathname_w(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_pathname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_pathname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_pathname_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_pathname_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

const char *tote_entry_symlink(struct tote_entry *) TOTE_NOEXCEPT;
const char *tote_entry_symlink_utf8(struct tote_entry *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_symlink_w(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_symlink(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_symlink(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_symlink_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_symlink_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

const char *tote_entry_uname(struct tote_entry *) TOTE_NOEXCEPT;
const char *tote_entry_uname_utf8(struct tote_entry *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_uname_w(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_uname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_uname(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_uname_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_uname_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

/* The path on disk the entry was read from (writing side only). */
const char *tote_entry_sourcepath(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_copy_sourcepath(struct tote_entry *, const char *) TOTE_NOEXCEPT;

/* Link target: into the symlink field when the symlink is set, else into
 * the hardlink field; no set flag changes. */
void tote_entry_set_link(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_link(struct tote_entry *, const char *) TOTE_NOEXCEPT;
void tote_entry_copy_link_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
int tote_entry_update_link_utf8(struct tote_entry *, const char *) TOTE_NOEXCEPT;

/* ---- Times (seconds, nanoseconds, is-set flag) ------------------------ */
int64_t tote_entry_atime(struct tote_entry *) TOTE_NOEXCEPT;
long tote_entry_atime_nsec(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_atime_is_set(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_atime(struct tote_entry *, int64_t seconds, long nanoseconds) TOTE_NOEXCEPT;
void tote_entry_unset_atime(struct tote_entry *) TOTE_NOEXCEPT;
int64_t tote_entry_birthtime(struct tote_entry *) TOTE_NOEXCEPT;
long tote_entry_birthtime_nsec(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_birthtime_is_set(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_birthtime(struct tote_entry *, int64_t seconds, long nanoseconds) TOTE_NOEXCEPT;
void tote_entry_unset_birthtime(struct tote_entry *) TOTE_NOEXCEPT;
int64_t tote_entry_ctime(struct tote_entry *) TOTE_NOEXCEPT;
long tote_entry_ctime_nsec(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_ctime_is_set(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_ctime(struct tote_entry *, int64_t seconds, long nanoseconds) TOTE_NOEXCEPT;
void tote_entry_unset_ctime(struct tote_entry *) TOTE_NOEXCEPT;
int64_t tote_entry_mtime(struct tote_entry *) TOTE_NOEXCEPT;
long tote_entry_mtime_nsec(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_mtime_is_set(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_mtime(struct tote_entry *, int64_t seconds, long nanoseconds) TOTE_NOEXCEPT;
void tote_entry_unset_mtime(struct tote_entry *) TOTE_NOEXCEPT;

/* ---- Size, devices, mode, owner, inode, links ------------------------- */
int64_t tote_entry_size(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_size_is_set(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_size(struct tote_entry *, int64_t) TOTE_NOEXCEPT;
void tote_entry_unset_size(struct tote_entry *) TOTE_NOEXCEPT;

/* A broken-down number is reported whole through makedev(); a whole one
 * broken down through major()/minor(). */
dev_t tote_entry_dev(struct tote_entry *) TOTE_NOEXCEPT;
dev_t tote_entry_devmajor(struct tote_entry *) TOTE_NOEXCEPT;
dev_t tote_entry_devminor(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_dev(struct tote_entry *, dev_t) TOTE_NOEXCEPT;
void tote_entry_set_devmajor(struct tote_entry *, dev_t) TOTE_NOEXCEPT;
void tote_entry_set_devminor(struct tote_entry *, dev_t) TOTE_NOEXCEPT;
dev_t tote_entry_rdev(struct tote_entry *) TOTE_NOEXCEPT;
dev_t tote_entry_rdevmajor(struct tote_entry *) TOTE_NOEXCEPT;
dev_t tote_entry_rdevminor(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_rdev(struct tote_entry *, dev_t) TOTE_NOEXCEPT;
void tote_entry_set_rdevmajor(struct tote_entry *, dev_t) TOTE_NOEXCEPT;
void tote_entry_set_rdevminor(struct tote_entry *, dev_t) TOTE_NOEXCEPT;

mode_t tote_entry_mode(struct tote_entry *) TOTE_NOEXCEPT;
mode_t tote_entry_filetype(struct tote_entry *) TOTE_NOEXCEPT;          /* mode & AE_IFMT */
void tote_entry_set_mode(struct tote_entry *, mode_t) TOTE_NOEXCEPT;
void tote_entry_set_filetype(struct tote_entry *, unsigned int type) TOTE_NOEXCEPT;
void tote_entry_set_perm(struct tote_entry *, mode_t) TOTE_NOEXCEPT;   /* bits outside AE_IFMT */

/* uid and gid are signed 32-bit in the entry; values from the platform's
 * unsigned ids are stored bit for bit and given back the same way. */
int64_t tote_entry_uid(struct tote_entry *) TOTE_NOEXCEPT;
int64_t tote_entry_gid(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_uid(struct tote_entry *, int64_t) TOTE_NOEXCEPT;
void tote_entry_set_gid(struct tote_entry *, int64_t) TOTE_NOEXCEPT;

int64_t tote_entry_ino(struct tote_entry *) TOTE_NOEXCEPT;
int64_t tote_entry_ino64(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_ino(struct tote_entry *, int64_t) TOTE_NOEXCEPT;
void tote_entry_set_ino64(struct tote_entry *, int64_t) TOTE_NOEXCEPT;

unsigned int tote_entry_nlink(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_set_nlink(struct tote_entry *, unsigned int) TOTE_NOEXCEPT;

/* ---- Stat view and mode string ---------------------------------------- */
/* Cached struct stat of the entry, refilled after any change; NULL when
 * out of memory.  Birth time is not part of it. */
const struct stat *tote_entry_stat(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_copy_stat(struct tote_entry *, const struct stat *) TOTE_NOEXCEPT;
/* An 11-character ls-style mode string stored in the entry. */
const char *tote_entry_strmode(struct tote_entry *) TOTE_NOEXCEPT;

/* ---- Sparse map: data blocks (offset, length) of a sparse file --------- */
void tote_entry_sparse_clear(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_sparse_add_entry(struct tote_entry *, int64_t offset, int64_t length) TOTE_NOEXCEPT;
int tote_entry_sparse_count(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_sparse_reset(struct tote_entry *) TOTE_NOEXCEPT;    /* returns the count */
/* TOTE_OK with the next block, TOTE_WARN after the last. */
int tote_entry_sparse_next(struct tote_entry *, int64_t *offset, int64_t *length) TOTE_NOEXCEPT;

/* ---- ACLs ------------------------------------------------------------- */
#define TOTE_ENTRY_ACL_TYPE_ACCESS 0x100
#define TOTE_ENTRY_ACL_TYPE_DEFAULT 0x200
#define TOTE_ENTRY_ACL_STYLE_EXTRA_ID 0x400
#define TOTE_ENTRY_ACL_STYLE_MARK_DEFAULT 0x800

#define TOTE_ENTRY_ACL_USER 10001      /* named user */
#define TOTE_ENTRY_ACL_USER_OBJ 10002  /* owning user */
#define TOTE_ENTRY_ACL_GROUP 10003     /* named group */
#define TOTE_ENTRY_ACL_GROUP_OBJ 10004 /* owning group */
#define TOTE_ENTRY_ACL_MASK 10005
#define TOTE_ENTRY_ACL_OTHER 10006

#define TOTE_ENTRY_ACL_EXECUTE 1
#define TOTE_ENTRY_ACL_WRITE 2
#define TOTE_ENTRY_ACL_READ 4

/* The owner, owning-group and other access entries live in the mode bits
 * and are never stored; the rest are kept in insertion order. */
void tote_entry_acl_clear(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_acl_add_entry(struct tote_entry *, int type, int permset, int tag,
                              int id, const char *name) TOTE_NOEXCEPT;
void tote_entry_acl_add_entry_w(struct tote_entry *, int type, int permset, int tag,
                                int id, const wchar_t *name) TOTE_NOEXCEPT;
void tote_entry_acl_add_entry_w_len(struct tote_entry *, int type, int permset, int tag,
                                    int id, const wchar_t *name, size_t length) TOTE_NOEXCEPT;
/* Stored entries of want_type, plus 3 for the mode entries when access is
 * wanted and at least one stored entry matches. */
int tote_entry_acl_count(struct tote_entry *, int want_type) TOTE_NOEXCEPT;
/* Starts an iteration; returns the count. */
int tote_entry_acl_reset(struct tote_entry *, int want_type) TOTE_NOEXCEPT;
/* TOTE_OK with the next entry, TOTE_EOF after the last, TOTE_WARN when no
 * iteration is active.  id is -1 and name NULL unless the entry has them. */
int tote_entry_acl_next(struct tote_entry *, int want_type, int *type, int *permset,
                        int *tag, int *id, const char **name) TOTE_NOEXCEPT;
/* Wide text form, owned by the entry; NULL when no stored entry matches. */
const wchar_t *tote_entry_acl_text_w(struct tote_entry *, int flags) TOTE_NOEXCEPT;

/* ---- Extended attributes ---------------------------------------------- */
void tote_entry_xattr_clear(struct tote_entry *) TOTE_NOEXCEPT;
void tote_entry_xattr_add_entry(struct tote_entry *, const char *name, const void *value,
                                size_t size) TOTE_NOEXCEPT;
int tote_entry_xattr_count(struct tote_entry *) TOTE_NOEXCEPT;
int tote_entry_xattr_reset(struct tote_entry *) TOTE_NOEXCEPT;   /* returns the count */
/* TOTE_OK with the next attribute, TOTE_WARN (NULL, NULL, 0) after the last. */
int tote_entry_xattr_next(struct tote_entry *, const char **name, const void **value,
                          size_t *size) TOTE_NOEXCEPT;

/* ---- File flags ------------------------------------------------------- */
void tote_entry_set_fflags(struct tote_entry *, unsigned long set, unsigned long clear) TOTE_NOEXCEPT;
void tote_entry_fflags(struct tote_entry *, unsigned long *set, unsigned long *clear) TOTE_NOEXCEPT;
/* Store the text as given and parse it; return the first unknown name
 * (pointing into the argument), or NULL. */
const char *tote_entry_copy_fflags_text(struct tote_entry *, const char *) TOTE_NOEXCEPT;
const wchar_t *tote_entry_copy_fflags_text_w(struct tote_entry *, const wchar_t *) TOTE_NOEXCEPT;
/* The stored text, else the text of the bit sets, else NULL. */
const char *tote_entry_fflags_text(struct tote_entry *) TOTE_NOEXCEPT;

/* ---- Hard-link resolver ----------------------------------------------- */
struct tote_entry_linkresolver *tote_entry_linkresolver_new(void) TOTE_NOEXCEPT;
/* Strategy from a TOTE_FORMAT_* code: tar (default), mtree, old cpio,
 * new cpio (SVR4, which holds links back until the last one). */
void tote_entry_linkresolver_set_strategy(struct tote_entry_linkresolver *, int format_code) TOTE_NOEXCEPT;
/* On return *entry is the entry to write now (maybe another, maybe NULL)
 * and *spare a second one to write after it, or NULL.  Entries handed out
 * belong to the caller; an entry passed in and not given back belongs to
 * the resolver.  With *entry NULL, hands out one held entry per call until
 * none remain. */
void tote_entry_linkify(struct tote_entry_linkresolver *, struct tote_entry **entry,
                        struct tote_entry **spare) TOTE_NOEXCEPT;
void tote_entry_linkresolver_free(struct tote_entry_linkresolver *) TOTE_NOEXCEPT;


#ifdef __cplusplus
}
#endif

#endif /* TOTE_ENTRY_H_INCLUDED */
