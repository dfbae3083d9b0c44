/*
 * Entry ACLs (access and default) and file flags.
 *
 * The owner, owning-group and other access entries live in the entry's
 * mode bits (0700, 070, 07); only the others are stored, in insertion
 * order.  ACL text is a list of entries separated by ',' or newlines, each
 * "[default:]tag:qualifier:perms[:id]", for example
 *     user::rwx,group::r-x,other::---,user:bob:rw-:1000
 * where the qualifier of a named user or group is its name or its id.
 *
 * File flags are two bit sets (to set, to clear) with a comma-separated
 * text form built from a name table; names have a "no" form that clears
 * the bits and a plain form (the name without "no") that sets them.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include "core/tote_entry_private.h"
#include "core/tote_private.h"

namespace {

// Under the access type these three tags are never stored as list entries; acl_add writes them
// into the mode. Under the default type they are stored like any other entry.
bool is_mode_tag(int tag) {
  return tag == TOTE_ENTRY_ACL_USER_OBJ || tag == TOTE_ENTRY_ACL_GROUP_OBJ ||
         tag == TOTE_ENTRY_ACL_OTHER;
}

bool is_named_tag(int tag) { return tag == TOTE_ENTRY_ACL_USER || tag == TOTE_ENTRY_ACL_GROUP; }

// A range test, so it depends on the tag constants being numbered with TOTE_ENTRY_ACL_USER lowest
// and TOTE_ENTRY_ACL_OTHER highest.
bool is_known_tag(int tag) { return tag >= TOTE_ENTRY_ACL_USER && tag <= TOTE_ENTRY_ACL_OTHER; }

bool has_text(const tote_entry_string &name) { return name.aes_set != 0; }

/* Two names are the same when their wide forms agree, or, when either
 * cannot be widened, their byte forms. */
bool same_name(tote_entry_string &a, tote_entry_string &b) {
  // Two unset names count as equal and an unset name never equals a set one, so nameless entries
  // without an id can still be matched with each other.
  if (!has_text(a) || !has_text(b)) return has_text(a) == has_text(b);
  const wchar_t *wa = aes_get_wcs(&a);
  const wchar_t *wb = aes_get_wcs(&b);
  if (wa != nullptr && wb != nullptr) return wcscmp(wa, wb) == 0;
  const char *ma = aes_get_mbs(&a);
  const char *mb = aes_get_mbs(&b);
  // If both byte forms are also unavailable the names are treated as the same; if only one is,
  // they differ.
  if (ma == nullptr || mb == nullptr) return ma == mb;
  return strcmp(ma, mb) == 0;
}

/* Adds or updates one entry.  `name` is unset for a nameless entry. */
void acl_add(tote_entry *entry, int type, int permset, int tag, int id, tote_entry_string &&name) {
  // Access entries for owner, owning group and other replace three mode bits and stop here; id and
  // name are ignored. For example, group r-x (5) on mode 0644 gives shift 3: 0644 & ~070 is 0604,
  // and | 050 makes 0654.
  if (type == TOTE_ENTRY_ACL_TYPE_ACCESS && is_mode_tag(tag)) {
    const unsigned int bits = static_cast<unsigned int>(permset) & 7U;
    unsigned int shift = tag == TOTE_ENTRY_ACL_USER_OBJ ? 6 : tag == TOTE_ENTRY_ACL_GROUP_OBJ ? 3 : 0;
    entry->mode = (entry->mode & ~(7U << shift)) | (bits << shift);
    // The mode has just changed, so anything derived from it under stat_valid no longer holds.
    entry->stat_valid = 0;
    return;
  }
  // The type must be exactly one of the two. A mask combining both, which the reading functions
  // accept as want_type, is ignored here.
  if (type != TOTE_ENTRY_ACL_TYPE_ACCESS && type != TOTE_ENTRY_ACL_TYPE_DEFAULT) return;
  if (!is_known_tag(tag)) return;
  // Every negative id becomes -1, so the comparison below has a single value for "no id".
  if (id < 0) id = -1;
  if (!is_named_tag(tag)) aes_clean(&name);

  // The text was built from the list that is about to change, so a pointer returned earlier by
  // tote_entry_acl_text_w must not be used after this point.
  entry->acl_text.clear();
  entry->acl_text_valid = false;

  /* Entries identified only by name must agree on the name too, or every
   * id-less named entry would collapse into one. */
  const bool compare_names = id == -1 && is_named_tag(tag);
  tote_acl_entry *node = nullptr;
  for (tote_acl_entry &candidate : entry->acl) {
    if (candidate.type == type && candidate.tag == tag && candidate.id == id &&
        (!compare_names || same_name(candidate.name, name))) {
      node = &candidate;
      break;
    }
  }
  if (node == nullptr) {
    try {
      node = &entry->acl.emplace_back();
    } catch (...) {
      return; /* out of memory: the entry is dropped */
    }
    node->type = type;
    node->tag = tag;
    node->id = id;
  }
  // Reached for both new and matched nodes. An update keeps the node's place in the list, so
  // insertion order is that of the first add.
  node->permset = permset;
  node->name = std::move(name);
}

}  // namespace

