/*
 * The entry record: lifecycle, the multi-form text fields, the numeric
 * fields with their is-set flags, the cached stat view and the ls-style
 * mode string.
 *
 * Text is converted lazily: a setter stores only the form it is given and
 * marks the others stale; a getter converts on first request and caches
 * the result.  A multibyte request that the locale cannot satisfy gets the
 * UTF-8 bytes instead, so a consumer has something to print.
 *
 * Longer than most files here on purpose: the accessors are one short
 * function per field of the public interface, and splitting them by field
 * would only scatter one table.
 */
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/tote_entry_private.h"
#include "core/tote_private.h"

/* ---- Multi-form text --------------------------------------------------- */

tote_entry_string::tote_entry_string(const tote_entry_string &other) { aes_copy(this, &other); }

// Assigning a field to itself is skipped, because aes_copy() would otherwise read from the very
// buffers it is replacing.
tote_entry_string &tote_entry_string::operator=(const tote_entry_string &other) {
  if (this != &other) aes_copy(this, &other);
  return *this;
}

// Takes over the byte buffers by copying their pointers, then empties the source. Without that
// both destructors would free the same memory. Clearing aes_set leaves the source as a field with
// no value.
tote_entry_string::tote_entry_string(tote_entry_string &&other) noexcept
    : mbs(other.mbs), utf8(other.utf8), wcs(std::move(other.wcs)), aes_set(other.aes_set) {
  other.mbs = {};
  other.utf8 = {};
  other.aes_set = 0;
}

// Frees this field's own buffers before taking the other's, which would otherwise leak. The test
// for self-assignment matters because aes_clean() would wipe the very text about to be moved.
tote_entry_string &tote_entry_string::operator=(tote_entry_string &&other) noexcept {
  if (this != &other) {
    aes_clean(this);
    mbs = other.mbs;
    utf8 = other.utf8;
    wcs = std::move(other.wcs);
    aes_set = other.aes_set;
    other.mbs = {};
    other.utf8 = {};
    other.aes_set = 0;
  }
  return *this;
}

// Only the two byte strings need freeing by hand; the wide string releases itself.
tote_entry_string::~tote_entry_string() {
  __tote_string_free(&mbs);
  __tote_string_free(&utf8);
}

namespace {

/* Store a wide text, ending the process when memory is exhausted (the
 * text helpers have no error channel). */
void store_wide(std::wstring &target, const wchar_t *wide, size_t count, const char *message) {
  try {
    target.assign(wide, count);
  } catch (...) {
    __tote_errx(1, message);
  }
}

/* Make a byte string hold a valid, NUL-terminated (possibly empty) text. */
const char *terminated(tote_string *as) {
  // A field marked as set must not yield a null pointer, since callers take null as "no value".
  // Appending nothing gives an untouched string a buffer with just the terminator.
  if (as->s == nullptr) __tote_string_append(as, "", 0);
  return as->s;
}

}  // namespace

// Releases the storage as well as the value; swapping with a temporary is what makes the wide
// string give up its memory. forget_text() is the counterpart that keeps the buffers.
void aes_clean(tote_entry_string *aes) {
  std::wstring().swap(aes->wcs);
  __tote_string_free(&aes->mbs);
  __tote_string_free(&aes->utf8);
  aes->aes_set = 0;
}

// Copies the flags together with the forms, so a form that was stale in the source stays stale in
// the copy. The wide text is copied only when it is marked valid.
void aes_copy(tote_entry_string *dest, const tote_entry_string *src) {
  dest->aes_set = src->aes_set;
  __tote_string_copy(&dest->mbs, &src->mbs);
  __tote_string_copy(&dest->utf8, &src->utf8);
  if (src->aes_set & AES_SET_WCS)
    store_wide(dest->wcs, src->wcs.data(), src->wcs.size(), "No memory for aes_copy()");
  else
    dest->wcs.clear();
}

// Stores the multibyte form and makes it the only valid one, so the other forms are converted
// again from the new text when asked for. An empty text is a value; a null one means the field is
// absent.
void aes_copy_mbs(tote_entry_string *aes, const char *text) {
  if (text == nullptr) {
    // Clearing the flags is enough: the getters look at aes_set before they use a buffer, so the
    // old bytes can stay.
    aes->aes_set = 0;
    return;
  }
  aes->aes_set = AES_SET_MBS;
  tote_string_empty(&aes->mbs);
  __tote_strcat(&aes->mbs, text);
  terminated(&aes->mbs);
  tote_string_empty(&aes->utf8);
  aes->wcs.clear();
}

// Same as aes_copy_mbs(): the text is copied here too, so the caller need not keep its string
// alive.
void aes_set_mbs(tote_entry_string *aes, const char *text) { aes_copy_mbs(aes, text); }

