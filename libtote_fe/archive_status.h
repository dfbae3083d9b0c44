/*
 * The one rule both front ends apply to what the archive reader returns:
 * a warning (damage in the archive such as a malformed extended header or
 * sparse map), a retry after skipped bytes, or a failure makes the run
 * unsuccessful, even when the entry is still used.
 */
#ifndef TOFE_ARCHIVE_STATUS_H_INCLUDED
#define TOFE_ARCHIVE_STATUS_H_INCLUDED

#include "tote.h"

/* True when a header, data or close status reports damage or failure. */
constexpr bool tofe_archive_status_fails(int status) { return status < TOTE_OK; }

#endif
