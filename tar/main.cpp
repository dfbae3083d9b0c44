// quill: the tar-style archiver.  Everything but the entry point lives in
// quill_core so that tests can drive it.
#include <csignal>

#include "quill.h"

int main(int argc, char **argv) {
  // Past a file-size limit a write fails with EFBIG and is reported like
  // any other write error, instead of the signal ending the run half way.
  std::signal(SIGXFSZ, SIG_IGN);
  return quill_main(argc, argv);
}