// Takes an explicit count, so the wide text need not be terminated. The later conversions read it
// through c_str() and therefore stop at an embedded zero character.
void aes_copy_wcs_len(tote_entry_string *aes, const wchar_t *wide, size_t count) {
  if (wide == nullptr) {
    aes->aes_set = 0;
    return;
  }
  aes->aes_set = AES_SET_WCS;
  tote_string_empty(&aes->mbs);
  tote_string_empty(&aes->utf8);
  store_wide(aes->wcs, wide, count, "No memory for aes_copy_wcs()");
}

void aes_copy_wcs(tote_entry_string *aes, const wchar_t *wide) {
  // wcslen() must not see a null pointer; the null itself is passed on and marks the field absent.
  aes_copy_wcs_len(aes, wide, wide == nullptr ? 0 : wcslen(wide));
}

// Unlike the other setters this one converts at once, UTF-8 to wide and wide to multibyte, and
// returns 0 when a step fails and 1 when all forms are there. A null text clears the field and
// counts as success. After a 0 the field still holds the UTF-8 text and whatever was converted
// before the failure.
int aes_update_utf8(tote_entry_string *aes, const char *utf8) {
  if (utf8 == nullptr) {
    aes->aes_set = 0;
    return 1;
  }
  tote_string_empty(&aes->utf8);
  __tote_strcat(&aes->utf8, utf8);
  terminated(&aes->utf8);
  tote_string_empty(&aes->mbs);
  aes->wcs.clear();
  // Set before the conversions are tried, so that an early return leaves a consistent field with
  // UTF-8 as its one valid form.
  aes->aes_set = AES_SET_UTF8;

  std::unique_ptr<wchar_t, decltype(&free)> wide(__tote_string_utf8_w(&aes->utf8), &free);
  if (!wide) return 0;
  store_wide(aes->wcs, wide.get(), wcslen(wide.get()), "No memory for aes_copy_wcs()");
  aes->aes_set |= AES_SET_WCS;

  // A failed conversion may leave some bytes in mbs. They are not marked valid, and aes_get_mbs()
  // empties the buffer before it tries again.
  if (__tote_strappend_w_mbs(&aes->mbs, aes->wcs.c_str()) == nullptr) return 0;
  terminated(&aes->mbs);
  aes->aes_set |= AES_SET_MBS;
  return 1;
}

// Returns the cached UTF-8 form or makes it from the wide one. Null means that the field is absent
// or that a conversion failed; the flag is set only on success, so a later call tries again.
const char *aes_get_utf8(tote_entry_string *aes) {
  if (aes->aes_set & AES_SET_UTF8) return terminated(&aes->utf8);
  /* A multibyte-only field reaches UTF-8 through its wide form. */
  if (!(aes->aes_set & AES_SET_WCS) && (aes->aes_set & AES_SET_MBS)) aes_get_wcs(aes);
  if (aes->aes_set & AES_SET_WCS) {
    tote_string_empty(&aes->utf8);
    if (__tote_strappend_w_utf8(&aes->utf8, aes->wcs.c_str()) != nullptr) {
      aes->aes_set |= AES_SET_UTF8;
      return terminated(&aes->utf8);
    }
  }
  return nullptr;
}

// Tries the cached form, then a conversion from wide, then UTF-8. Bytes handed out by the last
// step are not marked as multibyte, so the conversion is tried again on the next call, for
// instance under another locale.
const char *aes_get_mbs(tote_entry_string *aes) {
  if (aes->aes_set & AES_SET_MBS) return terminated(&aes->mbs);
  if (aes->aes_set & AES_SET_WCS) {
    tote_string_empty(&aes->mbs);
    if (__tote_strappend_w_mbs(&aes->mbs, aes->wcs.c_str()) != nullptr) {
      aes->aes_set |= AES_SET_MBS;
      return terminated(&aes->mbs);
    }
  }
  /* The locale cannot represent the text: hand out the UTF-8 bytes. */
  return aes_get_utf8(aes);
}

// Starts from the multibyte form if there is one and turns to UTF-8 when that is missing or does
// not convert. The pointer belongs to the field and lasts until the field is next changed.
const wchar_t *aes_get_wcs(tote_entry_string *aes) {
  if (aes->aes_set & AES_SET_WCS) return aes->wcs.c_str();
  if (aes->aes_set & AES_SET_MBS) {
    const char *text = terminated(&aes->mbs);
    std::wstring buffer;
    try {
      // A multibyte text of n bytes holds at most n characters, so its byte length is enough room
      // for the result.
      buffer.resize(aes->mbs.length + 1);
    } catch (...) {
      __tote_errx(1, "No memory for aes_get_wcs()");
    }
    size_t converted = mbstowcs(buffer.data(), text, aes->mbs.length);
    /* An empty text converts to 0 characters, which counts as a failure. */
    if (converted != static_cast<size_t>(-1) && converted != 0) {
      // Cuts the buffer to the characters really produced. In a UTF-8 locale "é" is two bytes, so
      // a buffer of 3 shrinks to 1; the string supplies its own terminator.
      buffer.resize(converted);
      aes->wcs = std::move(buffer);
      aes->aes_set |= AES_SET_WCS;
      return aes->wcs.c_str();
    }
  }
  if (aes->aes_set & AES_SET_UTF8) {
    std::unique_ptr<wchar_t, decltype(&free)> wide(__tote_string_utf8_w(&aes->utf8), &free);
    if (!wide) return nullptr;
    store_wide(aes->wcs, wide.get(), wcslen(wide.get()), "No memory for aes_get_wcs()");
    aes->aes_set |= AES_SET_WCS;
    return aes->wcs.c_str();
  }
  return nullptr;
}