// Only the stored entries go; the owner, group and other rights stay in the mode bits.
void tote_entry_acl_clear(struct tote_entry *entry) noexcept {
  __tote_guarded_void(nullptr, [&] {
    entry->acl.clear();
    // Clearing the list invalidates the cursor, and state 0 makes tote_entry_acl_next return
    // TOTE_WARN until the next tote_entry_acl_reset.
    entry->acl_cursor = entry->acl.begin();
    entry->acl_state = 0;
    // Swapping with an empty string gives the buffer back, which clear() is not required to do.
    std::wstring().swap(entry->acl_text);
    entry->acl_text_valid = false;
  });
}

void tote_entry_acl_add_entry(struct tote_entry *entry, int type, int permset, int tag, int id,
                              const char *name) noexcept {
  __tote_guarded_void(nullptr, [&] {
    tote_entry_string text;
    // An empty name is handled like a null one: the text stays unset, so has_text is false for the
    // entry.
    if (name != nullptr && *name != '\0') aes_copy_mbs(&text, name);
    acl_add(entry, type, permset, tag, id, std::move(text));
  });
}

void tote_entry_acl_add_entry_w(struct tote_entry *entry, int type, int permset, int tag, int id,
                                const wchar_t *name) noexcept {
  __tote_guarded_void(nullptr, [&] {
    tote_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name,
                                   name == nullptr ? 0 : wcslen(name));
  });
}

// The name is measured by length and need not end in a NUL. The text parser relies on this, since
// it passes views into the middle of its input.
void tote_entry_acl_add_entry_w_len(struct tote_entry *entry, int type, int permset, int tag,
                                    int id, const wchar_t *name, size_t length) noexcept {
  __tote_guarded_void(nullptr, [&] {
    tote_entry_string text;
    if (name != nullptr && length > 0) aes_copy_wcs_len(&text, name, length);
    acl_add(entry, type, permset, tag, id, std::move(text));
  });
}

// Counts what a full walk with the same want_type will return. With access requested, the three
// mode entries are added only if something is stored: two named users give 5, but a plain mode
// gives 0, not 3. Stored default entries also trigger the 3 when both types are requested.
int tote_entry_acl_count(struct tote_entry *entry, int want_type) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    int count = 0;
    for (const tote_acl_entry &node : entry->acl)
      if ((node.type & want_type) && count < INT_MAX - 3) count++;
    // The loop stops counting at INT_MAX - 3, so this addition cannot overflow.
    if (count > 0 && (want_type & TOTE_ENTRY_ACL_TYPE_ACCESS)) count += 3;
    return count;
  });
}

// Must be called before tote_entry_acl_next, with the same want_type, because the walk state is
// kept in the entry. It also means that one entry supports only one walk at a time.
int tote_entry_acl_reset(struct tote_entry *entry, int want_type) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    const int count = tote_entry_acl_count(entry, want_type);
    const int cutoff = (want_type & TOTE_ENTRY_ACL_TYPE_ACCESS) ? 3 : 0;
    // State 0 means there is nothing to walk. With access requested a count is either 0 or at
    // least 4, so the cutoff of 3 separates a plain mode from an ACL with stored entries.
    entry->acl_state = count > cutoff ? TOTE_ENTRY_ACL_USER_OBJ : 0;
    entry->acl_cursor = entry->acl.begin();
    return count;
  });
}

