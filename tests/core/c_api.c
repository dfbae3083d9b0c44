/* Compiled as C: proves the public headers are valid C and callable from
 * it.  The C++ test calls c_api_probe and checks what it reports. */
#include "tote.h"
#include "tote_entry.h"

#include <string.h>

int c_api_probe(char *version, size_t capacity);

int c_api_probe(char *version, size_t capacity) {
  const char *v = tote_version_string();
  struct tote *none = 0;
  int (*close_fn)(struct tote *) = tote_read_close;
  (void)none;
  if (close_fn == 0 || capacity == 0) return -1;
  strncpy(version, v, capacity - 1);
  version[capacity - 1] = '\0';
  if (tote_api_version() != TOTE_API_VERSION) return -2;
  if (TOTE_FORMAT_TAR_USTAR != 0x30001 || TOTE_FATAL != -30) return -3;
  return tote_version_number();
}
