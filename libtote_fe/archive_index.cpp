/*
 * Recognising the index members of library archives (archive_index.h).
 */
#include "archive_index.h"

#include <cstring>

bool tofe_is_archive_index(struct tote *reader, struct tote_entry *entry) {
  if ((tote_format(reader) & TOTE_FORMAT_BASE_MASK) != TOTE_FORMAT_AR) return false;
  const char *name = tote_entry_pathname(entry);
  if (name == nullptr) return false;
  // Nine bytes cover just "__.SYMDEF", so "__.SYMDEF SORTED" matches too. The slash names must
  // match whole: "/12" is not an index.
  return std::strcmp(name, "/") == 0 || std::strcmp(name, "//") == 0 ||
         std::strcmp(name, "/SYM64/") == 0 || std::strncmp(name, "__.SYMDEF", 9) == 0;
}