// A small state machine. With access requested it first yields the three mode entries, moving
// acl_state from USER_OBJ to GROUP_OBJ to OTHER to -1, and then walks the list. Without access the
// switch is skipped and the list walk starts at once. The end gives TOTE_EOF and sets state 0, so
// a further call gives TOTE_WARN.
int tote_entry_acl_next(struct tote_entry *entry, int want_type, int *type, int *permset,
                        int *tag, int *id, const char **name) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    *name = nullptr;
    *id = -1;
    // On this return only name and id have been written; type, permset and tag keep whatever the
    // caller had in them.
    if (entry->acl_state == 0) return TOTE_WARN;

    if (want_type & TOTE_ENTRY_ACL_TYPE_ACCESS) {
      switch (entry->acl_state) {
        case TOTE_ENTRY_ACL_USER_OBJ:
          *permset = static_cast<int>((entry->mode >> 6) & 7);
          *type = TOTE_ENTRY_ACL_TYPE_ACCESS;
          *tag = TOTE_ENTRY_ACL_USER_OBJ;
          entry->acl_state = TOTE_ENTRY_ACL_GROUP_OBJ;
          return TOTE_OK;
        case TOTE_ENTRY_ACL_GROUP_OBJ:
          *permset = static_cast<int>((entry->mode >> 3) & 7);
          *type = TOTE_ENTRY_ACL_TYPE_ACCESS;
          *tag = TOTE_ENTRY_ACL_GROUP_OBJ;
          entry->acl_state = TOTE_ENTRY_ACL_OTHER;
          return TOTE_OK;
        case TOTE_ENTRY_ACL_OTHER:
          *permset = static_cast<int>(entry->mode & 7);
          *type = TOTE_ENTRY_ACL_TYPE_ACCESS;
          *tag = TOTE_ENTRY_ACL_OTHER;
          // -1 matches no case of the switch, so later calls fall through to the list, yet it is
          // not 0, which would end the walk.
          entry->acl_state = -1;
          entry->acl_cursor = entry->acl.begin();
          return TOTE_OK;
        default:
          break;
      }
    }

    // Skips stored entries of a type that was not asked for; the cursor stays on the first match
    // or at the end.
    while (entry->acl_cursor != entry->acl.end() && !(entry->acl_cursor->type & want_type))
      ++entry->acl_cursor;
    if (entry->acl_cursor == entry->acl.end()) {
      entry->acl_state = 0;
      *type = 0;
      *permset = 0;
      *tag = 0;
      *id = -1;
      *name = nullptr;
      return TOTE_EOF;
    }
    // The cursor moves on before the node is read, so the next call starts behind this entry.
    tote_acl_entry &node = *entry->acl_cursor++;
    *type = node.type;
    *permset = node.permset;
    *tag = node.tag;
    *id = node.id;
    *name = has_text(node.name) ? aes_get_mbs(&node.name) : nullptr;
    return TOTE_OK;
  });
}

/* ---- ACL text form ----------------------------------------------------- */

