/*
 * Option strings on a reading handle: "module:key=value,!key,key" text
 * handed to the format readers (by module name, or to all without a
 * prefix) and to the decompression stages of an open handle.
 */
#include "read/tote_read_filter_ahead.h"
#include "read/tote_read_private.h"

namespace {

tote_read *as_read(struct tote *t) { return static_cast<tote_read *>(t); }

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
    return __tote_read_apply_filter_options(a, text);
  });
}