/* ---- Lifecycle --------------------------------------------------------- */

struct tote_entry *tote_entry_new(void) noexcept {
  // Ownership passes to the caller, who gives the entry back with tote_entry_free().
  return __tote_guarded<struct tote_entry *>(nullptr, nullptr, [&]() -> struct tote_entry * {
    return std::make_unique<tote_entry>().release();
  });
}

namespace {

/* A buffer that grew past this (a long pax path, say) is released on
 * clear rather than kept for the next entry. */
constexpr size_t kKeptBufferLimit = 64 * 1024;

void forget_bytes(tote_string &as) {
  // A buffer of exactly 65536 bytes is kept; one byte more and it is freed.
  if (as.buffer_length > kKeptBufferLimit) {
    __tote_string_free(&as);
    return;
  }
  as.length = 0;
  // Terminates the kept buffer at its start, so the old text cannot be read through it even
  // without a look at the length.
  if (as.s != nullptr) as.s[0] = '\0';
}

/* Marks every form of a text field absent but keeps its storage, so the
 * next entry read into the same record reuses it. */
void forget_text(tote_entry_string &aes) {
  aes.aes_set = 0;
  forget_bytes(aes.mbs);
  forget_bytes(aes.utf8);
  // The limit is in bytes while capacity() counts characters. With a 4-byte wchar_t, 16384
  // characters are kept and 16385 are released.
  if (aes.wcs.capacity() * sizeof(wchar_t) > kKeptBufferLimit)
    std::wstring().swap(aes.wcs);
  else
    aes.wcs.clear();
}

}  // namespace

// Returns the same entry, now without values, or null for null. A new field in the record must be
// reset here too, or its value carries over from one archive member to the next.
struct tote_entry *tote_entry_clear(struct tote_entry *entry) noexcept {
  return __tote_guarded<struct tote_entry *>(nullptr, nullptr, [&]() -> struct tote_entry * {
    if (entry == nullptr) return nullptr;
    /* Readers clear their one entry at every header: reset the values but
     * keep the text buffers, the cached stat block and the list storage. */
    tote_entry &e = *entry;
    // Makes the next tote_entry_stat() refill its block. The block itself stays allocated, so a
    // pointer obtained earlier shows the old values until then.
    e.stat_valid = 0;
    e.atime = 0;
    e.atime_nsec = 0;
    e.ctime = 0;
    e.ctime_nsec = 0;
    e.mtime = 0;
    e.mtime_nsec = 0;
    e.birthtime = 0;
    e.birthtime_nsec = 0;
    e.gid = 0;
    e.ino = 0;
    e.mode = 0;
    e.nlink = 0;
    e.size = 0;
    e.uid = 0;
    e.dev_is_broken_down = 0;
    e.dev = 0;
    e.devmajor = 0;
    e.devminor = 0;
    e.rdev_is_broken_down = 0;
    e.rdev = 0;
    e.rdevmajor = 0;
    e.rdevminor = 0;
    // The zeros stored above count as "not set" only because these flags go as well.
    e.set_flags = 0;
    forget_text(e.fflags_text);
    e.fflags_set = 0;
    e.fflags_clear = 0;
    forget_text(e.gname);
    forget_text(e.hardlink);
    forget_text(e.pathname);
    forget_text(e.symlink);
    forget_text(e.uname);
    forget_text(e.sourcepath);
    e.acl.clear();
    // The old cursor referred to an element of the list just emptied.
    e.acl_cursor = {};
    e.acl_state = 0;
    e.acl_text.clear();
    e.acl_text_valid = false;
    e.acl_text_dropped = 0;
    e.xattrs.clear();
    e.xattr_cursor = 0;
    e.sparse.clear();
    e.sparse_cursor = 0;
    memset(e.strmode, 0, sizeof e.strmode);
    return entry;
  });
}