namespace {

// Raw mode bits are merged over the three positions: 0640 has a read bit in two of them and a
// write bit in one, and prints as "rw-".
void append_permissions(std::wstring &text, int permset) {
  /* Any of the three octal positions counts, so both a permission set of
   * 1/2/4 and raw mode bits print correctly. */
  text += (permset & 0444) ? L'r' : L'-';
  text += (permset & 0222) ? L'w' : L'-';
  text += (permset & 0111) ? L'x' : L'-';
}

void append_decimal(std::wstring &text, int value) {
  if (value < 0) value = 0;
  text += std::to_wstring(value);
}

/* A name can be written only if it survives the parser unchanged. */
bool writable_name(const wchar_t *name) {
  if (name == nullptr || *name == L'\0') return false;
  for (const wchar_t *p = name; *p != L'\0'; p++)
    if (*p == L':' || *p == L',' || *p == L'\n') return false;
  // The name is known to be non-empty here, so length - 1 is a valid index.
  const size_t length = wcslen(name);
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  return !blank(name[0]) && !blank(name[length - 1]);
}

/* The wide name of a named entry, trying each stored form. */
std::wstring usable_name(tote_acl_entry &node) {
  if (!has_text(node.name)) return {};
  const wchar_t *wide = aes_get_wcs(&node.name);
  if (writable_name(wide)) return wide;
  /* Bytes the locale cannot read are often UTF-8. */
  if (node.name.aes_set & AES_SET_MBS) {
    // The decoded string is allocated memory that belongs to this function, hence the free
    // deleter; the return copies it into a wstring first.
    std::unique_ptr<wchar_t, decltype(&free)> decoded(__tote_string_utf8_w(&node.name.mbs), &free);
    if (decoded && writable_name(decoded.get())) return decoded.get();
  }
  return {};
}

/* One stored entry; false when it has nothing to identify it by. */
bool append_node(std::wstring &text, tote_acl_entry &node, int flags) {
  // The entry is built aside and appended only when complete, so a false return leaves text as it
  // was and the caller has no half entry or stray comma to undo.
  std::wstring item;
  // Without the mark style, default entries look just like access entries, and the reader has to
  // pass the right default_type to __tote_entry_acl_parse_w to get them back.
  if (node.type == TOTE_ENTRY_ACL_TYPE_DEFAULT && (flags & TOTE_ENTRY_ACL_STYLE_MARK_DEFAULT))
    item += L"default:";
  switch (node.tag) {
    case TOTE_ENTRY_ACL_USER:
    case TOTE_ENTRY_ACL_USER_OBJ: item += L"user"; break;
    case TOTE_ENTRY_ACL_GROUP:
    case TOTE_ENTRY_ACL_GROUP_OBJ: item += L"group"; break;
    case TOTE_ENTRY_ACL_MASK: item += L"mask"; break;
    case TOTE_ENTRY_ACL_OTHER: item += L"other"; break;
    default: return false;
  }
  item += L':';
  bool printed_name = false;
  if (is_named_tag(node.tag)) {
    std::wstring name = usable_name(node);
    if (!name.empty()) {
      item += name;
      printed_name = true;
    } else if (node.id >= 0) {
      // The id takes the place of the name, as in "user:1000:rw-", which the parser reads back as
      // an id.
      append_decimal(item, node.id);
    } else {
      /* Writing an id here would hand the rights to whoever owns it. */
      return false;
    }
  }
  item += L':';
  append_permissions(item, node.permset);
  // The id is added only behind a printed name, as in "user:bob:rw-:1000"; where the id already
  // stands in the name field it is not repeated.
  if ((flags & TOTE_ENTRY_ACL_STYLE_EXTRA_ID) && printed_name && node.id >= 0) {
    item += L':';
    append_decimal(item, node.id);
  }
  text += item;
  return true;
}

}  // namespace

// The result belongs to the entry and lasts until the text is built again, a stored entry is added
// or the ACL is cleared. The flags argument carries both the wanted types and the style bits.
const wchar_t *tote_entry_acl_text_w(struct tote_entry *entry, int flags) noexcept {
  return __tote_guarded<const wchar_t *>(nullptr, nullptr, [&]() -> const wchar_t * {
    entry->acl_text.clear();
    entry->acl_text_valid = false;
    entry->acl_text_dropped = 0;

    int count = 0;
    for (const tote_acl_entry &node : entry->acl)
      if (node.type & flags) count++;
    // An ACL with nothing stored for the wanted types has no text, even when access is requested:
    // the mode already says it all.
    if (count == 0) return nullptr;

    std::wstring text;
    try {
      if (flags & TOTE_ENTRY_ACL_TYPE_ACCESS) {
        const tote_acl_entry synthesized[3] = {
            {TOTE_ENTRY_ACL_TYPE_ACCESS, TOTE_ENTRY_ACL_USER_OBJ, static_cast<int>((entry->mode >> 6) & 7), -1, {}},
            {TOTE_ENTRY_ACL_TYPE_ACCESS, TOTE_ENTRY_ACL_GROUP_OBJ, static_cast<int>((entry->mode >> 3) & 7), -1, {}},
            {TOTE_ENTRY_ACL_TYPE_ACCESS, TOTE_ENTRY_ACL_OTHER, static_cast<int>(entry->mode & 7), -1, {}},
        };
        for (int i = 0; i < 3; i++) {
          if (i > 0) text += L',';
          // append_node takes a mutable node, because looking up a name may work on the stored
          // string, so each constant is copied first.
          tote_acl_entry node = synthesized[i];
          append_node(text, node, flags);
        }
        // The three mode entries are always written, so text is not empty here and each further
        // entry can start with a comma. Entries that cannot be identified are counted instead of
        // written.
        for (tote_acl_entry &node : entry->acl) {
          if (node.type != TOTE_ENTRY_ACL_TYPE_ACCESS) continue;
          std::wstring item;
          if (append_node(item, node, flags))
            text += L',' + item;
          else
            entry->acl_text_dropped++;
        }
      }
      if (flags & TOTE_ENTRY_ACL_TYPE_DEFAULT) {
        for (tote_acl_entry &node : entry->acl) {
          if (node.type != TOTE_ENTRY_ACL_TYPE_DEFAULT) continue;
          std::wstring item;
          if (!append_node(item, node, flags)) {
            entry->acl_text_dropped++;
            continue;
          }
          // Unlike above, text can still be empty, namely when only default entries were
          // requested.
          if (!text.empty()) text += L',';
          text += item;
        }
      }
    } catch (...) {
      __tote_errx(1, "No memory to generate the text version of the ACL");
    }
    // Happens when only default entries were requested and every one of them was dropped.
    if (text.empty()) return nullptr;
    entry->acl_text = std::move(text);
    entry->acl_text_valid = true;
    return entry->acl_text.c_str();
  });
}

