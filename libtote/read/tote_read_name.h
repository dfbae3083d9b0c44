/*
 * Names taken from an archive's directory tree (ISO 9660 records, xar
 * name elements) are meant to be one step each, but outside input may
 * hold "." or "..", a "/" or a NUL.  Readers pass each name through
 * __tote_safe_name_components so that what reaches the entry cannot
 * climb out of its directory or hide a second path behind a NUL: the
 * name is split at "/" and the pieces that are empty, "." or "..", or
 * that contain a NUL, are dropped.
 */
#ifndef TOTE_READ_NAME_H_INCLUDED
#define TOTE_READ_NAME_H_INCLUDED

#include <string>
#include <string_view>

/* Stores the safe pieces of `name`, joined by "/", in `out` and returns
 * true when the name was not one plain step (a piece was dropped or the
 * name held a "/"); the caller then warns. */
inline bool __tote_safe_name_components(std::string_view name, std::string &out) {
  out.clear();
  bool changed = false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view piece =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      changed = true;
    } else {
      if (!out.empty()) out += '/';
      out += piece;
    }
    if (slash == std::string_view::npos) break;
    changed = true;
    start = slash + 1;
  }
  return changed;
}

#endif
