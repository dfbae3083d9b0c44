// Temporary stand-ins for the five modes until their own files land.
#include "quill.h"
#include "tofe.h"

namespace {
void unavailable(quill *q, char mode) {
  tofe_warnc(0, "mode -%c is not available in this build", mode);
  q->exit_status = 1;
}
}  // namespace

void tar_mode_c(quill *q) { unavailable(q, 'c'); }
void tar_mode_r(quill *q) { unavailable(q, 'r'); }
void tar_mode_u(quill *q) { unavailable(q, 'u'); }
