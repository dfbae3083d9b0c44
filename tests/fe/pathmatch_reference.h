// A plain recursive transcription of the path matching rules, with no
// bound on the work: the yardstick for differential tests of
// tofe_pathmatch on small inputs. Shared by tests/fe and the fuzz target.
#pragma once

#include <cstring>

namespace pathmatch_reference {

// Decides by unbounded recursion whether a path fits a pattern. pathmatch settles null and empty
// arguments, match handles the anchors and tries the possible starting points, and element walks
// pattern and name together. At a star with more pattern behind it, element calls match again on
// each nonempty rest of the name. Flag value 1 frees the start of the match, value 2 its end.
inline const char *skip(const char *s) {
  while (*s == '/' || (*s == '.' && (s[1] == '/' || s[1] == '\0'))) ++s;
  return s;
}

inline bool in_set(const char *s, const char *e, char c) {
  bool neg = false;
  if (s < e && *s == '!') { neg = true; ++s; }
  int start = 0;
  bool have = false;
  while (s < e) {
    // A dash forms a range only between two characters; first or last in the set, it stands for
    // itself.
    if (*s == '-' && have && s + 1 < e) {
      const char *hi = s + 1;
      if (*hi == '\\' && hi + 1 < e) ++hi;
      if ((signed char)start <= (signed char)c && (signed char)c <= (signed char)*hi) return !neg;
      // The end of a range cannot begin another: "[a-c-e]" holds a to c, "-" and "e", so "d"
      // fails.
      have = false;
      s = hi + 1;
      continue;
    }
    if (*s == '\\' && s + 1 < e) ++s;
    if (*s == c) return !neg;
    start = *s;
    have = true;
    ++s;
  }
  return neg;
}

bool match(const char *p, const char *n, int flags);

inline bool element(const char *p, const char *n, int flags) {
  if (n[0] == '.' && n[1] == '/') n = skip(n + 1);
  if (p[0] == '.' && p[1] == '/') p = skip(p + 1);
  for (;;) {
    char pc = *p;
    if (pc == '\0') {
      if (*n == '/') {
        if (flags & 2) return true;
        n = skip(n);
      }
      return *n == '\0';
    }
    if (pc == '?') {
      if (*n == '\0') return false;
      ++p, ++n;
    } else if (pc == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      for (; *n != '\0'; ++n)
        if (match(p, n, flags)) return true;
      return false;
    } else if (pc == '[') {
      const char *q = p + 1;
      const char *close = nullptr;
      if (*q == ']') {
        close = q;
      } else {
        while (*q != '\0' && *q != ']') q += (*q == '\\' && q[1] != '\0') ? 2 : 1;
        if (*q == ']') close = q;
      }
      if (close == nullptr) {
        if (*n != '[') return false;
        ++p, ++n;
      } else {
        if (*n == '\0' || !in_set(p + 1, close, *n)) return false;
        p = close + 1, ++n;
      }
    } else if (pc == '\\') {
      if (p[1] == '\0') {
        if (*n != '\\') return false;
        ++p, ++n;
      } else {
        if (p[1] != *n) return false;
        p += 2, ++n;
      }
    } else if (pc == '/') {
      // The end of the name also satisfies a separator, so "a/" fits "a".
      if (*n != '/' && *n != '\0') return false;
      p = skip(p);
      n = skip(n);
      if (*p == '\0' && (flags & 2)) return true;
    } else if (pc == '$' && p[1] == '\0' && (flags & 2)) {
      return *skip(n) == '\0';
    } else {
      if (pc != *n) return false;
      ++p, ++n;
    }
  }
}

inline bool match(const char *p, const char *n, int flags) {
  if (*p == '\0') return *n == '\0';
  // The start stays anchored for the rest of this branch: with both flags, "^b" fits "b/c" but not
  // "a/b".
  if (*p == '^') { ++p; flags &= ~1; }
  if (*p == '/' && *n != '/') return false;
  if (*p == '*' || *p == '/') {
    while (*p == '/') ++p;
    while (*n == '/') ++n;
    return element(p, n, flags);
  }
  if (flags & 1) {
    if (*n == '/') ++n;
    // Retries after each slash: "b" against "a/b" fails at "a", then succeeds at "b".
    for (;;) {
      if (element(p, n, flags)) return true;
      n = std::strchr(n, '/');
      if (n == nullptr) return false;
      ++n;
    }
  }
  return element(p, n, flags);
}

// Same contract as tofe_pathmatch.
inline int pathmatch(const char *pattern, const char *name, int flags) {
  if (name == nullptr) return 0;
  if (pattern == nullptr || *pattern == '\0') return *name == '\0';
  return match(pattern, name, flags) ? 1 : 0;
}

}  // namespace pathmatch_reference
