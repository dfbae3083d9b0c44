/*
 * Entry extended attributes: (name, value bytes) pairs kept in insertion
 * order, with a cursor for iteration.
 */
#include <climits>
#include <cstring>

#include "core/tote_entry_private.h"
#include "core/tote_private.h"

// Stores an entry's pairs and walks them with one cursor kept in the entry, so two walks over the
// same entry would disturb each other. A walk starts with a reset, which also returns the count,
// and then takes one pair per call until TOTE_WARN. Pointers to names and non-empty values lead
// into the entry's own list, so they may dangle once it grows or is cleared.
void tote_entry_xattr_clear(struct tote_entry *entry) noexcept {
  __tote_guarded_void(nullptr, [&] {
    std::vector<tote_xattr>().swap(entry->xattrs);
    entry->xattr_cursor = 0;
  });
}

void tote_entry_xattr_add_entry(struct tote_entry *entry, const char *name, const void *value,
                                size_t size) noexcept {
  __tote_guarded_void(nullptr, [&] {
    if (name == nullptr) return;
    tote_xattr attribute;
    attribute.name = name;
    if (value != nullptr) {
      const auto *bytes = static_cast<const unsigned char *>(value);
      attribute.value.assign(bytes, bytes + size);
      attribute.has_value = true;
    }
    entry->xattrs.push_back(std::move(attribute));
  });
}

int tote_entry_xattr_count(struct tote_entry *entry) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    return entry->xattrs.size() > INT_MAX ? INT_MAX : static_cast<int>(entry->xattrs.size());
  });
}

int tote_entry_xattr_reset(struct tote_entry *entry) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    entry->xattr_cursor = 0;
    return tote_entry_xattr_count(entry);
  });
}

int tote_entry_xattr_next(struct tote_entry *entry, const char **name, const void **value,
                          size_t *size) noexcept {
  return __tote_guarded<int>(nullptr, TOTE_FATAL, [&]() -> int {
    if (entry->xattr_cursor >= entry->xattrs.size()) {
      *name = nullptr;
      *value = nullptr;
      *size = 0;
      return TOTE_WARN;
    }
    // An empty value must not look like a missing one: data() of an empty vector may be null, so a
    // zero-length value gets this address with size 0.
    static const unsigned char no_bytes[1] = {0};
    const tote_xattr &attribute = entry->xattrs[entry->xattr_cursor++];
    *name = attribute.name.c_str();
    if (!attribute.has_value)
      *value = nullptr;
    else
      *value = attribute.value.empty() ? no_bytes : attribute.value.data();
    *size = attribute.value.size();
    return TOTE_OK;
  });
}