// The count refers to the latest tote_entry_acl_text_w call, which resets it. Read it after
// building the text to learn whether the text is complete.
int __tote_entry_acl_text_dropped(struct tote_entry *entry) { return entry->acl_text_dropped; }

/* ---- ACL text parser --------------------------------------------------- */

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

/* Reads one field: leading blanks skipped, the field runs to NUL, ',',
 * ':' or newline (its separator), trailing blanks trimmed.  Steps over the
 * separator unless it is the NUL. */
wchar_t read_field(const wchar_t **cursor, std::wstring_view *field) {
  const wchar_t *p = *cursor;
  while (is_blank(*p)) p++;
  const wchar_t *start = p;
  while (*p != L'\0' && *p != L',' && *p != L':' && *p != L'\n') p++;
  const wchar_t separator = *p;
  const wchar_t *end = p;
  while (end > start && is_blank(end[-1])) end--;
  *field = std::wstring_view(start, static_cast<size_t>(end - start));
  // Staying on the NUL lets the caller's loops see the end of the text instead of reading past it.
  if (separator != L'\0') p++;
  *cursor = p;
  return separator;
}

/* Digits only; saturates at INT_MAX. */
bool parse_decimal(std::wstring_view field, int *value) {
  if (field.empty()) return false;
  int result = 0;
  for (wchar_t c : field) {
    if (c < L'0' || c > L'9') return false;
    const int digit = static_cast<int>(c - L'0');
    // Tests before multiplying, so the int cannot overflow. With a 32-bit int, 214748364 followed
    // by 7 still fits as 2147483647; followed by 8 it exceeds the limit of 214748363 and
    // saturates.
    if (result > (INT_MAX - digit) / 10)
      result = INT_MAX;
    else
      result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Letters may come in any order, repeat or be left out: "xr" equals "r-x" and "---" gives 0. An
// empty field or any other character fails and leaves permset untouched.
bool parse_permissions(std::wstring_view field, int *permset) {
  if (field.empty()) return false;
  int bits = 0;
  for (wchar_t c : field) {
    switch (c) {
      case L'r': case L'R': bits |= TOTE_ENTRY_ACL_READ; break;
      case L'w': case L'W': bits |= TOTE_ENTRY_ACL_WRITE; break;
      case L'x': case L'X': bits |= TOTE_ENTRY_ACL_EXECUTE; break;
      case L'-': break;
      default: return false;
    }
  }
  *permset = bits;
  return true;
}

// Lets tags be shortened, so "u", "us" and "user" all mean user. An empty field matches nothing,
// which is how an entry without a tag gets rejected.
bool is_prefix_of(std::wstring_view field, std::wstring_view word) {
  return !field.empty() && field.size() <= word.size() && word.substr(0, field.size()) == field;
}

}  // namespace

// Splits each entry into fields, works out type, id and tag, and adds it at once. The first
// malformed entry returns TOTE_WARN, and entries before it stay added, so a caller that needs all
// or nothing must clear the ACL itself.
int __tote_entry_acl_parse_w(struct tote_entry *entry, const wchar_t *text, int default_type) {
  if (text == nullptr) return TOTE_OK;
  // The longest form, "default:user:bob:rw-:1000", has five fields.
  constexpr size_t kept_fields = 5;

  for (;;) {
    while (is_blank(*text)) text++;
    if (*text == L'\0') break;

    std::wstring_view field[kept_fields];
    size_t fields = 0;
    wchar_t separator;
    do {
      std::wstring_view value;
      separator = read_field(&text, &value);
      // Further fields are read and counted but not kept, so the cursor still reaches the end of
      // the entry.
      if (fields < kept_fields) field[fields] = value;
      if (fields < SIZE_MAX) fields++;
    } while (separator == L':');

    int type = default_type;
    if (field[0] == L"default") {
      /* "default:" marks the entry; the tag is the next field. */
      type = TOTE_ENTRY_ACL_TYPE_DEFAULT;
      // Shifting left gives both forms the same layout: tag, qualifier, permissions, id. The count
      // drops by one too, because the checks below depend on it.
      for (size_t i = 0; i + 1 < kept_fields; i++) field[i] = field[i + 1];
      field[kept_fields - 1] = {};
      fields--;
    } else if (field[0].size() > 7 && field[0].substr(0, 7) == L"default") {
      type = TOTE_ENTRY_ACL_TYPE_DEFAULT;
      field[0].remove_prefix(7);
    }

    int id = -1;
    // A numeric qualifier is the id: "user:1000:rw-" gives id 1000, with "1000" kept as the name
    // as well. Otherwise a fourth field supplies it: "user:bob:rw-:1000" gives name bob and id
    // 1000.
    bool have_id = parse_decimal(field[1], &id);
    if (!have_id && fields > 3) have_id = parse_decimal(field[3], &id);
    if (!have_id) id = -1;

    int permset = 0;
    int tag;
    std::wstring_view name;
    if (is_prefix_of(field[0], L"user") || is_prefix_of(field[0], L"group")) {
      const bool user = is_prefix_of(field[0], L"user");
      if (!parse_permissions(field[2], &permset)) return TOTE_WARN;
      // A qualifier or an id makes it a named entry. "user::rwx" has neither and means the owner,
      // while "user::rwx:1000" is user 1000 without a name.
      if (have_id || !field[1].empty()) {
        tag = user ? TOTE_ENTRY_ACL_USER : TOTE_ENTRY_ACL_GROUP;
        name = field[1];
      } else {
        tag = user ? TOTE_ENTRY_ACL_USER_OBJ : TOTE_ENTRY_ACL_GROUP_OBJ;
      }
    } else if (is_prefix_of(field[0], L"other") || is_prefix_of(field[0], L"mask")) {
      tag = is_prefix_of(field[0], L"other") ? TOTE_ENTRY_ACL_OTHER : TOTE_ENTRY_ACL_MASK;
      // Two shapes are accepted, "other:r-x" and "other::r-x". The branches are empty because
      // parse_permissions has already stored the result in permset.
      if (fields == 2 && parse_permissions(field[1], &permset)) {
      } else if (fields == 3 && field[1].empty() && parse_permissions(field[2], &permset)) {
      } else {
        return TOTE_WARN;
      }
    } else {
      return TOTE_WARN;
    }

    // The name is a view into text without a NUL of its own, so its length must go with it.
    tote_entry_acl_add_entry_w_len(entry, type, permset, tag, id,
                                   name.empty() ? nullptr : name.data(), name.size());
  }
  return TOTE_OK;
}

/* ---- File flags -------------------------------------------------------- */

#ifdef __linux__
namespace {
/* Linux inode flags (FS_IOC_GETFLAGS).  The names people know from the
 * BSD flags where the meaning is the same, the chattr/lsattr words for
 * the rest.  A row with set bits 0 is a "no" flag: its full name sets the
 * bits.  Rows after the first for the same bits are accepted when parsing
 * but never written.  Flags the file system manages itself (extents,
 * indexed directories, inline data, encryption, verity) are not listed:
 * they are neither archived nor restored. */
constexpr tote_fflag_name linux_fflag_table[] = {
    {"nosappnd", L"nosappnd", FS_APPEND_FL, 0},
    {"noschg", L"noschg", FS_IMMUTABLE_FL, 0},
    {"nodump", L"nodump", 0, FS_NODUMP_FL},
    {"noatime", L"noatime", 0, FS_NOATIME_FL},
    {"nosecure_deletion", L"nosecure_deletion", FS_SECRM_FL, 0},
    {"noundelete", L"noundelete", FS_UNRM_FL, 0},
    {"nocompression_requested", L"nocompression_requested", FS_COMPR_FL, 0},
    {"nodont_compress", L"nodont_compress", FS_NOCOMP_FL, 0},
    {"nosynchronous_updates", L"nosynchronous_updates", FS_SYNC_FL, 0},
    {"nosynchronous_directory_updates", L"nosynchronous_directory_updates", FS_DIRSYNC_FL, 0},
    {"nojournaled_data", L"nojournaled_data", FS_JOURNAL_DATA_FL, 0},
    {"nono_tailmerging", L"nono_tailmerging", FS_NOTAIL_FL, 0},
    {"notop_of_directory_hierarchies", L"notop_of_directory_hierarchies", FS_TOPDIR_FL, 0},
    {"nono_cow", L"nono_cow", FS_NOCOW_FL, 0},
    {"noproject_hierarchy", L"noproject_hierarchy", FS_PROJINHERIT_FL, 0},
    {"nodax", L"nodax", FS_DAX_FL, 0},
    /* Other spellings of the same flags. */
    {"nouappnd", L"nouappnd", FS_APPEND_FL, 0},
    {"noappend_only", L"noappend_only", FS_APPEND_FL, 0},
    {"nouchg", L"nouchg", FS_IMMUTABLE_FL, 0},
    {"noimmutable", L"noimmutable", FS_IMMUTABLE_FL, 0},
};
}  // namespace

// In a row, the set column holds the bits the plain name sets and the clear column the bits the
// "no" name sets. The array is static, so the span stays valid.
std::span<const tote_fflag_name> __tote_fflag_table() { return linux_fflag_table; }
#else
std::span<const tote_fflag_name> __tote_fflag_table() {
  /* No file flags to name here: every name is unknown and flag text is
   * kept as given. */
  return {};
}
#endif

namespace {

// Gives the one parser below the narrow or the wide column of a row. A missing name becomes an
// empty view, which matches no token, since tokens have at least one character.
template <typename Char>
std::basic_string_view<Char> row_name(const tote_fflag_name &row);
template <>
std::string_view row_name<char>(const tote_fflag_name &row) {
  return row.name ? std::string_view(row.name) : std::string_view();
}
template <>
std::wstring_view row_name<wchar_t>(const tote_fflag_name &row) {
  return row.wide_name ? std::wstring_view(row.wide_name) : std::wstring_view();
}

template <typename Char>
bool is_flag_separator(Char c) {
  return c == Char(' ') || c == Char('\t') || c == Char(',');
}

// Shared by the narrow and wide entry points. Returns a pointer into text at the first unknown
// name, or null if all were known. Unknown names do not stop the parsing, so both sets also hold
// the flags that follow them. Null text gives two empty sets.
template <typename Char>
const Char *parse_fflags(const Char *text, unsigned long *set_out, unsigned long *clear_out,
                         std::span<const tote_fflag_name> table) {
  unsigned long set = 0, clear = 0;
  const Char *failed = nullptr;
  const Char *start = text;
  if (start != nullptr) {
    while (is_flag_separator(*start)) start++;
    while (*start != Char(0)) {
      const Char *end = start;
      while (*end != Char(0) && !is_flag_separator(*end)) end++;
      const std::basic_string_view<Char> token(start, static_cast<size_t>(end - start));
      bool known = false;
      for (const tote_fflag_name &row : table) {
        const std::basic_string_view<Char> full = row_name<Char>(row);
        // The full name is the "no" form, so the columns are swapped: "noschg" puts
        // FS_IMMUTABLE_FL into clear. In the "nodump" row the set column is 0, so the same swap
        // puts FS_NODUMP_FL into set.
        if (token == full) {
          clear |= row.set;
          set |= row.clear;
          known = true;
          break;
        }
        // Without its first two letters the name applies the columns as they stand: "schg" sets
        // FS_IMMUTABLE_FL and "dump" clears FS_NODUMP_FL. Only one "no" is removed, so "no_cow"
        // sets FS_NOCOW_FL and "nono_cow" clears it.
        if (full.size() > 2 && token == full.substr(2)) {
          set |= row.set;
          clear |= row.clear;
          known = true;
          break;
        }
      }
      if (!known && failed == nullptr) failed = start;
      start = end;
      while (is_flag_separator(*start)) start++;
    }
  }
  if (set_out) *set_out = set;
  if (clear_out) *clear_out = clear;
  return failed;
}

}  // namespace

// Names come out in table order. Bits that no row covers add nothing, so the text can be empty
// although a set is not.
std::string ae_fflagstostr(unsigned long set, unsigned long clear,
                           std::span<const tote_fflag_name> table) {
  std::string text;
  for (const tote_fflag_name &row : table) {
    const std::string_view full = row_name<char>(row);
    std::string_view name;
    // The plain name is used if it would produce these bits, the full one if the opposite holds:
    // FS_IMMUTABLE_FL in set gives "schg", and FS_NODUMP_FL in set gives "nodump".
    if ((set & row.set) || (clear & row.clear))
      name = full.size() > 2 ? full.substr(2) : full;
    else if ((set & row.clear) || (clear & row.set))
      name = full;
    else
      continue;
    if (!text.empty()) text += ',';
    text += name;
    // Removing the handled bits from the local copies keeps later rows for the same flag quiet;
    // otherwise "schg" would be followed by "uchg" and "immutable".
    set &= ~(row.set | row.clear);
    clear &= ~(row.set | row.clear);
  }
  return text;
}

const char *ae_strtofflags(const char *text, unsigned long *set, unsigned long *clear,
                           std::span<const tote_fflag_name> table) {
  return parse_fflags<char>(text, set, clear, table);
}

const wchar_t *ae_wcstofflags(const wchar_t *text, unsigned long *set, unsigned long *clear,
                              std::span<const tote_fflag_name> table) {
  return parse_fflags<wchar_t>(text, set, clear, table);
}

void tote_entry_set_fflags(struct tote_entry *entry, unsigned long set, unsigned long clear) noexcept {
  __tote_guarded_void(nullptr, [&] {
    // tote_entry_fflags_text prefers stored text, so the old text has to go or it would keep
    // describing the previous flags.
    aes_clean(&entry->fflags_text);
    entry->fflags_set = set;
    entry->fflags_clear = clear;
  });
}

void tote_entry_fflags(struct tote_entry *entry, unsigned long *set, unsigned long *clear) noexcept {
  __tote_guarded_void(nullptr, [&] {
    *set = entry->fflags_set;
    *clear = entry->fflags_clear;
  });
}

// Keeps the text as given, including names the table does not know, and replaces both bit sets
// with what could be parsed. The result is the first unknown name inside the caller's text, or
// null if there was none.
const char *tote_entry_copy_fflags_text(struct tote_entry *entry, const char *text) noexcept {
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {
    aes_copy_mbs(&entry->fflags_text, text);
    return ae_strtofflags(text, &entry->fflags_set, &entry->fflags_clear);
  });
}

const wchar_t *tote_entry_copy_fflags_text_w(struct tote_entry *entry, const wchar_t *text) noexcept {
  return __tote_guarded<const wchar_t *>(nullptr, nullptr, [&]() -> const wchar_t * {
    aes_copy_wcs(&entry->fflags_text, text);
    return ae_wcstofflags(text, &entry->fflags_set, &entry->fflags_clear);
  });
}

// Stored text wins over the bits. Otherwise the text is built from the bits on first use and
// stored in the entry, which then owns the returned string. Null means there are no flags, none
// with a name, or no byte form of the text.
const char *tote_entry_fflags_text(struct tote_entry *entry) noexcept {
  return __tote_guarded<const char *>(nullptr, nullptr, [&]() -> const char * {
    const char *stored = aes_get_mbs(&entry->fflags_text);
    if (stored != nullptr) return stored;
    if (entry->fflags_set == 0 && entry->fflags_clear == 0) return nullptr;
    std::string text;
    text = ae_fflagstostr(entry->fflags_set, entry->fflags_clear);
    if (text.empty()) return nullptr;
    aes_copy_mbs(&entry->fflags_text, text.c_str());
    return aes_get_mbs(&entry->fflags_text);
  });
}
