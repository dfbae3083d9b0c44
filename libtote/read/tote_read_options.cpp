/*
 * Option strings on a reading handle: "module:key=value,!key,key" text
 * handed to the format readers (by module name, or to all without a
 * prefix) and to the decompression stages of an open handle.
 */
#include <cstring>
#include <string>

#include "core/tote_option_items.h"
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

tote_read *as_read(struct tote *t) { return static_cast<tote_read *>(t); }

/* Decompression stages and the keys they take on the reading side (the
 * stages that run a decoding worker take threads; zstd takes max-window). */
bool filter_takes(const std::string &module, const std::string &key) {
  if (key == "max-window") return module.empty() || module == "zstd";
  if (key != "threads") return false;
  if (module.empty()) return true;
  static const char *const threaded[] = {"gzip", "bzip2", "xz", "lzma", "uu", "rpm", "zstd", "lz4"};
  for (const char *name : threaded)
    if (module == name) return true;
  return false;
}

/* After the combined call has applied a string: the first item that no
 * registered reader takes, no decompression stage takes, and that names
 * no module which exists elsewhere; "" when there is none.  Readers are
 * asked again item by item (their options only record settings). */
std::string undefined_item(tote_read *a, const char *text) {
  for (const tote_option_item &item : __tote_option_items(text)) {
    if (item.text.empty()) continue;
    const std::string &module = item.module;
    const std::string &key = item.key;
    if (filter_takes(module, key)) continue;
    // A stage's keys are all known above: any other is undefined.
    static const char *const filters[] = {"gzip", "bzip2", "xz",  "lzma",     "uu",
                                          "rpm",  "zstd",  "lz4", "compress", "program"};
    bool names_filter = false;
    for (const char *name : filters)
      if (module == name) names_filter = true;
    if (names_filter) return module + ":" + key;
    bool taken = false;
    bool registered = false;
    tote_format_descriptor *saved = a->format;
    for (auto &slot : a->formats) {
      if (slot.name == nullptr || slot.options == nullptr) continue;
      if (!module.empty() && module != slot.name) continue;
      registered = true;
      char k[64];
      char v[64];
      if (__tote_parse_options(item.text.c_str(), slot.name, sizeof k, k, sizeof v, v) <= 0)
        continue;
      a->format = &slot;
      if (slot.options(a, k, v[0] != '\0' ? v : nullptr) == TOTE_OK) taken = true;
      a->format = saved;
      if (taken) break;
    }
    if (taken) continue;
    if (!module.empty() && !registered && __tote_known_option_module(module)) continue;
    return module.empty() ? key : module + ":" + key;
  }
  return "";
}

}  // namespace

/* One option string over the format slots.  Every slot scans the whole
 * string, so options meant for every module (no module prefix) and
 * options for later slots reach their readers whatever the order. */
int __tote_read_apply_format_options(tote_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return TOTE_OK;
  bool syntax_error = false;
  tote_format_descriptor *saved = a->format;
  for (auto &slot : a->formats) {
    if (slot.name == nullptr || slot.options == nullptr) continue;
    const char *cursor = text;
    for (;;) {
      char key[64];
      char value[64];
      int used = __tote_parse_options(cursor, slot.name, sizeof key, key, sizeof value, value);
      if (used == 0) break;
      if (used < 0) {
        syntax_error = true;
        break;
      }
      cursor += used;
      a->format = &slot;
      int r = slot.options(a, key, value[0] != '\0' ? value : nullptr);
      a->format = saved;
      if (r == TOTE_FATAL) return TOTE_FATAL;
    }
  }
  if (syntax_error) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Illegal format options.");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int __tote_read_apply_filter_options(tote_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return TOTE_OK;
  /* Before open no stage exists yet: the options wait for the stages
   * bidding makes. */
  if (a->filter == nullptr) return __tote_read_remember_filter_options(a, text);
  bool syntax_error = false;
  for (tote_read_filter *f = a->filter; f != nullptr; f = f->upstream) {
    if (f->bidder == nullptr || f->bidder->options == nullptr || f->name == nullptr) continue;
    const char *cursor = text;
    for (;;) {
      char key[64];
      char value[64];
      int used = __tote_parse_options(cursor, f->name, sizeof key, key, sizeof value, value);
      if (used == 0) break;
      if (used < 0) {
        syntax_error = true;
        break;
      }
      cursor += used;
      int r = f->bidder->options(f->bidder, key, value[0] != '\0' ? value : nullptr);
      if (r == TOTE_FATAL) return TOTE_FATAL;
    }
  }
  if (syntax_error) {
    tote_set_error(a, TOTE_ERRNO_MISC, "Illegal format options.");
    return TOTE_WARN;
  }
  return TOTE_OK;
}

int tote_read_set_format_options(struct tote *t, const char *text) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_format_options");
    return __tote_read_apply_format_options(a, text);
  });
}

int tote_read_set_filter_options(struct tote *t, const char *text) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_filter_options");
    return __tote_read_apply_filter_options(a, text);
  });
}

int tote_read_set_options(struct tote *t, const char *text) noexcept {
  return __tote_guard(t, [&] {
    tote_read *a = as_read(t);
    __tote_check_magic(a, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_set_options");
    tote_clear_error(a);
    int r = __tote_read_apply_format_options(a, text);
    if (r != TOTE_OK) return r;
    r = __tote_read_apply_filter_options(a, text);
    if (r != TOTE_OK) return r;
    /* The combined call, unlike the two above, names an item nothing
     * takes: a misspelt option must not pass unnoticed. */
    const std::string undefined = text != nullptr ? undefined_item(a, text) : std::string();
    if (!undefined.empty()) {
      tote_set_error(a, TOTE_ERRNO_MISC, "Undefined option: %s", undefined.c_str());
      return TOTE_WARN;
    }
    return TOTE_OK;
  });
}

