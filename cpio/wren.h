// wren, the cpio-style front end: the option record shared by the command
// line (cmdline.cpp) and the four modes (wren.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "holders.h"
#include "listing.h"
#include "names.h"
#include "output.h"
#include "tofe.h"
#include "tote.h"
#include "tote_entry.h"

#define WREN_VERSION TOTE_VERSION_DOTTED

// Where the option scanner (cmdline.cpp) stands.
enum class cpio_scan_state { start, next_word, short_opts, long_opt };

struct cpio {
  const char *argument = nullptr;
  const char *filename = nullptr;
  char mode = 0;
  char compress = 0;
  const char *format = nullptr;
  std::string thread_option;  // "threads=N" from --threads, or empty
  int bytes_per_block = 512;
  int verbose = 0;
  int quiet = 0;
  int extract_flags = 0;
  // What is read from disk besides the status (TOTE_READ_DISK_* bits).
  int read_metadata = TOTE_READ_DISK_XATTRS | TOTE_READ_DISK_ACLS | TOTE_READ_DISK_FFLAGS;
  int option_append = 0;
  int option_atime_restore = 0;
  int option_follow_links = 0;
  int option_link = 0;
  int option_list = 0;
  unsigned char option_null = 0;
  int option_numeric_uid_gid = 0;
  int option_rename = 0;
  // "--insecure": keep absolute names and ".." elements on copy-in.
  int option_insecure = 0;
  // -I and -O seen, checked against the mode after scanning.
  int option_input_file = 0;
  int option_output_file = 0;
  std::string destdir;
  std::string pass_destpath;
  int64_t uid_override = -1;
  int64_t gid_override = -1;
  // Copy-out: the archive writer; pass: the write-to-disk handle.
  tofe_write_handle archive;
  tofe_read_handle disk_reader;
  // The write-to-disk handle of copy-in and pass mode (not owned): every
  // fatal exit closes it first, so that the directory fix-ups are still
  // applied.
  struct tote *disk_writer = nullptr;
  int argc = 0;
  char **argv = nullptr;
  int return_value = 0;
  tofe_linkresolver link_resolver;
  // Listing: names of owners the archive does not name, the columns, and
  // the checked standard output (listings and copy-in's verbose names).
  tofe_name_cache uname_cache{tofe_name_cache::kind::user};
  tofe_name_cache gname_cache{tofe_name_cache::kind::group};
  tofe_long_listing listing{tofe_long_listing::layout::fixed};
  tofe_output out{stdout};
  struct tofe_matching *matching = nullptr;
  // Copy buffer of copy-out and pass mode.
  std::vector<char> buff = std::vector<char>(16384);
  // The regular file being archived, opened once for its metadata and its
  // data (open_source takes it when the entry is still that file).
  tofe_fd preopened;
  struct stat preopened_st {};
  // Copy-in: the leading-"/" warning is given once.
  bool warned_absolute = false;
  // Option scanner: its state and the rest of the option word in hand.
  cpio_scan_state scan_state = cpio_scan_state::start;
  const char *scan_word = nullptr;
};

// Option codes of the long options without a short letter.
enum {
  OPTION_INSECURE = 1,
  OPTION_LZMA = 2,
  OPTION_NO_PRESERVE_OWNER = 3,
  OPTION_PRESERVE_OWNER = 4,
  OPTION_QUIET = 5,
  OPTION_VERSION = 6,
  OPTION_THREADS = 7,
  // Metadata read from disk and restored: --xattrs, --no-xattrs, --acls,
  // --no-acls, --no-fflags, --selinux.
  OPTION_XATTRS = 8,
  OPTION_NO_XATTRS = 9,
  OPTION_ACLS = 10,
  OPTION_NO_ACLS = 11,
  OPTION_NO_FFLAGS = 12,
  OPTION_SELINUX = 13,
  OPTION_ZSTD = 14,
  OPTION_LZ4 = 15,
};

// ---- Command line (cmdline.cpp) ---------------------------------------------
// Next option code, '?' on error, -1 at the end; sets cpio.argument and
// advances cpio.argv / cpio.argc.  A new record scans a new command line.
int cpio_getopt(struct cpio *cpio);
// Null on success, else a message; uid and gid are the ids found or -1.
const char *owner_parse(const char *spec, int64_t *uid, int64_t *gid);
// Parses a whole decimal number in [low, high]; false otherwise.
bool parse_decimal(const char *text, int64_t low, int64_t high, int64_t *value);
[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();
// The whole program: start-up, scanning, checks and one mode.
int wren_main(int argc, char **argv);

// ---- Modes (wren.cpp) ---------------------------------------------------------
// Each mode records failures in cpio->return_value; fatal errors exit.
void mode_out(struct cpio *cpio);
void mode_in(struct cpio *cpio);
void mode_list(struct cpio *cpio);
void mode_pass(struct cpio *cpio, const char *target);

// Exposed for tests.
// The date column of the long listing for mtime seen at time now.
std::string list_date(int64_t mtime, int64_t now);
// Whether the regular file opened (status st) is still the object the
// entry was filled from: same device, inode, change time and size.  A
// replacement that reuses the inode number differs in its change time.
bool same_source(const struct stat &st, struct tote_entry *entry);