// Makes an independent entry that the caller must free. Values and lists are copied, but not the
// stat block, the mode string or the read positions in the sparse and xattr lists. A new field in
// the record must be added here by hand.
struct tote_entry *tote_entry_clone(struct tote_entry *entry) noexcept {
  return __tote_guarded<struct tote_entry *>(nullptr, nullptr, [&]() -> struct tote_entry * {
    if (entry == nullptr) return nullptr;
    auto copy = std::make_unique<tote_entry>();
    tote_entry &c = *copy;
    const tote_entry &e = *entry;
    c.atime = e.atime;
    c.atime_nsec = e.atime_nsec;
    c.ctime = e.ctime;
    c.ctime_nsec = e.ctime_nsec;
    c.mtime = e.mtime;
    c.mtime_nsec = e.mtime_nsec;
    c.birthtime = e.birthtime;
    c.birthtime_nsec = e.birthtime_nsec;
    c.gid = e.gid;
    c.ino = e.ino;
    c.mode = e.mode;
    c.nlink = e.nlink;
    c.size = e.size;
    c.uid = e.uid;
    c.dev_is_broken_down = e.dev_is_broken_down;
    c.dev = e.dev;
    c.devmajor = e.devmajor;
    c.devminor = e.devminor;
    c.rdev_is_broken_down = e.rdev_is_broken_down;
    c.rdev = e.rdev;
    c.rdevmajor = e.rdevmajor;
    c.rdevminor = e.rdevminor;
    // The flags travel with the values; without them the clone's times, size and links would read
    // as unset.
    c.set_flags = e.set_flags;
    c.fflags_text = e.fflags_text;
    c.fflags_set = e.fflags_set;
    c.fflags_clear = e.fflags_clear;
    c.gname = e.gname;
    c.hardlink = e.hardlink;
    c.pathname = e.pathname;
    c.symlink = e.symlink;
    c.uname = e.uname;
    c.sourcepath = e.sourcepath;
    c.acl = e.acl;
    // Points into the clone's own list. A copy of the source's cursor would refer to an element
    // owned by the other entry.
    c.acl_cursor = c.acl.begin();
    c.xattrs = e.xattrs;
    c.sparse = e.sparse;
    return copy.release();
  });
}

void tote_entry_free(struct tote_entry *entry) noexcept {
  __tote_guarded_void(nullptr, [&] {
    // The temporary owner deletes the entry when it goes out of scope; a null entry is left alone.
    std::unique_ptr<tote_entry> owned(entry);
  });
}

/* ---- Text fields ------------------------------------------------------- */

namespace {

/* Setter family for hardlink and symlink: the field's flag follows
 * whether it holds a value. */
void follow_flag(tote_entry *entry, int flag, bool has_value) {
  if (has_value)
    entry->set_flags |= flag;
  else
    entry->set_flags &= ~flag;
}

}  // namespace

// Generates the accessors of a field whose presence is recorded only in its own aes_set. Returned
// pointers belong to the entry and last until the field is changed or the entry is cleared or
// freed. The set_ and copy_ forms do the same, because aes_set_mbs() also copies. The update form
// returns 0 when the text could not be converted to every form.
#define TOTE_ENTRY_TEXT_FIELD(field)                                                        \
  const char *tote_entry_##field(struct tote_entry *entry) noexcept {                       \
    return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {           \
      return aes_get_mbs(&entry->field);                                                    \
    });                                                                                     \
  }                                                                                         \
  const char *tote_entry_##field##_utf8(struct tote_entry *entry) noexcept {                \
    return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {           \
      return aes_get_utf8(&entry->field);                                                   \
    });                                                                                     \
  }                                                                                         \
  const wchar_t *tote_entry_##field##_w(struct tote_entry *entry) noexcept {                \
    return __tote_guarded<const wchar_t *>(nullptr, nullptr, [&]() -> const wchar_t * {     \
      return aes_get_wcs(&entry->field);                                                    \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_set_##field(struct tote_entry *entry, const char *text) noexcept {        \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_set_mbs(&entry->field, text);                                                     \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_copy_##field(struct tote_entry *entry, const char *text) noexcept {       \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_copy_mbs(&entry->field, text);                                                    \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_copy_##field##_w(struct tote_entry *entry, const wchar_t *wide) noexcept { \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_copy_wcs(&entry->field, wide);                                                    \
    });                                                                                     \
  }                                                                                         \
  int tote_entry_update_##field##_utf8(struct tote_entry *entry, const char *utf8) noexcept { \
    return __tote_guarded<int>(nullptr, 0,         [&]() -> int {                          \
      return aes_update_utf8(&entry->field, utf8);                                          \
    });                                                                                     \
  }

