// Include and exclude pattern lists. Patterns are walked most recently
// added first; each include pattern counts the names it has matched so
// that the front ends can report the ones that never matched.
#include "tofe.h"

#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

struct tofe_pattern {
  // Stays 0 until tofe_excluded credits the pattern; zero is what marks it as unmatched.
  int match_count = 0;
  int flags = 0;   // TOFE_PATHMATCH_* bits
  std::string text;
};

// As an exclusion "obj" matches "src/obj/a.o", because the start may fall after a "/"; as an
// inclusion it matches "obj/a.o" but not "src/obj/a.o".
constexpr int kExcludeFlags = TOFE_PATHMATCH_UNANCHORED_START | TOFE_PATHMATCH_UNANCHORED_END;
constexpr int kIncludeFlags = TOFE_PATHMATCH_UNANCHORED_END;

}  // namespace

struct tofe_matching {
  // Stored oldest first; "most recently added first" is a walk from the back.
  std::vector<tofe_pattern> exclusions;
  int exclusion_count = 0;
  std::vector<tofe_pattern> inclusions;
  int inclusion_count = 0;
  // Equals the number of inclusions whose match_count is 0: tofe_include raises it, the first
  // credit in tofe_excluded lowers it.
  int unmatched_count = 0;
  int style = 0;   // TOFE_STYLE_* bits for the patterns added next
};

namespace {

tofe_matching &lists(struct tofe_matching **matching) {
  if (*matching == nullptr) {
    try {
      *matching = std::make_unique<tofe_matching>().release();
    } catch (const std::bad_alloc &) {
      // tofe_errc does not return, so the dereference below never sees null.
      tofe_errc(1, ENOMEM, "No memory");
    }
  }
  return **matching;
}

// A literal name as a pattern that matches only itself: every character
// the matcher gives a meaning is escaped.
std::string literal_pattern(const std::string &text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // A "]", "-" or "!" needs no escape, being special only after an open "[", which is escaped
    // here: "a[1]" becomes "a\[1]".
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '^' || c == '$') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void add_pattern(std::vector<tofe_pattern> &list, const char *pattern, int style,
                 int default_flags) {
  try {
    tofe_pattern entry;
    entry.text = pattern;
    // Only one slash goes: "dir/" becomes "dir", while "/" becomes an empty pattern, which matches
    // only an empty name.
    if (!entry.text.empty() && entry.text.back() == '/') entry.text.pop_back();
    if (style & TOFE_STYLE_LITERAL) entry.text = literal_pattern(entry.text);
    entry.flags = default_flags;
    if (style & TOFE_STYLE_ANCHORED) entry.flags &= ~TOFE_PATHMATCH_UNANCHORED_START;
    // Applied after the anchored bit, so it wins when both are set; the end flag is left alone
    // either way.
    if (style & TOFE_STYLE_UNANCHORED) entry.flags |= TOFE_PATHMATCH_UNANCHORED_START;
    list.push_back(std::move(entry));
  } catch (const std::bad_alloc &) {
    tofe_errc(1, ENOMEM, "Out of memory");
  }
}

}  // namespace

int tofe_exclude(struct tofe_matching **matching, const char *pattern) {
  if (matching == nullptr || pattern == nullptr) return -1;
  tofe_matching &m = lists(matching);
  add_pattern(m.exclusions, pattern, m.style, kExcludeFlags);
  ++m.exclusion_count;
  return 0;
}

int tofe_include(struct tofe_matching **matching, const char *pattern) {
  if (matching == nullptr || pattern == nullptr) return -1;
  tofe_matching &m = lists(matching);
  add_pattern(m.inclusions, pattern, m.style, kIncludeFlags);
  ++m.inclusion_count;
  ++m.unmatched_count;
  return 0;
}

int tofe_exclude_from_file(struct tofe_matching **matching, const char *path) {
  tofe_line_reader_ptr reader(tofe_line_reader(path, 0));
  int result = 0;
  while (const char *line = tofe_line_reader_next(reader.get())) {
    // The pattern text is copied, so the next read may overwrite the line. A failed addition does
    // not stop the loop.
    if (tofe_exclude(matching, line) != 0) result = -1;
  }
  return result;
}

int tofe_include_from_file(struct tofe_matching **matching, const char *path,
                           int null_separated) {
  tofe_line_reader_ptr reader(tofe_line_reader(path, null_separated));
  int result = 0;
  while (const char *line = tofe_line_reader_next(reader.get())) {
    if (tofe_include(matching, line) != 0) result = -1;
  }
  return result;
}

int tofe_excluded(struct tofe_matching *matching, const char *pathname) {
  if (matching == nullptr) return 0;
  // Exclusions go first and return at once, so a name they reject credits no inclusion.
  for (auto it = matching->exclusions.rbegin(); it != matching->exclusions.rend(); ++it) {
    if (tofe_pathmatch(it->text.c_str(), pathname, it->flags)) return 1;
  }
  // The first matching pattern that has never matched is credited; failing
  // that, the oldest matching one.
  tofe_pattern *matched_before = nullptr;
  for (auto it = matching->inclusions.rbegin(); it != matching->inclusions.rend(); ++it) {
    if (!tofe_pathmatch(it->text.c_str(), pathname, it->flags)) continue;
    // With "a" added before "a/b", the name "a/b/c" seen three times credits "a/b", then "a", then
    // "a" again as the oldest match; unmatched_count goes from 2 to 1 to 0 and stays there.
    if (it->match_count == 0) {
      it->match_count = 1;
      --matching->unmatched_count;
      return 0;
    }
    matched_before = &*it;
  }
  if (matched_before != nullptr) {
    // Stops at the maximum because signed overflow is undefined; the other readers only ask
    // whether the count is zero.
    if (matched_before->match_count < std::numeric_limits<int>::max()) ++matched_before->match_count;
    return 0;
  }
  return matching->inclusions.empty() ? 0 : 1;
}

int tofe_unmatched_inclusions(const struct tofe_matching *matching) {
  return matching == nullptr ? 0 : matching->unmatched_count;
}

int tofe_unmatched_inclusions_warn(const struct tofe_matching *matching, const char *message) {
  if (matching == nullptr) return 0;
  if (message == nullptr) message = "";
  for (auto it = matching->inclusions.rbegin(); it != matching->inclusions.rend(); ++it) {
    if (it->match_count == 0) tofe_warnc(0, "%s: %s", it->text.c_str(), message);
  }
  return matching->unmatched_count;
}

void tofe_matching_set_style(struct tofe_matching **matching, int style) {
  if (matching == nullptr) return;
  // Creates the lists if needed, so a style set before the first pattern is kept. Patterns already
  // added hold their own flags and do not change.
  lists(matching).style = style;
}

void tofe_cleanup_exclusions(struct tofe_matching **matching) {
  if (matching == nullptr) return;
  // The style goes with the lists: a later addition starts afresh with style 0.
  std::unique_ptr<tofe_matching> owned(*matching);
  *matching = nullptr;
}
