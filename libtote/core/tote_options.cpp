/*
 * Option strings: a comma-separated list of items
 *
 *     [module:][!]key[=value]
 *
 * Module names and keys are lowercase letters, digits and '-', starting
 * with a letter.  An item without a module applies to every module.  A
 * bare key means "1"; a negated key yields an empty value.  Spaces outside
 * and inside values are dropped.
 *
 * __tote_parse_options returns one option for the named module per call:
 * the number of characters consumed, 0 when no further option applies, or
 * -1 on a syntax error anywhere up to the option returned.
 */
#include <cstring>

#include "core/tote_option_items.h"
#include "core/tote_private.h"

namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

int __tote_parse_options(const char *cursor, const char *module_name,
                         int key_capacity, char *key_out,
                         int value_capacity, char *value_out) {
  /* Room for at least one character and the NUL ("1" for a bare key). */
  if (key_out == nullptr || value_out == nullptr || key_capacity < 2 || value_capacity < 2)
    return -1;
  key_out[0] = '\0';
  value_out[0] = '\0';
  if (cursor == nullptr) return 0;

  enum { ItemStart, Key, KeyAfterModule, Value } state = ItemStart;
  int key_index = 0;
  int value_index = 0;
  bool negated = false;
  bool matches = true;
  const char *p = cursor;

  auto finish = [&]() {
    key_out[key_index] = '\0';
    value_out[value_index] = '\0';
    return static_cast<int>(p - cursor);
  };
  auto set_one = [&]() {
    value_out[0] = '1';
    value_index = 1;
  };

  for (;;) {
    if (state == ItemStart) {
      key_index = 0;
      value_index = 0;
      negated = false;
      matches = true;
      state = Key;
      continue;
    }
    char c = *p;
    if (c == '\0') break;
    ++p;

    if (state == Value) {
      if (c == ',') {
        if (value_index == 0) return -1;
        if (matches) return finish();
        state = ItemStart;
      } else if (c != ' ') {
        if (value_index >= value_capacity - 1) return -1;
        value_out[value_index++] = c;
      }
      continue;
    }

    /* In a key, before (Key) or after (KeyAfterModule) a module prefix. */
    if (is_key_char(c)) {
      if (key_index == 0 && !is_lower(c)) return -1;
      if (key_index >= key_capacity - 1) return -1;
      key_out[key_index++] = c;
    } else if (c == '!') {
      if (key_index != 0) return -1;
      negated = true;
    } else if (c == ',') {
      if (key_index == 0) return -1;
      if (!negated) set_one();
      if (matches) return finish();
      state = ItemStart;
    } else if (c == ':') {
      if (state == KeyAfterModule || key_index == 0 || negated) return -1;
      key_out[key_index] = '\0';
      if (module_name == nullptr || std::strcmp(key_out, module_name) != 0) matches = false;
      key_index = 0;
      state = KeyAfterModule;
    } else if (c == '=') {
      if (key_index == 0 || negated) return -1;
      state = Value;
    } else if (c != ' ') {
      return -1;
    }
  }

  switch (state) {
    case ItemStart:
      return 0;
    case Key:
    case KeyAfterModule:
      if (key_index == 0) return 0;
      if (!negated) set_one();
      return matches ? finish() : 0;
    case Value:
      if (value_index == 0) return -1;
      return matches ? finish() : 0;
  }
  return -1;
}

std::vector<tote_option_item> __tote_option_items(const char *text) {
  std::vector<tote_option_item> items;
  if (text == nullptr || *text == '\0') return items;
  const std::string rest = text;
  size_t start = 0;
  while (start < rest.size()) {
    size_t comma = rest.find(',', start);
    if (comma == std::string::npos) comma = rest.size();
    tote_option_item item;
    for (size_t i = start; i < comma; ++i)
      if (rest[i] != ' ') item.text += rest[i];
    start = comma + 1;
    const size_t colon = item.text.find(':');
    const size_t equals = item.text.find('=');
    size_t key_start = 0;
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
      item.module = item.text.substr(0, colon);
      key_start = colon + 1;
    }
    if (key_start < item.text.size() && item.text[key_start] == '!') ++key_start;
    item.key = item.text.substr(key_start, equals == std::string::npos || equals < key_start
                                               ? std::string::npos
                                               : equals - key_start);
    items.push_back(std::move(item));
  }
  return items;
}

bool __tote_known_option_module(const std::string &name) {
  static const char *const names[] = {
      "ar",   "bzip2", "compress", "cpio", "empty", "gzip", "iso9660", "lz4",
      "lzma", "mtree", "pax",      "program", "rpm", "shar", "tar",  "ustar",
      "uu",   "xar",   "xz",       "zip",  "zstd",
  };
  for (const char *known : names)
    if (name == known) return true;
  return false;
}