// As TOTE_ENTRY_TEXT_FIELD, but the presence of a link is also kept in set_flags: getters return
// null while the flag is off, and a setter given null turns it off. Setting one kind of link
// leaves the other's flag as it is. The update form sets the flag for a non-null text even when it
// returns 0, so the UTF-8 text remains reachable.
#define TOTE_ENTRY_LINK_FIELD(field, flag)                                                  \
  const char *tote_entry_##field(struct tote_entry *entry) noexcept {                       \
    return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {           \
      return (entry->set_flags & flag) ? aes_get_mbs(&entry->field) : nullptr;              \
    });                                                                                     \
  }                                                                                         \
  const char *tote_entry_##field##_utf8(struct tote_entry *entry) noexcept {                \
    return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {           \
      return (entry->set_flags & flag) ? aes_get_utf8(&entry->field) : nullptr;             \
    });                                                                                     \
  }                                                                                         \
  const wchar_t *tote_entry_##field##_w(struct tote_entry *entry) noexcept {                \
    return __tote_guarded<const wchar_t *>(nullptr, nullptr, [&]() -> const wchar_t * {     \
      return (entry->set_flags & flag) ? aes_get_wcs(&entry->field) : nullptr;              \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_set_##field(struct tote_entry *entry, const char *text) noexcept {        \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_set_mbs(&entry->field, text);                                                     \
      follow_flag(entry, flag, text != nullptr);                                            \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_copy_##field(struct tote_entry *entry, const char *text) noexcept {       \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_copy_mbs(&entry->field, text);                                                    \
      follow_flag(entry, flag, text != nullptr);                                            \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_copy_##field##_w(struct tote_entry *entry, const wchar_t *wide) noexcept { \
    __tote_guarded_void(nullptr, [&] {                                                      \
      aes_copy_wcs(&entry->field, wide);                                                    \
      follow_flag(entry, flag, wide != nullptr);                                            \
    });                                                                                     \
  }                                                                                         \
  int tote_entry_update_##field##_utf8(struct tote_entry *entry, const char *utf8) noexcept { \
    return __tote_guarded<int>(nullptr, 0,         [&]() -> int {                          \
      follow_flag(entry, flag, utf8 != nullptr);                                            \
      return aes_update_utf8(&entry->field, utf8);                                          \
    });                                                                                     \
  }

TOTE_ENTRY_TEXT_FIELD(gname)
TOTE_ENTRY_TEXT_FIELD(pathname)
TOTE_ENTRY_TEXT_FIELD(uname)
TOTE_ENTRY_LINK_FIELD(hardlink, AE_SET_HARDLINK)
TOTE_ENTRY_LINK_FIELD(symlink, AE_SET_SYMLINK)

const char *tote_entry_sourcepath(struct tote_entry *entry) noexcept {
  // This field offers only the multibyte form, so it has no need of the macro's other accessors.
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * { return aes_get_mbs(&entry->sourcepath); });
}

void tote_entry_copy_sourcepath(struct tote_entry *entry, const char *text) noexcept {
  __tote_guarded_void(nullptr, [&] {
    aes_copy_mbs(&entry->sourcepath, text);
  });
}

namespace {
// Chooses the target of the link setters below. The symlink is taken when its flag is on, even if
// the hardlink flag is on too; with neither flag the text goes to the hardlink.
tote_entry_string &link_field(tote_entry *entry) {
  return (entry->set_flags & AE_SET_SYMLINK) ? entry->symlink : entry->hardlink;
}
}  // namespace

// Replaces the text of the chosen link without touching set_flags, so it relies on the kind of
// link having been set earlier.
void tote_entry_set_link(struct tote_entry *entry, const char *text) noexcept {
  __tote_guarded_void(nullptr, [&] {
    aes_set_mbs(&link_field(entry), text);
  });
}

void tote_entry_copy_link(struct tote_entry *entry, const char *text) noexcept {
  __tote_guarded_void(nullptr, [&] {
    aes_copy_mbs(&link_field(entry), text);
  });
}

void tote_entry_copy_link_w(struct tote_entry *entry, const wchar_t *wide) noexcept {
  __tote_guarded_void(nullptr, [&] {
    aes_copy_wcs(&link_field(entry), wide);
  });
}

// Returns 0 when a conversion failed, with the UTF-8 text stored all the same, as
// aes_update_utf8() does.
int tote_entry_update_link_utf8(struct tote_entry *entry, const char *utf8) noexcept {
  return __tote_guarded<int>(nullptr, 0, [&]() -> int {
    return aes_update_utf8(&link_field(entry), utf8);
  });
}

/* ---- Times ------------------------------------------------------------- */

#define TOTE_ENTRY_TIME_FIELD(field, flag)                                                  \
  int64_t tote_entry_##field(struct tote_entry *entry) noexcept {                           \
    return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->field; });  \
  }                                                                                         \
  long tote_entry_##field##_nsec(struct tote_entry *entry) noexcept {                       \
    return __tote_guarded<long>(nullptr, 0, [&]() -> long { return entry->field##_nsec; }); \
  }                                                                                         \
  int tote_entry_##field##_is_set(struct tote_entry *entry) noexcept {                      \
    return __tote_guarded<int>(nullptr, 0,         [&]() -> int {                          \
      return entry->set_flags & flag;                                                       \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_set_##field(struct tote_entry *entry, int64_t seconds, long nanoseconds) noexcept { \
    __tote_guarded_void(nullptr, [&] {                                                      \
      entry->stat_valid = 0;                                                                \
      entry->set_flags |= flag;                                                             \
      entry->field = seconds;                                                               \
      entry->field##_nsec = nanoseconds;                                                    \
    });                                                                                     \
  }                                                                                         \
  void tote_entry_unset_##field(struct tote_entry *entry) noexcept {                        \
    __tote_guarded_void(nullptr, [&] {                                                      \
      tote_entry_set_##field(entry, 0, 0);                                                  \
      entry->set_flags &= ~flag;                                                            \
    });                                                                                     \
  }

// For these fields the _is_set function returns the raw flag bit, so test it for non-zero and not
// for 1. Seconds and nanoseconds are stored as given, with no carry from one to the other. The
// unset function goes through the setter, which turns the flag on, and so must clear the flag
// afterwards.
TOTE_ENTRY_TIME_FIELD(atime, AE_SET_ATIME)
TOTE_ENTRY_TIME_FIELD(birthtime, AE_SET_BIRTHTIME)
TOTE_ENTRY_TIME_FIELD(ctime, AE_SET_CTIME)
TOTE_ENTRY_TIME_FIELD(mtime, AE_SET_MTIME)

/* ---- Size, devices, mode, owner, inode, links -------------------------- */

int64_t tote_entry_size(struct tote_entry *entry) noexcept {
  // An unknown size also reads as 0; tote_entry_size_is_set() separates it from an empty file.
  return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->size; });
}
int tote_entry_size_is_set(struct tote_entry *entry) noexcept {
  return __tote_guarded<int>(nullptr, 0, [&]() -> int { return entry->set_flags & AE_SET_SIZE; });
}

