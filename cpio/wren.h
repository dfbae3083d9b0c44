// wren, the cpio-style front end: the option record shared by the command
// line (cmdline.cpp) and the four modes (wren.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tofe.h"
#include "tote.h"
#include "tote_entry.h"

#define WREN_VERSION TOTE_VERSION_DOTTED

// Id-to-name cache of the verbose listing: 101 direct-mapped slots.
struct name_cache {
  static constexpr size_t kSlots = 101;
  int probes = 0;
  int hits = 0;
  size_t size = kSlots;
  struct slot {
    int64_t id = 0;
    bool used = false;
    std::string name;
  } cache[kSlots];
};

struct cpio {
  const char *argument = nullptr;
  const char *filename = nullptr;
  char mode = 0;
  char compress = 0;
  const char *format = nullptr;
  int bytes_per_block = 512;
  int verbose = 0;
  int quiet = 0;
  int extract_flags = 0;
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
  struct tote *archive = nullptr;
  struct tote *disk_reader = nullptr;
  int argc = 0;
  char **argv = nullptr;
  int return_value = 0;
  struct tote_entry_linkresolver *link_resolver = nullptr;
  std::unique_ptr<name_cache> uname_cache;
  std::unique_ptr<name_cache> gname_cache;
  struct tofe_matching *matching = nullptr;
  char *buff = nullptr;
  size_t buff_size = 0;
  // Copy-in: the leading-"/" warning is given once.
  bool warned_absolute = false;
};

// Option codes of the long options without a short letter.
enum {
  OPTION_INSECURE = 1,
  OPTION_LZMA = 2,
  OPTION_NO_PRESERVE_OWNER = 3,
  OPTION_PRESERVE_OWNER = 4,
  OPTION_QUIET = 5,
  OPTION_VERSION = 6,
};

// ---- Command line (cmdline.cpp) ---------------------------------------------
// Next option code, '?' on error, -1 at the end; sets cpio.argument and
// advances cpio.argv / cpio.argc.  Restart with cpio_getopt_reset().
int cpio_getopt(struct cpio *cpio);
void cpio_getopt_reset();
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
void mode_out(struct cpio *cpio);
[[noreturn]] void mode_in(struct cpio *cpio);
[[noreturn]] void mode_list(struct cpio *cpio);
void mode_pass(struct cpio *cpio, const char *target);
void free_cache(std::unique_ptr<name_cache> &cache);

// Long-listing helpers, exposed for tests.
const char *cpio_i64toa(int64_t value);
// The date column of the long listing for mtime seen at time now.
std::string list_date(int64_t mtime, int64_t now);
