#include "read/tote_read_private.h"

extern "C" int tote_read_support_format_xar(struct tote *t) {
  __tote_check_magic(t, TOTE_READ_MAGIC, TOTE_STATE_NEW, "tote_read_support_format_xar");
  return TOTE_OK;
}