void tote_entry_set_size(struct tote_entry *entry, int64_t size) noexcept {
  __tote_guarded_void(nullptr, [&] {
    // The cached stat block repeats this value. A setter that leaves out this line would let
    // tote_entry_stat() return the old one.
    entry->stat_valid = 0;
    entry->size = size;
    entry->set_flags |= AE_SET_SIZE;
  });
}

void tote_entry_unset_size(struct tote_entry *entry) noexcept {
  __tote_guarded_void(nullptr, [&] {
    tote_entry_set_size(entry, 0);
    // Has to follow the call above, since tote_entry_set_size() turns the flag on.
    entry->set_flags &= ~AE_SET_SIZE;
  });
}

// A device number is held either whole or as separate major and minor parts, and
// dev_is_broken_down says which is current. Either kind of request is answered from either
// storage: parts 8 and 1 come back as makedev(8, 1).
dev_t tote_entry_dev(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    if (entry->dev_is_broken_down) return makedev(entry->devmajor, entry->devminor);
    return entry->dev;
  });
}

// Splits the whole number on demand; nothing is stored, so the current representation does not
// change.
dev_t tote_entry_devmajor(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    return entry->dev_is_broken_down ? entry->devmajor : major(entry->dev);
  });
}

dev_t tote_entry_devminor(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    return entry->dev_is_broken_down ? entry->devminor : minor(entry->dev);
  });
}

void tote_entry_set_dev(struct tote_entry *entry, dev_t dev) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    // Switches back to the whole number. The separate parts keep their old values but are no
    // longer read.
    entry->dev_is_broken_down = 0;
    entry->dev = dev;
  });
}

// Makes the separate parts current. The minor part is then read from its own field and is not
// derived from a whole number stored earlier, so set both parts together.
void tote_entry_set_devmajor(struct tote_entry *entry, dev_t value) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->dev_is_broken_down = 1;
    entry->devmajor = value;
  });
}

void tote_entry_set_devminor(struct tote_entry *entry, dev_t value) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->dev_is_broken_down = 1;
    entry->devminor = value;
  });
}

// The same two representations as for dev, with a flag of its own, so one number can be whole
// while the other is in parts.
dev_t tote_entry_rdev(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    if (entry->rdev_is_broken_down) return makedev(entry->rdevmajor, entry->rdevminor);
    return entry->rdev;
  });
}

dev_t tote_entry_rdevmajor(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    return entry->rdev_is_broken_down ? entry->rdevmajor : major(entry->rdev);
  });
}

dev_t tote_entry_rdevminor(struct tote_entry *entry) noexcept {
  return __tote_guarded<dev_t>(nullptr, 0, [&]() -> dev_t {
    return entry->rdev_is_broken_down ? entry->rdevminor : minor(entry->rdev);
  });
}

void tote_entry_set_rdev(struct tote_entry *entry, dev_t rdev) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->rdev_is_broken_down = 0;
    entry->rdev = rdev;
  });
}

// As with devmajor, the minor part is not taken over from rdev.
void tote_entry_set_rdevmajor(struct tote_entry *entry, dev_t value) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->rdev_is_broken_down = 1;
    entry->rdevmajor = value;
  });
}

void tote_entry_set_rdevminor(struct tote_entry *entry, dev_t value) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->rdev_is_broken_down = 1;
    entry->rdevminor = value;
  });
}

mode_t tote_entry_mode(struct tote_entry *entry) noexcept {
  return __tote_guarded<mode_t>(nullptr, 0, [&]() -> mode_t { return entry->mode; });
}
// Returns the type bits in place, ready to compare with the AE_IF constants.
mode_t tote_entry_filetype(struct tote_entry *entry) noexcept {
  return __tote_guarded<mode_t>(nullptr, 0, [&]() -> mode_t { return entry->mode & AE_IFMT; });
}

