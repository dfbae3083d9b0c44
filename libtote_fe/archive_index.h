/*
 * Members that index an archive instead of holding a file: the symbol
 * tables of a library archive ("/", "/SYM64/", "__.SYMDEF...") and its
 * long-name table ("//").  The ar reader returns them as it finds them, for
 * the callers that work on libraries; both front ends pass over them, so
 * that listing or extracting a library shows exactly its members, and
 * copying one into another archive does not carry tables that describe
 * the old layout.
 */
#ifndef TOFE_ARCHIVE_INDEX_H_INCLUDED
#define TOFE_ARCHIVE_INDEX_H_INCLUDED

#include "tote.h"
#include "tote_entry.h"

/* True when `entry`, just read from `reader`, is such an index member. */
bool tofe_is_archive_index(struct tote *reader, struct tote_entry *entry);

#endif
