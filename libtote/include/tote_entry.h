/*
 * libtote entry record: one archive member's metadata (names, type and
 * mode, owner, times, size, links, device numbers), its ACLs, file flags
 * and extended attributes, and the hard-link resolver.  Valid C and C++.
 */
#ifndef TOTE_ENTRY_H_INCLUDED
#define TOTE_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tote;
struct tote_entry;
struct tote_entry_linkresolver;

/* ENTRY-SECTION */

#ifdef __cplusplus
}
#endif

#endif /* TOTE_ENTRY_H_INCLUDED */