void tote_entry_set_mode(struct tote_entry *entry, mode_t mode) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->mode = mode;
  });
}

void tote_entry_set_filetype(struct tote_entry *entry, unsigned int type) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    // Masks both sides, so permission bits passed in by mistake are dropped and those of the entry
    // survive.
    entry->mode = (entry->mode & ~AE_IFMT) | (type & AE_IFMT);
  });
}

void tote_entry_set_perm(struct tote_entry *entry, mode_t perm) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    // The mirror of tote_entry_set_filetype(): the type is kept and everything else, including the
    // set-id and sticky bits, is replaced.
    entry->mode = (entry->mode & AE_IFMT) | (perm & ~AE_IFMT);
  });
}

int64_t tote_entry_uid(struct tote_entry *entry) noexcept {
  return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->uid; });
}
int64_t tote_entry_gid(struct tote_entry *entry) noexcept {
  return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->gid; });
}

void tote_entry_set_uid(struct tote_entry *entry, int64_t uid) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->uid = uid;
  });
}

void tote_entry_set_gid(struct tote_entry *entry, int64_t gid) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->gid = gid;
  });
}

int64_t tote_entry_ino(struct tote_entry *entry) noexcept {
  return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->ino; });
}
// Same value as tote_entry_ino(), since the field is 64 bits wide in either case.
int64_t tote_entry_ino64(struct tote_entry *entry) noexcept {
  return __tote_guarded<int64_t>(nullptr, 0, [&]() -> int64_t { return entry->ino; });
}

void tote_entry_set_ino(struct tote_entry *entry, int64_t ino) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->ino = ino;
  });
}

void tote_entry_set_ino64(struct tote_entry *entry, int64_t ino) noexcept {
  __tote_guarded_void(nullptr, [&] { tote_entry_set_ino(entry, ino); });
}

unsigned int tote_entry_nlink(struct tote_entry *entry) noexcept {
  return __tote_guarded<unsigned int>(nullptr, 0, [&]() -> unsigned int { return entry->nlink; });
}

void tote_entry_set_nlink(struct tote_entry *entry, unsigned int nlink) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->stat_valid = 0;
    entry->nlink = nlink;
  });
}

/* ---- Stat view --------------------------------------------------------- */

const struct stat *tote_entry_stat(struct tote_entry *entry) noexcept {
  // Builds the view on demand and reuses it until a setter clears stat_valid. The block belongs to
  // the entry and keeps its address, so a caller that needs two states side by side must copy the
  // structure.
  return __tote_guarded<const struct stat *>(nullptr, nullptr, [&]() -> const struct stat * {
    if (!entry->stat_cache) {
      entry->stat_cache = std::make_unique<struct stat>();
      entry->stat_valid = 0;
    }
    if (entry->stat_valid) return entry->stat_cache.get();

    struct stat &st = *entry->stat_cache;
    // Members that the entry has no value for, such as the block count, read as zero instead of
    // keeping leftovers.
    st = {};
    st.st_atim.tv_sec = static_cast<time_t>(entry->atime);
    st.st_atim.tv_nsec = entry->atime_nsec;
    st.st_ctim.tv_sec = static_cast<time_t>(entry->ctime);
    st.st_ctim.tv_nsec = entry->ctime_nsec;
    st.st_mtim.tv_sec = static_cast<time_t>(entry->mtime);
    st.st_mtim.tv_nsec = entry->mtime_nsec;
    st.st_dev = tote_entry_dev(entry);
    /* The platform's ids are unsigned 32-bit; the entry's wider signed
     * values map onto them modulo 2^32. */
    st.st_uid = static_cast<uid_t>(entry->uid);
    // A gid of -1, for example, comes out as 4294967295.
    st.st_gid = static_cast<gid_t>(entry->gid);
    st.st_ino = static_cast<ino_t>(entry->ino);
    st.st_nlink = static_cast<nlink_t>(entry->nlink);
    // Through the accessor, as with st_dev, so a number held in parts is put together first.
    st.st_rdev = tote_entry_rdev(entry);
    st.st_size = static_cast<off_t>(entry->size);
    st.st_mode = static_cast<mode_t>(entry->mode);
    // Set last, once the members are filled in.
    entry->stat_valid = 1;
    return &st;
  });
}

