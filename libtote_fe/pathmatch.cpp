// Path pattern matcher.
//
// Patterns are shell-style: "*" (which also spans "/"), "?", "[...]" sets
// with "!" negation, ranges and backslash escapes, and a backslash escape
// for any other character. Runs of "/" and "./" elements in either text
// compare as a single separator. A leading "^" anchors the match at the
// start of the name; with UNANCHORED_END a final "$" anchors it at the end.
//
// A "*" retries the rest of the pattern at every later name position, and
// without care "*/*/*.c" against a name of many "/" takes exponential time.
// Every sub-match that can succeed ends the whole match with success, so
// only failures need remembering: for each (pattern position, flags) we
// keep the smallest name position from which the star's retry loop, and
// the retry loop over path elements, are known to fail. Both loops try a
// superset of positions when started earlier, so one number each suffices,
// and every sub-match is evaluated at most once.
#include "tofe.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

// Steps over every "/" and every "." that ends an element.
const char *skip_separators(const char *s) {
  for (;;) {
    if (*s == '/' || (*s == '.' && (s[1] == '/' || s[1] == '\0')))
      ++s;
    else
      return s;
  }
}

// The "]" that closes a set whose text begins at start (just after "["),
// or null when none does.
const char *find_set_end(const char *start) {
  if (*start == ']') return start;
  const char *p = start;
  while (*p != '\0' && *p != ']') {
    if (*p == '\\' && p[1] != '\0')
      p += 2;
    else
      ++p;
  }
  return *p == ']' ? p : nullptr;
}

// Whether the set text [start, end) accepts c. Ranges compare signed bytes.
bool set_accepts(const char *start, const char *end, char c) {
  bool negate = false;
  if (start < end && *start == '!') {
    negate = true;
    ++start;
  }
  const signed char value = static_cast<signed char>(c);
  bool have_range_start = false;
  signed char range_start = 0;
  const char *p = start;
  while (p < end) {
    if (*p == '-' && have_range_start && p + 1 < end) {
      const char *last = p + 1;
      if (*last == '\\' && last + 1 < end) ++last;
      signed char range_end = static_cast<signed char>(*last);
      if (range_start <= value && value <= range_end) return !negate;
      have_range_start = false;
      p = last + 1;
      continue;
    }
    if (*p == '\\' && p + 1 < end) ++p;
    if (*p == c) return !negate;
    range_start = static_cast<signed char>(*p);
    have_range_start = true;
    ++p;
  }
  return negate;
}

class Matcher {
 public:
  Matcher(const char *pattern, const char *name)
      : pattern_(pattern), pattern_length_(std::strlen(pattern)), name_(name),
        name_length_(std::strlen(name)) {}

  bool full(const char *p, const char *n, int flags);

 private:
  bool element(const char *p, const char *n, int flags);
  bool star_retry(const char *rest, const char *n, int flags);

  // Slot for (pattern position, flags) in a failure table, or null while
  // no table is needed (no "*" retry has run yet).
  size_t *slot(std::vector<size_t> &table, const char *p, int flags) {
    if (table.empty()) return nullptr;
    return &table[static_cast<size_t>(p - pattern_) * 4 + static_cast<size_t>(flags & 3)];
  }
  void ensure_tables() {
    if (!star_failed_from_.empty()) return;
    size_t size = (pattern_length_ + 1) * 4;
    star_failed_from_.assign(size, kUnknown);
    element_retry_failed_from_.assign(size, kUnknown);
  }
  size_t offset(const char *n) const { return static_cast<size_t>(n - name_); }

  const char *pattern_;
  size_t pattern_length_;
  const char *name_;
  size_t name_length_;
  std::vector<size_t> star_failed_from_;
  std::vector<size_t> element_retry_failed_from_;
};

bool Matcher::full(const char *p, const char *n, int flags) {
  if (*p == '\0') return *n == '\0';
  if (*p == '^') {
    ++p;
    flags &= ~TOFE_PATHMATCH_UNANCHORED_START;
  }
  if (*p == '/' && *n != '/') return false;
  if (*p == '*' || *p == '/') {
    while (*p == '/') ++p;
    while (*n == '/') ++n;
    return element(p, n, flags);
  }
  if ((flags & TOFE_PATHMATCH_UNANCHORED_START) == 0) return element(p, n, flags);

  if (*n == '/') ++n;
  if (element(p, n, flags)) return true;
  // Then after every later "/".
  const size_t from = offset(n);
  size_t limit = name_length_;
  if (size_t *known = slot(element_retry_failed_from_, p, flags)) limit = std::min(limit, *known);
  for (size_t at = from; at < limit; ++at) {
    if (name_[at] == '/' && element(p, name_ + at + 1, flags)) return true;
  }
  if (size_t *known = slot(element_retry_failed_from_, p, flags)) *known = std::min(*known, from);
  return false;
}

bool Matcher::star_retry(const char *rest, const char *n, int flags) {
  ensure_tables();
  const size_t from = offset(n);
  size_t limit = std::min(name_length_, *slot(star_failed_from_, rest, flags));
  for (size_t at = from; at < limit; ++at) {
    if (full(rest, name_ + at, flags)) return true;
  }
  size_t *known = slot(star_failed_from_, rest, flags);
  *known = std::min(*known, from);
  return false;
}

bool Matcher::element(const char *p, const char *n, int flags) {
  if (n[0] == '.' && n[1] == '/') n = skip_separators(n + 1);
  if (p[0] == '.' && p[1] == '/') p = skip_separators(p + 1);
  for (;;) {
    switch (*p) {
      case '\0':
        if (*n == '/') {
          if (flags & TOFE_PATHMATCH_UNANCHORED_END) return true;
          n = skip_separators(n);
        }
        return *n == '\0';
      case '?':
        if (*n == '\0') return false;
        ++p;
        ++n;
        break;
      case '*':
        while (*p == '*') ++p;
        if (*p == '\0') return true;
        if (*n == '\0') return false;
        return star_retry(p, n, flags);
      case '[': {
        const char *end = find_set_end(p + 1);
        if (end == nullptr) {
          if (*n != '[') return false;
          ++p;
          ++n;
          break;
        }
        if (*n == '\0' || !set_accepts(p + 1, end, *n)) return false;
        p = end + 1;
        ++n;
        break;
      }
      case '\\':
        if (p[1] == '\0') {
          if (*n != '\\') return false;
          ++p;
          ++n;
          break;
        }
        ++p;
        if (*p != *n) return false;
        ++p;
        ++n;
        break;
      case '/':
        if (*n != '/' && *n != '\0') return false;
        p = skip_separators(p);
        n = skip_separators(n);
        if (*p == '\0' && (flags & TOFE_PATHMATCH_UNANCHORED_END)) return true;
        break;
      case '$':
        if (p[1] == '\0' && (flags & TOFE_PATHMATCH_UNANCHORED_END))
          return *skip_separators(n) == '\0';
        [[fallthrough]];
      default:
        if (*p != *n) return false;
        ++p;
        ++n;
        break;
    }
  }
}

}  // namespace

int tofe_pathmatch(const char *pattern, const char *name, int flags) {
  if (name == nullptr) return 0;
  if (pattern == nullptr || *pattern == '\0') return *name == '\0' ? 1 : 0;
  Matcher matcher(pattern, name);
  return matcher.full(pattern, name, flags) ? 1 : 0;
}