// Goes through the public setters, so the times and the size are marked as set and the cached view
// becomes stale. Text fields, lists and the birth time stay as they are. `st` may be the entry's
// own view, because the setters clear stat_valid but do not write to the block.
void tote_entry_copy_stat(struct tote_entry *entry, const struct stat *st) noexcept {
  __tote_guarded_void(nullptr, [&] {
    tote_entry_set_atime(entry, st->st_atim.tv_sec, st->st_atim.tv_nsec);
    tote_entry_set_ctime(entry, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    tote_entry_set_mtime(entry, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    tote_entry_set_dev(entry, st->st_dev);
    tote_entry_set_gid(entry, static_cast<int64_t>(st->st_gid));
    tote_entry_set_uid(entry, static_cast<int64_t>(st->st_uid));
    tote_entry_set_ino64(entry, static_cast<int64_t>(st->st_ino));
    /* nlink_t is 64-bit here; the entry keeps 32 bits, so saturate. */
    tote_entry_set_nlink(entry, st->st_nlink > UINT_MAX ? UINT_MAX
                                                        : static_cast<unsigned int>(st->st_nlink));
    tote_entry_set_rdev(entry, st->st_rdev);
    tote_entry_set_size(entry, st->st_size);
    tote_entry_set_mode(entry, st->st_mode);
  });
}

/* ---- Mode string ------------------------------------------------------- */

const char *tote_entry_strmode(struct tote_entry *entry) noexcept {
  // Writes into a buffer inside the entry, so the next call on the same entry overwrites the
  // earlier result.
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {
    // In the order of the letters: element i belongs to column i + 1 of the string.
    static const mode_t permission_bits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    char *bp = entry->strmode;
    // Eleven characters and the terminator. The template has every permission granted and an
    // unknown type, and the steps below change what does not apply.
    memcpy(bp, "?rwxrwxrwx ", 12);
    const mode_t mode = entry->mode;

    switch (mode & AE_IFMT) {
      case AE_IFIFO: bp[0] = 'p'; break;
      case AE_IFCHR: bp[0] = 'c'; break;
      case AE_IFDIR: bp[0] = 'd'; break;
      case AE_IFBLK: bp[0] = 'b'; break;
      case AE_IFREG: bp[0] = '-'; break;
      case AE_IFLNK: bp[0] = 'l'; break;
      case AE_IFSOCK: bp[0] = 's'; break;
      default:
        // A type stored in the mode wins; 'h' appears only when the type bits match none of the
        // cases above. With no hardlink either, the '?' stays.
        if (entry->set_flags & AE_SET_HARDLINK) bp[0] = 'h';
        break;
    }
    // Mode bits 0644 turn "rwxrwxrwx" into "rw-r--r--".
    for (int i = 0; i < 9; i++)
      if (!(mode & permission_bits[i])) bp[i + 1] = '-';
    // These share the columns of the execute bits, so they come after the loop, and the case of
    // the letter tells whether execute is on as well. 04755 gives "rwsr-xr-x" and 04644 gives
    // "rwSr--r--".
    if (mode & 04000) bp[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) bp[6] = (mode & 010) ? 's' : 'S';
    if (mode & 01000) bp[9] = (mode & 01) ? 't' : 'T';
    // The last column stays a space when there are no access ACL entries, so the string keeps its
    // length of 11.
    if (tote_entry_acl_count(entry, TOTE_ENTRY_ACL_TYPE_ACCESS) > 0) bp[10] = '+';
    return bp;
  });
}

/* ---- Sparse map -------------------------------------------------------- */

void tote_entry_sparse_clear(struct tote_entry *entry) noexcept {
  __tote_guarded_void(nullptr, [&] {
    // Gives the storage back, whereas tote_entry_clear() empties the list and keeps its capacity
    // for the next entry.
    std::vector<tote_sparse_block>().swap(entry->sparse);
    entry->sparse_cursor = 0;
  });
}

void tote_entry_sparse_add_entry(struct tote_entry *entry, int64_t offset, int64_t length) noexcept {
  __tote_guarded_void(nullptr, [&] {
    // A negative offset or length is dropped without notice, so the count may be lower than the
    // number of calls. Order and overlap are not checked: blocks are kept as they arrive.
    if (offset < 0 || length < 0) return;
    try {
      entry->sparse.push_back({offset, length});
    } catch (...) {
      __tote_errx(1, "Out of memory");
    }
  });
}

int tote_entry_sparse_count(struct tote_entry *entry) noexcept {
  return __tote_guarded<int>(nullptr, 0, [&]() -> int {
    // The result is an int, so a longer list is reported as INT_MAX.
    return entry->sparse.size() > INT_MAX ? INT_MAX : static_cast<int>(entry->sparse.size());
  });
}

// Call before a walk with tote_entry_sparse_next(); the count it returns is the number of blocks
// the walk will give.
int tote_entry_sparse_reset(struct tote_entry *entry) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    entry->sparse_cursor = 0;
    return tote_entry_sparse_count(entry);
  });
}

int tote_entry_sparse_next(struct tote_entry *entry, int64_t *offset, int64_t *length) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    // The end of the list is reported as TOTE_WARN with both outputs zeroed, and repeated calls
    // keep giving that answer until a reset. The position is an index, so it stays valid when
    // adding a block moves the storage.
    if (entry->sparse_cursor >= entry->sparse.size()) {
      if (offset) *offset = 0;
      if (length) *length = 0;
      return TOTE_WARN;
    }
    const tote_sparse_block &block = entry->sparse[entry->sparse_cursor++];
    // Either output pointer may be null when the caller wants only the other value.
    if (offset) *offset = block.offset;
    if (length) *length = block.length;
    return TOTE_OK;
  });
}
